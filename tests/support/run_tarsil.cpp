/*
 * Starts the built program as a child process, collects its output and exit status in a RunResult,
 * and judges that result with assertions. One route goes through the shell with files for the
 * three streams and can feed standard input; the other forks and execs by itself, reads pipes, and
 * can apply limits, a deadline or an early closed screen. Both turn death by a signal into 128
 * plus its number. The assertions on how a run ended look for a sanitizer report first, then at
 * the status, then at the text.
 */
#include "run_tarsil.h"

#include "base/stops.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarsil::testing {

namespace fs = std::filesystem;

// The counter keeps names apart within one process and the process id between processes; the
// random part avoids folders left by an earlier process that had the same id.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("tarsil-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(rd() % 1000000));
    // False here means that the directory was already there, so another name is tried. True proves
    // that this object made it, which is what entitles the destructor to delete it.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure to delete instead of throwing; an exception
  // leaving a destructor would end the whole test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
  fs::path p = path_ / name;
  std::ofstream f(p, std::ios::binary);
  f << text;
  return p;
}

// A file that cannot be opened reads as empty text; use exists to tell it from an empty file.
std::string TempDir::read(const std::string& name) const {
  std::ifstream f(path_ / name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
// Makes one literal word for the shell: within single quotes blanks and $ mean nothing special. A
// single quote closes the quoting, is added escaped, and opens it again, so it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}
}  // namespace

RunResult run_tarsil(const fs::path& dir, const std::vector<std::string>& args,
                     const std::string& stdin_text) {
  // These names lie in the run's own folder, so two runs in the same dir must not overlap. They
  // are removed at the end, before a test lists the folder.
  fs::path in = dir / ".test-stdin";
  fs::path out = dir / ".test-stdout";
  fs::path err = dir / ".test-stderr";
  {
    // The inner block closes the stream, so the text is on file before the shell opens it.
    std::ofstream f(in, std::ios::binary);
    f << stdin_text;
  }
  std::string cmd = "cd " + quoted(dir.string()) + " && " + quoted(TARSIL_BINARY);
  for (const auto& a : args) cmd += " " + quoted(a);
  // The redirections are opened after the cd, so dir has to be an absolute path.
  cmd += " <" + quoted(in.string()) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  int raw = std::system(cmd.c_str());
  RunResult r;
  // A shell that outlives a program killed by signal 11 exits with 139 itself; if the shell was
  // replaced by the program, the signal shows in raw and 128 + 11 gives the same 139.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return r;
}

RunResult run_tarsil_limited(const fs::path& dir, const std::vector<std::string>& args, long max_file_bytes) {
  RunLimits limits;
  // The other limits keep their defaults, so there is no deadline and a run that hangs holds up
  // the test.
  limits.max_file_bytes = max_file_bytes;
  return run_tarsil_under(dir, args, limits);
}

RunResult run_tarsil_under(const fs::path& dir, const std::vector<std::string>& args, const RunLimits& limits) {
  RunResult r;
  int out[2], err[2];
  // Without its pipes the run is not started, and the status stays at -1, which none of the
  // expected ends accepts.
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  int peak[2] = {-1, -1};
  if (limits.own_peak && ::pipe(peak) != 0) return r;
  std::vector<std::string> words;
  // The launcher gets the number of the pipe's write end as its first argument, then the program
  // and its arguments as the command to start.
  if (limits.own_peak) words = {PEAK_LAUNCHER, std::to_string(peak[1])};
  words.push_back(TARSIL_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A copy that can be modified, because putenv keeps the pointer it is given; the strings must
  // last until the exec.
  std::vector<std::string> settings = limits.environment;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard output and error go to pipes, which a file-size limit does
    // not reach.
    const int in = ::open("/dev/null", O_RDONLY);
    // 127 is the shell's status for a command that could not be run. _exit leaves out the exit
    // handlers and buffered output inherited from the test program.
    if (::chdir(dir.c_str()) != 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // peak[1] is left open on purpose for the launcher. The read ends must go: while the child
    // held a copy of out[0], closing the screen in the parent would not make its writes fail.
    for (int fd : {in, out[0], out[1], err[0], err[1], peak[0]})
      if (fd >= 0) ::close(fd);
    for (std::string& s : settings) ::putenv(s.data());
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its limit again;
    // limits survive the exec.
    if (limits.max_file_bytes > 0) {
      const struct rlimit limit{static_cast<rlim_t>(limits.max_file_bytes), static_cast<rlim_t>(limits.max_file_bytes)};
      ::setrlimit(RLIMIT_FSIZE, &limit);  // the signal of the limit stays as a shell's ulimit -f leaves it
    }
    if (limits.address_space > 0) {
      const struct rlimit limit{static_cast<rlim_t>(limits.address_space), static_cast<rlim_t>(limits.address_space)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps no write end, since one left open here would stop the reads from ever meeting
  // the end of file.
  if (peak[1] >= 0) ::close(peak[1]);
  long screen_left = limits.screen_closed_after;
  // A Linux pipe normally buffers 64 KiB, enough for a short run to finish before it notices the
  // closed screen. The smaller pipe makes it block and then fail; if the size cannot be set, the
  // run goes on.
  if (screen_left >= 0) (void)::fcntl(out[0], F_SETPIPE_SZ, 4096);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  const auto close_screen = [&] {
    ::close(fds[0].fd);
    // poll passes over a negative descriptor, and so do the read loop and the final closing.
    fds[0].fd = -1;
  };
  if (screen_left == 0) close_screen();
  // Counts the pipes still being read; both are polled together because a program blocked on a
  // full error pipe would never finish its output.
  for (int open_pipes = screen_left == 0 ? 1 : 2; open_pipes > 0;) {
    int wait_ms = -1;
    if (limits.seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Output read so far is kept. The loop's end leads to the wait below, where a run ended by
        // this signal gets status 128 + 9 = 137.
        r.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      // At most a second per wait, which also keeps the value within an int; with 2500 ms left and
      // no output the waits are 1000, 1000 and 500.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // Any event counts, not only POLLIN: a hang-up without data must reach the read, whose 0
      // closes the pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      // Never asks for more than the screen may still take, so the text ends at exactly the
      // requested byte.
      const std::size_t most = k == 0 && screen_left > 0 ? std::min<std::size_t>(sizeof buffer, screen_left) : sizeof buffer;
      const ssize_t n = ::read(fds[k].fd, buffer, most);
      if (n > 0) {
        texts[k]->append(buffer, static_cast<std::size_t>(n));
        // With a limit of 10, reads of 6 and 4 bytes bring this to 0 and close the screen; a limit
        // of -1 never enters here.
        if (k == 0 && screen_left > 0 && (screen_left -= n) == 0) {
          close_screen();
          --open_pipes;
        }
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_pipes;
      }
    }
  }
  // Pipes are still open here only after the deadline or a failed poll.
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // The process has closed its pipes; its name is read before it is waited
  // for (an ended process keeps it until then).
  const std::vector<std::string> name = trimmed_lines_of(slurp("/proc/" + std::to_string(pid) + "/comm"));
  // Linux keeps at most 15 characters of the name here, so a longer one arrives cut.
  if (!name.empty()) r.process_name = name.front();
  int raw = 0;
  struct rusage usage {};
  ::wait4(pid, &raw, 0, &usage);
  r.peak_kb = usage.ru_maxrss;
  if (peak[0] >= 0) {
    char said[32] = {};
    const ssize_t n = ::read(peak[0], said, sizeof said - 1);
    ::close(peak[0]);
    // The process has been waited for, so its figure is already in the pipe. Without one the peak
    // is 0, not the launcher's own figure from the wait.
    r.peak_kb = n > 0 ? std::atol(said) : 0;
  }
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  return r;
}

::testing::AssertionResult no_sanitizer_report(const RunResult& r) {
  // Checked whatever the status, since a "runtime error:" report by default lets the program run
  // on and end with 0.
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer",
                           "Traceback (most recent call first)"}) {
    if (r.err.find(mark) != std::string::npos)
      return ::testing::AssertionFailure() << "\"" << mark << "\" in standard error:\n" << r.err;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult stopped_with(const RunResult& r, const std::string& text) {
  ::testing::AssertionResult clean = no_sanitizer_report(r);
  // Handed on unchanged, so that the report is shown and not a mere complaint about the status.
  if (!clean) return clean;
  if (r.status != 1)
    return ::testing::AssertionFailure() << "exit status " << r.status << ", not an error stop; standard error:\n"
                                         << r.err;
  if (r.out.find(text) == std::string::npos && r.err.find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "the run stopped without \"" << text << "\"; standard output:\n"
                                         << r.out << "\nstandard error:\n" << r.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult stopped_at_notyet(const RunResult& r, const std::string& routine) {
  // The quotes belong to the text sought, so a name that is only part of a longer routine name
  // does not match.
  return stopped_with(r, "\"" + routine + "\" is not yet available in this version of TARSIL");
}

::testing::AssertionResult ended_normally(const RunResult& r) {
  ::testing::AssertionResult clean = no_sanitizer_report(r);
  if (!clean) return clean;
  if (r.status != 0)
    return ::testing::AssertionFailure() << "exit status " << r.status << "; standard error:\n" << r.err;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ended_unconverged(const RunResult& r) {
  // The header repeats the number; the build stops here if the program's own constant moves away
  // from it.
  static_assert(unconverged_exit_status == tarsil::unconverged_status);
  ::testing::AssertionResult clean = no_sanitizer_report(r);
  if (!clean) return clean;
  if (r.status != unconverged_exit_status)
    return ::testing::AssertionFailure() << "exit status " << r.status << ", not that of an unconverged end ("
                                         << unconverged_exit_status << "); standard error:\n"
                                         << r.err;
  if (r.out.find(" *** Estimation ended WITHOUT CONVERGENCE\n") == std::string::npos)
    return ::testing::AssertionFailure() << "no note of the unconverged end; standard output:\n" << r.out;
  // The closing line says so too, not that the run has finished (unless
  // the run is silent, which writes no closing line).
  if (r.out.find("\"TARSIL\" has finished !") != std::string::npos ||
      (r.out.find(" Total time used (secs)") != std::string::npos &&
       r.out.find(" \"TARSIL\" ended without convergence !  ") == std::string::npos))
    return ::testing::AssertionFailure() << "the closing line is not that of an unconverged end; standard output:\n"
                                         << r.out;
  return ::testing::AssertionSuccess();
}

void expect_says(const RunResult& r, bool stops, const std::vector<std::string>& said,
                 const std::vector<std::string>& not_said) {
  // A stop needs at least one text in said, as front is read. stopped_with would accept that text
  // on standard error, but the loop below wants it on standard output as well.
  if (stops)
    EXPECT_TRUE(stopped_with(r, said.front())) << r.out;
  else
    EXPECT_TRUE(ended_normally(r)) << r.out;
  for (const std::string& s : said) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  for (const std::string& s : not_said) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

::testing::AssertionResult free_of_internal_words(const std::string& text) {
  static const char* const words[] = {"Routine \"", "eigzer",    "imprssor",  "pheadset",  "dheadset", "internal label",
                                      "how_precond", "since precond", "cowardly", "phi mat:", "GENMMD",  "SMBFCT",
                                      "nnops",       "maxlnz",    "dpotrf",    "dpftrf",    "krnpeq",   "recompile",
                                      "NRMInv",      "PAdjac",    "DAdjac",    "LSQFix",    "find_anim", "find_code",
                                      "iranno",      "IJDENSE",   "TAKAHASHI", "AutoDiff",
                                      "INVVRT",      "Subroutine ", "PXEM_SOLVE", "solve_all", "op. zero",
                                      // the detail lines of -v
                                      "zero soln.s", "LSQ :", "end of peds", "end gin elems", "START: denseblup",
                                      "nsnp", "how_", "Pruning : loop", "alt NRM", "inverted aicovs", "in MMM", "in ZHZ",
                                      "w/out off-diag", "zero diag ?", "don't know which", "ieq diff"};
  for (const char* w : words) {
    // A plain search that minds case and finds parts of words: "how_" also hits any longer name
    // containing it. The word reported is the first in the list, not the first in the text.
    const std::size_t at = text.find(w);
    if (at == std::string::npos) continue;
    // For "ab\nx nsnp y\ncd" from is 2 and to is 11, which gives 8 characters from position 3. On
    // the first line from is npos, and the unsigned to - from - 1 wraps round to exactly to.
    const std::size_t from = text.rfind('\n', at), to = text.find('\n', at);
    return ::testing::AssertionFailure()
           << "\"" << w << "\" in the line \""
           << text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - from - 1)
           << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult lines_within_screen(const std::string& text) {
  constexpr std::size_t screen = 120;
  std::size_t number = 0;
  for (const std::string& line : trimmed_lines_of(text)) {
    // Numbers start at 1 and count blank lines too, so they match an editor's.
    ++number;
    if (line.size() > screen)
      return ::testing::AssertionFailure() << "line " << number << " has " << line.size() << " characters: \"" << line
                                           << "\"";
  }
  return ::testing::AssertionSuccess();
}

void expect_plain_screen_and_log(const RunResult& r, const fs::path& dir) {
  // A run without a log gives empty text, which passes both checks on it.
  const std::string log = fs::exists(dir / "TARSIL.log") ? read_file(dir / "TARSIL.log") : std::string();
  EXPECT_TRUE(lines_within_screen(r.out)) << "on standard output";
  EXPECT_TRUE(lines_within_screen(r.err)) << "on standard error";
  EXPECT_TRUE(lines_within_screen(log)) << "in TARSIL.log";
  EXPECT_TRUE(free_of_internal_words(r.out + r.err)) << "on the screen";
  EXPECT_TRUE(free_of_internal_words(log)) << "in TARSIL.log";
}

void expect_on_screen_and_in_log(const RunResult& r, const fs::path& dir, const std::vector<std::string>& said) {
  const std::string screen = r.out + r.err;
  // Here a missing log fails the test for every text in said, as none is found in the empty
  // string.
  const std::string log = fs::exists(dir / "TARSIL.log") ? read_file(dir / "TARSIL.log") : std::string();
  for (const std::string& s : said) {
    EXPECT_NE(screen.find(s), std::string::npos) << "on the screen: " << s << "\n" << screen;
    EXPECT_NE(log.find(s), std::string::npos) << "in TARSIL.log: " << s << "\n" << log;
  }
  EXPECT_TRUE(free_of_internal_words(screen)) << "on the screen";
  EXPECT_TRUE(free_of_internal_words(log)) << "in TARSIL.log";
}

// relative must not start with a slash: joining an absolute path would drop the source folder.
fs::path source_path(const std::string& relative) { return fs::path(TARSIL_SOURCE_DIR) / relative; }

}  // namespace tarsil::testing
