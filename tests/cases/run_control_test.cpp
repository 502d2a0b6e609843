// Runs of the built program: start-up, the log, the stop at the first
// step that is not available yet, and one run at a time in a folder.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/records.h"
#include "base/screen_copy.h"
#include "base/stops.h"
#include "base/text.h"
#include "environment.h"
#include "processes.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

// A line as the screen shows it: one that runs past the width of the
// screen (a deep temporary folder, a long host name) wrapped, as the
// program wraps it, so that a test of it holds wherever it runs.
std::string as_shown(const std::string& line) {
  std::string shown;
  for (const std::string& piece : base::wrap_line(line, base::screen_width)) shown += (shown.empty() ? "" : "\n") + piece;
  return shown;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* minimal_par =
    "# a small analysis\n"
    "DATA  mydata.dat\n"
    "    animal\n"
    "    weight\n"
    "END\n"
    "ANALYSIS UNI\n"
    "PEDS  mydata.ped\n"
    "MODEL\n"
    "RAN animal NRM\n"
    "TRAIT weight\n"
    "END\n"
    "VAR animal 1\n"
    "1.0\n"
    "VAR residual 1\n"
    "1.0\n";

TEST(RunControl, SilentNormalEndShowsNothingOfTheEnd) {
  TempDir dir;
  // The silent option is applied before the listing ends the run; a run
  // that only prints its listing writes nothing into the folder.
  RunResult r = run_tarsil(dir.path(), {"--help", "--silent"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("Total time used"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has finished"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A silent run that reads its input: the log gets the closing lines.
  for (const char* file : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    dir.write(file, read_file(source_path(std::string("examples/") + file)));
  r = run_tarsil(dir.path(), {"--setup", "--silent", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("Total time used"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("has finished"), std::string::npos) << r.out;
  auto log = lines_of(dir.read("TARSIL.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " \"TARSIL\" has finished !");
}

TEST(RunControl, EveryEarlyEndOfARunHasANonZeroStatus) {
  TempDir dir;
  RunResult r = run_tarsil(dir.path(), {"--batch", "nothing_here"});
  EXPECT_TRUE(stopped_with(r, "Can not open parameter file !"));
}

// A run in a folder that another run holds stops before it writes a file of
// its own, naming the folder and that run (its process, host, start and
// command); a run that only prints goes on; once the other run has ended,
// killed without giving the lock back, the next run takes the lock over,
// says so, and gives it back at its end.
TEST(RunControl, OneRunAtATimeInAFolder) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
  const std::filesystem::path lock = dir.path() / "TARSIL.lock";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  long holder_pid = 0;
  {
    // The other run: a process that holds the lock of the system on the
    // lock file it inherits.
    std::ofstream(lock).flush();
    const int fd = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    LiveProcess other;
    ::close(fd);
    holder_pid = other.pid();
    std::ofstream(lock) << "process " << holder_pid << "\nhost " << host
                        << "\nstarted 2025-03-01 14:02:11\ncommand tarsil --like1 big.par\n";
    const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
    EXPECT_TRUE(stopped_with(r, " The working folder is in use by another run of TARSIL:\n" +
                                    as_shown(" ... folder \"" + dir.path().string() + "\"")));
    EXPECT_NE(r.out.find(as_shown(" ... process " + std::to_string(holder_pid) + " on host " + host +
                                  ", started 2025-03-01 14:02:11: tarsil --like1 big.par")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("run this analysis in a folder of its own"), std::string::npos) << r.out;
    for (const char* written : {"SumModel.out", "recoded1.bin", "BestPoint", "Iterates"})
      EXPECT_FALSE(dir.exists(written)) << written;
    EXPECT_NE(dir.read("TARSIL.lock").find("process " + std::to_string(holder_pid)), std::string::npos);
    EXPECT_TRUE(ended_normally(run_tarsil(dir.path(), {"--help"})));
  }
  // The other run is gone, its lock file left behind.
  ASSERT_TRUE(std::filesystem::exists(lock));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find(" Took over the lock \"TARSIL.lock\" of an earlier run that no longer runs\n ... (process " +
                       std::to_string(holder_pid) + " on host "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(dir.exists("BestPoint"));
  EXPECT_FALSE(std::filesystem::exists(lock));
  // A refusal gives the lock back too.
  EXPECT_TRUE(stopped_with(run_tarsil(dir.path(), {"--batch", "nothing_here"}), "Can not open parameter file !"));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A lock name that holds a folder stops the run before it writes a file,
// naming the folder's lock and what it is; the folder stays.
TEST(RunControl, ALockThatIsAFolderStopsTheRun) {
  TempDir dir;
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
  std::filesystem::create_directory(dir.path() / "TARSIL.lock");
  const RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(stopped_with(r, " The lock of the working folder is a directory, not a file:\n" +
                                  as_shown(" ... \"" + (dir.path() / "TARSIL.lock").string() + "\"")));
  EXPECT_NE(r.out.find("remove or rename it"), std::string::npos) << r.out;
  for (const char* written : {"SumModel.out", "recoded1.bin", "BestPoint", "Iterates"})
    EXPECT_FALSE(dir.exists(written)) << written;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "TARSIL.lock"));
}

// The run of the gryphon example in dir, with two threads, ended by a
// signal at one moment of its work, the same in every run: right after the
// n-th opening of a file whose name begins with name (the library
// signal_at_open, preloaded into the run, sends the signal there). Returns
// the run's wait status; a run that never comes to that moment ends by
// itself. The screen goes to the file screen of dir (none: nowhere).
int run_signalled_at(const TempDir& dir, const std::string& name, int n, int signal_number,
                     const std::string& screen = "") {
  std::vector<std::string> settings = {
      std::string("LD_PRELOAD=") + SIGNAL_AT_OPEN_LIBRARY,
      "SIGNAL_AT_OPEN=" + std::to_string(signal_number) + ":" + name + ":" + std::to_string(n),
      "OMP_NUM_THREADS=2"};
  // The sanitizers' runtime of the checked build is then not the first
  // library loaded.
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string setting = *e;
    const std::string key = setting.substr(0, setting.find('='));
    if (key == "ASAN_OPTIONS") asan += setting.substr(key.size() + 1) + ":";
    if (key != "ASAN_OPTIONS" && key != "LD_PRELOAD" && key != "SIGNAL_AT_OPEN" && key != "OMP_NUM_THREADS")
      settings.push_back(setting);
  }
  settings.push_back(asan + "verify_asan_link_order=0");
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (::chdir(dir.path().c_str()) != 0 || null < 0) ::_exit(127);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    if (!screen.empty()) {
      const int out = ::open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) ::_exit(127);
      for (int fd : {1, 2}) ::dup2(out, fd);
    }
    ::signal(signal_number, SIG_DFL);
    char* const argv[] = {const_cast<char*>(TARSIL_BINARY), const_cast<char*>("--batch"),
                          const_cast<char*>("gryphon.par"), nullptr};
    ::execve(TARSIL_BINARY, argv, envp.data());
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

// A fresh folder with the gryphon example's inputs.
void copy_gryphon(const TempDir& dir) {
  for (const char* f : {"gryphon.par", "gryphon.dat", "gryphon.ped"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), dir.path() / f);
}

// The files of the folder, by name, with their bytes (the listings that
// runs extend left out).
std::map<std::string, std::string> results_in(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "Iterates" && name != "TARSIL.log" && entry.is_regular_file()) files[name] = dir.read(name);
  }
  return files;
}

// The number of words of each line of a text; the bytes of a binary file.
std::vector<std::size_t> layout_of(const std::string& bytes) {
  std::vector<std::size_t> words;
  if (bytes.find('\0') != std::string::npos) return {bytes.size()};
  for (const std::string& line : lines_of(bytes)) {
    std::istringstream in(line);
    std::size_t n = 0;
    for (std::string w; in >> w;) ++n;
    words.push_back(n);
  }
  return words;
}

// A run ended by SIGTERM or SIGINT while one of its files is being written
// leaves no temporary file and no lock, ends with the signal, and every
// file it leaves is whole: in a fresh folder absent or the file of a whole
// run (of the iterate the run had reached), in the folder of an earlier
// run the file that run left or a whole one of this run (a work file that
// this run writes anew may be absent). The moments: the
// first opening of the temporary file of a result file, and the recoding
// of the records (while the relationship inverse is written beside it),
// which left recoded1.bin and recoded2.bin cut.
TEST(RunControl, ASignalLeavesNoTemporaryFileAndEveryResultWhole) {
  TempDir whole;
  copy_gryphon(whole);
  ASSERT_TRUE(ended_normally(run_tarsil(whole.path(), {"--batch", "gryphon.par"})));
  const std::map<std::string, std::string> reference = results_in(whole);
  struct Case {
    const char* opened;
    int signal_number;
    bool earlier_run;
  };
  const Case cases[] = {{"SumPedigree.out.tmp", SIGTERM, false}, {"BestPoint.tmp", SIGTERM, false},
                        {"AvInfoCovs.tmp", SIGINT, false},       {"FixSolutions.out.tmp", SIGTERM, false},
                        {"BestPoint.tmp", SIGINT, true},         {"FixSolutions.out.tmp", SIGTERM, true},
                        {"recoded1.bin", SIGTERM, false},        {"recoded2.bin", SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("at the opening of ") + c.opened + (c.signal_number == SIGTERM ? ", SIGTERM" : ", SIGINT") +
                 (c.earlier_run ? ", after an earlier run" : ""));
    TempDir dir;
    copy_gryphon(dir);
    if (c.earlier_run)
      for (const auto& [name, bytes] : reference) dir.write(name, bytes);
    const int status = run_signalled_at(dir, c.opened, 1, c.signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    const std::map<std::string, std::string> left = results_in(dir);
    for (const auto& [name, bytes] : left) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      EXPECT_NE(name, "TARSIL.lock");
      const auto want = reference.find(name);
      if (want == reference.end()) continue;  // an input
      // Files that each iterate replaces (BestPoint, AvInfoCovs) may be
      // those of an earlier iterate: whole is the layout of the file of a
      // whole run, line by line and word by word (a binary file: its bytes).
      EXPECT_TRUE(layout_of(bytes) == layout_of(want->second)) << name << " is not whole";
    }
    // In the folder of an earlier run every file stays, but for the work
    // files that this run was writing anew.
    if (c.earlier_run) {
      for (const auto& [name, bytes] : reference)
        EXPECT_TRUE(left.contains(name) || name.starts_with("recoded")) << name;
    }
  }
}

// A run ended by SIGTERM, SIGINT or SIGHUP says so on the screen and in
// TARSIL.log, and what "BestPoint" holds then: before the estimation the
// file of an earlier run or none; at the third opening of its temporary
// file (two written, the third being written, which the end removes) the
// point of this run that the file on disk holds, of the log L of its first
// record.
TEST(RunControl, AnEndBySignalSaysSoAndWhatBestPointHolds) {
  struct Case {
    int signal_number;
    const char* name;
    const char* opened;
    int n;
    bool earlier_best;
  };
  const Case cases[] = {{SIGTERM, "SIGTERM (a request to end it", "BestPoint.tmp", 3, false},
                        {SIGINT, "SIGINT (an interrupt: Ctrl-C)", "BestPoint.tmp", 3, true},
                        {SIGHUP, "SIGHUP (its terminal or session ended)", "SumPedigree.out.tmp", 1, false},
                        {SIGTERM, "SIGTERM (a request to end it", "SumPedigree.out.tmp", 1, true}};
  const std::string earlier = "  -1200.5   2   1102\n 3.0\n 4.0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at opening " + std::to_string(c.n) + " of " + c.opened +
                 (c.earlier_best ? ", BestPoint of an earlier run" : ""));
    TempDir dir;
    copy_gryphon(dir);
    if (c.earlier_best) dir.write("BestPoint", earlier);
    const int status = run_signalled_at(dir, c.opened, c.n, c.signal_number, "screen.txt");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    std::string note;
    if (std::string(c.opened) == "BestPoint.tmp") {
      ASSERT_TRUE(dir.exists("BestPoint"));
      const std::string first = words_by_line(dir.read("BestPoint")).at(0).at(0);
      EXPECT_NE(dir.read("BestPoint"), earlier);
      note = " ... \"BestPoint\" holds the best point of this run so far, log L = " + first +
             ": give -c to go on from it";
    } else {
      note = c.earlier_best ? " ... \"BestPoint\" is as the run found it: this run has written no best point"
                            : " ... this run has written no \"BestPoint\"";
    }
    const std::string said = std::string(" *** The run was ended by the signal ") + c.name;
    for (const char* file : {"screen.txt", "TARSIL.log"}) {
      const std::string text = dir.read(file);
      EXPECT_NE(text.find(said), std::string::npos) << file << "\n" << text;
      EXPECT_NE(text.find(note), std::string::npos) << file << "\n" << note << "\n" << text;
    }
  }
}

// The records of the binary file at path, read one by one to its end
// (both markers of each); a file that is cut or damaged fails with the
// reader's message.
::testing::AssertionResult count_records(const std::filesystem::path& path, std::int64_t& count) {
  count = 0;
  try {
    base::RecordReader in(path.string());
    for (; !in.at_end(); ++count) in.skip();
  } catch (const ProgrammedStop& stop) {
    return ::testing::AssertionFailure() << stop.text();
  }
  return ::testing::AssertionSuccess();
}

// A signal at a moment of the set-up or of the estimation leaves each work
// file whole or absent, in a fresh folder and in that of an earlier run,
// and no temporary file: every binary file present reads to its end record
// by record; the files kept for later runs hold their checksum, and the
// relationship inverse as many elements as its header counts; the recoded
// files hold one subject for each record of the data with a birth weight
// (recoded1.bin three records of it: the value, the places of its
// equations and the level of the animal).
TEST(RunControl, ASignalLeavesEveryWorkFileWholeOrAbsent) {
  std::int64_t subjects = 0;
  {
    std::istringstream data(read_file(source_path("examples/gryphon.dat")));
    for (std::string line; std::getline(data, line);) {
      std::istringstream words(line);
      std::string w[5];
      for (std::string& word : w) words >> word;
      subjects += !w[4].empty() && w[4] != "-99";
    }
  }
  ASSERT_GT(subjects, 0);
  TempDir whole;
  copy_gryphon(whole);
  ASSERT_TRUE(ended_normally(run_tarsil(whole.path(), {"--batch", "gryphon.par"})));
  const std::map<std::string, std::string> earlier = results_in(whole);
  struct Moment {
    const char* what;
    const char* opened;
    int n;
  };
  const Moment moments[] = {{"during the recoding", "recoded2.bin", 1},
                            {"while the relationship inverse is written", "nrminvers1.bin", 1},
                            {"during the first iterate", "recoded3.bin", 2}};
  const std::map<std::string, std::int64_t> recoded_records = {
      {"recoded1.bin", 3 * subjects}, {"recoded2.bin", subjects}, {"recoded3.bin", subjects}};
  for (const Moment& m : moments)
    for (const bool earlier_run : {false, true}) {
      SCOPED_TRACE(std::string(m.what) + (earlier_run ? ", after an earlier run" : ""));
      TempDir dir;
      copy_gryphon(dir);
      if (earlier_run)
        for (const auto& [name, bytes] : earlier) dir.write(name, bytes);
      const int status = run_signalled_at(dir, m.opened, m.n, SIGTERM);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_NE(name, "TARSIL.lock");
        if (!name.ends_with(".bin")) continue;
        std::int64_t records = 0;
        EXPECT_TRUE(count_records(entry.path(), records)) << name;
        if (const auto want = recoded_records.find(name); want != recoded_records.end()) {
          EXPECT_EQ(records, want->second) << name;
          continue;
        }
        base::RecordReader in(entry.path().string());
        std::string why;
        EXPECT_TRUE(in.verify_checksum(why)) << name << ": " << why;
        if (name != "nrminvers1.bin") continue;
        std::int32_t nnrm = 0;
        double detl = 0;
        in.skip();
        in.read(nnrm, detl);
        EXPECT_EQ(records, 3 + std::int64_t{nnrm}) << name;
      }
      if (earlier_run) {
        for (const auto& [name, bytes] : earlier) EXPECT_TRUE(dir.exists(name) || name.starts_with("recoded")) << name;
      }
    }
}

// The lines of a text with every digit taken out: two runs of one analysis
// differ in their dates and times alone.
// The lines of a log with every number (times, dates, counts) made one mark:
// a time may be printed as "12.5" in one run and "13." in another.
std::vector<std::string> without_numbers(const std::string& text) {
  static const std::regex number(R"((\d+\.?\d*|\.\d+)([EeDd][-+]?\d+)?)");
  std::vector<std::string> lines = trimmed_lines_of(text);
  for (std::string& l : lines) l = std::regex_replace(l, number, "#");
  return lines;
}

// The bytes of a file with every line that holds a date and a clock time
// (the closing line of a result file) taken out.
std::string without_date_lines(const std::string& bytes) {
  static const std::regex stamp(R"(\d{1,2}-\d{1,2}-\d{4}.*\d{1,2}:\d{2})");
  if (bytes.find('\0') != std::string::npos) return bytes;
  std::string kept;
  std::size_t dropped = 0;
  for (const std::string& line : lines_of(bytes)) {
    if (std::regex_search(line, stamp)) {
      ++dropped;
      continue;
    }
    kept += line + "\n";
  }
  return kept + "(" + std::to_string(dropped) + " dated lines)";
}

// A screen that closes ("tarsil --batch gryphon.par | head"), at once or
// after the first lines: the run goes on to its own end, with the status
// and the result files of the same run whose screen stays open, its lock
// removed, and its log holds every line of that run, with a note where the
// screen was closed.
TEST(RunControl, AClosedScreenEndsNotTheRun) {
  const std::string par = read_file(source_path("examples/gryphon.par"));
  // A refusal after the set-up (tarsus with its missing-value code -99
  // taken for a value, fitted to an order its values do not allow), with
  // the detailed lines of the set-up, so that the run writes more than the
  // pipe of its screen holds after the screen closes.
  const std::string cov_par = [&] {
    std::string p = "RUNOP -d\n" + par;
    p.replace(p.find("FIX byear\n"), 10, "FIX byear\nCOV tarsus(20)\n");
    return p;
  }();
  struct Case {
    const char* name;
    std::string par;
    long closed_after;
    int status;
  };
  const Case cases[] = {{"estimation, closed at once", par, 0, 0},
                        {"estimation, closed after the first lines", par, 120, 0},
                        {"stop after the set-up, closed after the first lines", cov_par, 120, 1}};
  const std::string note =
      " The screen (standard output) was closed (its reader has ended): the run goes on, and its lines go to "
      "\"TARSIL.log\" alone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir open_screen, closed_screen;
    for (const TempDir* dir : {&open_screen, &closed_screen}) {
      dir->write("m.par", c.par);
      for (const char* f : {"gryphon.dat", "gryphon.ped"})
        std::filesystem::copy_file(source_path(std::string("examples/") + f), dir->path() / f);
    }
    const RunResult whole = run_tarsil_under(open_screen.path(), {"--batch", "m.par"}, {});
    ASSERT_EQ(whole.status, c.status) << whole.out << whole.err;
    RunLimits closing;
    closing.screen_closed_after = c.closed_after;
    const RunResult r = run_tarsil_under(closed_screen.path(), {"--batch", "m.par"}, closing);
    EXPECT_TRUE(no_sanitizer_report(r));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<std::size_t>(c.closed_after));
    EXPECT_FALSE(closed_screen.exists("TARSIL.lock"));
    // The same result files, byte for byte but for the lines of the date
    // and time of the run.
    const std::map<std::string, std::string> want = results_in(open_screen), got = results_in(closed_screen);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      const auto file = got.find(name);
      ASSERT_NE(file, got.end()) << name;
      EXPECT_EQ(without_date_lines(file->second), without_date_lines(bytes)) << name;
    }
    // The log: the note once, and without it the log of the open screen.
    std::vector<std::string> log = without_numbers(closed_screen.read("TARSIL.log"));
    const auto at = std::find(log.begin(), log.end(), note);
    ASSERT_NE(at, log.end()) << closed_screen.read("TARSIL.log");
    log.erase(at);
    EXPECT_EQ(std::count(log.begin(), log.end(), note), 0);
    EXPECT_EQ(log, without_numbers(open_screen.read("TARSIL.log")));
  }
}

// The dynamic loader named in a program file (its PT_INTERP), empty when
// there is none.
std::string interpreter_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr h{};
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h) || h.e_ident[EI_CLASS] != ELFCLASS64) return {};
  for (int i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(h.e_phoff + static_cast<std::uint64_t>(i) * h.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return {};
    if (ph.p_type != PT_INTERP) continue;
    std::string path(ph.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(ph.p_offset));
    in.read(path.data(), static_cast<std::streamsize>(path.size()));
    return path.c_str();
  }
  return {};
}

struct Started {
  std::string name;                      // /proc/<pid>/comm
  std::vector<std::string> environment;  // /proc/<pid>/environ
  std::string out;                       // standard output
  int status = -1;
};

// Runs command (its first word the file to start) with the output of
// --help into a pipe of one page, which the longer listing fills: the
// process is held in its last program image, alive, until the pipe is
// read, and its name and environment are read then. With not_waiting the
// pipe is set not to wait (O_NONBLOCK) and is read only once it is full,
// so that the program's next write finds it full (EAGAIN).
Started start_held(const std::vector<std::string>& command, bool not_waiting = false) {
  Started s;
  int out[2];
  if (::pipe(out) != 0) return s;
  const int page = ::fcntl(out[0], F_SETPIPE_SZ, 4096);
  if (not_waiting) (void)::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  std::vector<char*> argv;
  for (const std::string& w : command) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int none = ::open("/dev/null", O_RDWR);
    ::dup2(none, 0);
    ::dup2(out[1], 1);
    ::dup2(none, 2);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  for (int held = 0; not_waiting && page > 0 && held < page;) {
    siginfo_t ended{};
    if (::ioctl(out[0], FIONREAD, &held) != 0 ||
        ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
      break;
    ::usleep(1000);
  }
  ssize_t n = ::read(out[0], buffer, sizeof buffer);
  if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::vector<std::string> name = trimmed_lines_of(read_file(proc + "/comm"));
  if (!name.empty()) s.name = name.front();
  const std::string env = read_file(proc + "/environ");
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t e = env.find('\0', at);
    s.environment.push_back(env.substr(at, e - at));
    at = e == std::string::npos ? env.size() : e + 1;
  }
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  EXPECT_GT(text.size(), 4096u) << "the listing does not fill the pipe: the process was not held";
  s.out = text;
  return s;
}

// The program starts itself again to set how the threads of its libraries
// wait: the process that ends holds the settings that the environment it
// was given lacks, and keeps the name it was started by (ps -C tarsil,
// pgrep and a batch system find it), run directly or through the dynamic
// loader by hand, with the loader's options.
TEST(RunControl, TheProcessStartsAgainUnderItsOwnName) {
  const EnvironmentVariable wait("OMP_WAIT_POLICY", nullptr), spin("GOMP_SPINCOUNT", nullptr),
      blas_wait("OPENBLAS_THREAD_TIMEOUT", nullptr), goto_wait("GOTO_THREAD_TIMEOUT", nullptr),
      blas_threads("OPENBLAS_NUM_THREADS", nullptr), goto_threads("GOTO_NUM_THREADS", nullptr);
  const std::string program = TARSIL_BINARY, loader = interpreter_of(program);
  ASSERT_FALSE(loader.empty());
  const std::string loader_name = std::filesystem::path(loader).filename().string().substr(0, 15);
  const struct {
    const char* how;
    std::vector<std::string> command;
    std::string name;
  } cases[] = {{"directly", {program, "--help"}, "tarsil"},
               {"through the loader", {loader, program, "--help"}, loader_name},
               {"through the loader with its options", {loader, "--argv0", "other", program, "--help"}, loader_name}};
  ASSERT_EQ(std::filesystem::path(program).filename(), "tarsil");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const Started s = start_held(c.command);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.name, c.name);
    for (const char* set : {"OMP_WAIT_POLICY=passive", "OPENBLAS_THREAD_TIMEOUT=4"})
      EXPECT_NE(std::find(s.environment.begin(), s.environment.end(), set), s.environment.end()) << set;
  }
}

// A screen set not to wait (O_NONBLOCK) that is full when the program
// writes to it: the write waits until the reader has taken some and goes
// on where it stopped, so that the screen gets every byte of the listing,
// once, as a screen that waits does.
TEST(RunControl, AFullScreenThatWaitsNotLosesNothing) {
  TempDir dir;
  const RunResult waiting = run_tarsil(dir.path(), {"--help"});
  ASSERT_TRUE(ended_normally(waiting));
  const Started s = start_held({TARSIL_BINARY, "--help"}, true);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, waiting.out);
}

}  // namespace
}  // namespace tarsil::testing
