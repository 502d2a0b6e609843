// Every example's parameter file walked through the slips a new user makes:
// each line deleted, given twice, swapped with the next and given a word
// at its end (XYZ, which no line takes), each number replaced by 0, -1,
// 1e308, nan and a word. No mutant may end with an
// internal fault or a signal (or a sanitizer report, or hang); a refusal
// names the file and the line; a mutant that runs gives the example's own
// results (log L and estimates as the unmutated file gives them), or is a
// different analysis that the manual documents, in the table below with the
// manual's words.
//
// The release build runs every mutant; the checked build, about five times
// slower, every mutant that gives a line twice (the mutants that read past
// arrays before) and every fifth of the others (about 820 of 2,600), so
// that the walk stays within a few minutes there. Four mutants run at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mutant_lines.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

namespace fs = std::filesystem;

// What a run of an example gives, to compare mutants with.
enum class Results { estimates, penalised, solutions, simulated, subset_files, pooled };

struct Example {
  std::string folder;  // below examples/ ("." the gryphon example)
  std::string par;
  std::vector<std::string> args;
  Results results;
};

const std::vector<Example>& examples() {
  static const std::vector<Example> list = {
      {".", "gryphon.par", {"--batch"}, Results::estimates},
      {"repeated", "repeated.par", {"--batch"}, Results::estimates},
      {"bivariate", "bivariate.par", {"--batch"}, Results::estimates},
      {"maternal", "maternal.par", {"--batch"}, Results::estimates},
      {"testday", "testday.par", {"--batch"}, Results::estimates},
      {"reduced_rank", "reduced_rank.par", {"--batch"}, Results::estimates},
      {"social", "social.par", {"--batch"}, Results::estimates},
      {"groups", "groups.par", {"--blup", "--batch"}, Results::solutions},
      {"single_step", "single_step.par", {"--s1step", "--batch"}, Results::solutions},
      {"snp_blup", "snp_blup.par", {"--snpb", "--batch"}, Results::solutions},
      {"penalised", "penalised.par", {"--batch"}, Results::penalised},
      {"simulation", "simulation.par", {"--simul10", "--fixseeds", "--batch"}, Results::simulated},
      {"subsets", "subsets.par", {"--subset2", "--batch"}, Results::subset_files},
      {"subsets", "pool.par", {"--pool", "--batch"}, Results::pooled},
  };
  return list;
}

// ---- mutants

// Where a line stands in its file, for the table of documented analyses.
enum class Where { anywhere, data_column, var_values, residual_values };

struct Mutant {
  std::size_t example = 0;
  std::string kind;  // "delete", "duplicate", "swap", "append XYZ", "number <old>-><new>"
  std::int32_t line = 0;
  std::string text;  // the line as the example has it
  Where where = Where::anywhere;
  std::string par;  // the mutated file
};

bool significant(const std::string& l) { return !l.empty() && l[0] != '#' && l.find_first_not_of(' ') != std::string::npos; }

std::string upper3(const std::string& l) {
  std::string s = l.substr(0, 3);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The region of each line: the columns of the DATA block, the values of
// a VAR line (of the residual).
std::vector<Where> regions(const std::vector<std::string>& lines) {
  std::vector<Where> w(lines.size(), Where::anywhere);
  Where now = Where::anywhere;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!significant(l)) continue;
    const std::string key = upper3(l);
    if (now == Where::data_column && key == "END") {
      now = Where::anywhere;
      continue;
    }
    if (now == Where::data_column) {
      w[i] = now;
      continue;
    }
    if (key == "DAT") {
      now = Where::data_column;
      continue;
    }
    if (key == "VAR") {
      std::istringstream words(l);
      std::string keyword, name;
      words >> keyword >> name;
      const std::string head = upper3(name);
      now = head == "ERR" || head == "RES" ? Where::residual_values : Where::var_values;
      continue;
    }
    const bool value_line = std::isdigit(static_cast<unsigned char>(l[0])) || l[0] == '-' || l[0] == '.';
    if ((now == Where::var_values || now == Where::residual_values) && value_line) {
      w[i] = now;
      continue;
    }
    now = Where::anywhere;
  }
  return w;
}

std::vector<Mutant> mutants_of(std::size_t e, const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  const std::vector<Where> where = regions(lines);
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (significant(lines[i])) idx.push_back(i);
  std::vector<Mutant> out;
  auto add = [&](const std::string& kind, std::size_t i, std::vector<std::string> m) {
    out.push_back({e, kind, static_cast<std::int32_t>(i + 1), lines[i], where[i], joined(m)});
  };
  for (std::size_t i : idx) {
    add("delete", i, line_deleted(lines, i));
    add("duplicate", i, line_repeated(lines, i));
  }
  for (std::size_t k = 0; k + 1 < idx.size(); ++k) {
    std::vector<std::string> m = lines;
    std::swap(m[idx[k]], m[idx[k + 1]]);
    add("swap", idx[k], m);
  }
  for (std::size_t i : idx) {
    std::vector<std::string> m = lines;
    m[i] += " XYZ";
    add("append XYZ", i, m);
  }
  for (std::size_t i : idx)
    for (const auto& [kind, l] : numbers_replaced(lines[i])) {
      std::vector<std::string> m = lines;
      m[i] = l;
      add(kind, i, m);
    }
  return out;
}

// ---- runs

struct MutantRun {
  int status = -1;  // exit status; 128 + signal; -1 when it did not end in time
  std::string out, err;
};

// Runs the program in dir with a time limit, standard input empty.
MutantRun run_limited(const fs::path& dir, const std::vector<std::string>& args, int seconds) {
  std::vector<std::string> words{TARSIL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string out = (dir / ".mutant-stdout").string(), err = (dir / ".mutant-stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  MutantRun r;
  const auto start = std::chrono::steady_clock::now();
  int raw = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      r.status = -1;
      r.out = read_file(out);
      r.err = read_file(err);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

void copy_inputs(const Example& x, const fs::path& to, const fs::path& pooling) {
  fs::create_directories(to);
  const fs::path from = source_path("examples/" + x.folder);
  if (x.folder == ".") {
    for (const char* f : {"gryphon.dat", "gryphon.ped"}) fs::copy_file(from / f, to / f);
  } else {
    for (const auto& f : fs::directory_iterator(from))
      if (f.is_regular_file() && f.path().extension() != ".par") fs::copy_file(f.path(), to / f.path().filename());
  }
  // The pooling run pools the estimates of the pair analyses.
  if (x.results == Results::pooled)
    for (const auto& f : fs::directory_iterator(pooling)) {
      const std::string name = f.path().filename().string();
      if (name == "SubSetsList" || name.rfind("EstimSubSet", 0) == 0) fs::copy_file(f.path(), to / name);
    }
}

// ---- results

std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    char* end = nullptr;
    const double x = std::strtod(w.c_str(), &end);
    if (end != w.c_str() && *end == '\0') v.push_back(x);
  }
  return v;
}

struct Outcome {
  double logl = 0;
  bool has_logl = false;
  std::vector<double> values;
  std::string text;  // files compared as text
};

Outcome results_of(const Example& x, const fs::path& dir) {
  Outcome o;
  auto all_numbers = [&](const std::vector<std::string>& prefixes) {
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir))
      for (const std::string& p : prefixes)
        if (f.path().filename().string().rfind(p, 0) == 0) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      const std::vector<double> v = numbers_of(read_file(f));
      o.values.insert(o.values.end(), v.begin(), v.end());
    }
  };
  switch (x.results) {
    case Results::estimates:
    case Results::pooled: {
      const std::vector<std::string> l = lines_of(read_file(dir / (x.results == Results::pooled ? "PoolBestPoint" : "BestPoint")));
      if (l.empty()) break;
      std::istringstream first(l[0]);
      o.has_logl = static_cast<bool>(first >> o.logl);
      for (std::size_t i = 1; i < l.size(); ++i) {
        const std::vector<double> v = numbers_of(l[i]);
        o.values.insert(o.values.end(), v.begin(), v.end());
      }
      break;
    }
    case Results::penalised:
      all_numbers({"PenEstimates.dat"});
      break;
    case Results::solutions:
      // (The solutions of fixed effects depend on which of their equations
      // are set to zero, and so on the order of their lines; those of the
      // random effects do not.)
      all_numbers({"RnSoln_"});
      break;
    case Results::simulated:
      all_numbers({"SimData"});
      break;
    case Results::subset_files:
      for (const char* f : {"biv_01+02.par", "biv_01+03.par", "biv_02+03.par"}) o.text += read_file(dir / f);
      break;
  }
  return o;
}

// The same results: log L to 0.001 and the estimates to 1% (0.01 at the
// least: the maximum is flat, and another start stops elsewhere within the
// convergence criteria); solutions and simulated values to 1e-5 (the
// single-step solutions are iterated to a criterion of 1e-7 on their
// change).
bool same_results(const Example& x, const Outcome& a, const Outcome& b) {
  if (a.text != b.text || a.has_logl != b.has_logl || a.values.size() != b.values.size()) return false;
  if (a.has_logl && std::fabs(a.logl - b.logl) > 1e-3) return false;
  const bool exact = x.results == Results::solutions || x.results == Results::simulated;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const double u = a.values[i], v = b.values[i];
    const double scale = std::max({1.0, std::fabs(u), std::fabs(v)});
    if (!(std::fabs(u - v) <= (exact ? 1e-5 : 1e-2) * scale)) return false;
  }
  return true;
}

// ---- what the manual documents

// A mutant that runs and gives other results is a different analysis that
// the manual says it is: the words quoted are in doc/MANUAL.md (blanks and
// line ends counting as one blank).
struct Documented {
  const char* par;     // the example's parameter file ("" any)
  const char* kind;    // the mutant's kind begins with it
  Where where;
  const char* line;  // the mutated line begins with it ("" any)
  const char* manual;
};

const std::vector<Documented>& documented() {
  static const std::vector<Documented> list = {
      // Lines of the model: without one, the model lacks its term.
      {"", "delete", Where::anywhere, "FIX ", "| `FIX <column>` | a fixed effect: one equation per code of the column |"},
      {"", "delete", Where::anywhere, "COV ", "| `COV <column>(<n>[,<type>])` | a covariable (regression), see below |"},
      {"social.par", "delete", Where::anywhere, "SOCIAL ",
       "social (indirect) effects: the random effect that carries them, the effect whose levels are the social groups"},
      // The columns of the data file go by the order of their lines.
      {"", "delete", Where::data_column, "",
       "The block goes by place, not by name: a column left out in the middle shifts every later column onto the "
       "values of the next one"},
      {"", "swap", Where::data_column, "",
       "The lines of the block name the columns of the data file, one column a line, in the order in which they "
       "stand in each record."},
      // Values that change the analysis.
      {"", "number ", Where::anywhere, "TRAIT ",
       "A trait value equal to the trait's missing-value code (`TRAIT bwt -99`) is missing"},
      {"", "number ", Where::residual_values, "",
       "A starting value of exactly 0 for a covariance of the residual matrix holds that covariance at zero"},
      {"groups.par", "number ", Where::var_values, "",
       "solve the equations directly (sparse, or dense with `--dense`) at the given covariance matrices"},
      {"groups.par", "number ", Where::residual_values, "",
       "solve the equations directly (sparse, or dense with `--dense`) at the given covariance matrices"},
      {"", "append", Where::anywhere, "COMMENT ",
       "The text (up to 75 characters) heads the summary files of the run."},
      {"single_step.par", "number ", Where::var_values, "", "Solved at these variances with --s1step."},
      {"single_step.par", "number ", Where::residual_values, "", "Solved at these variances with --s1step."},
      {"snp_blup.par", "number ", Where::var_values, "", "Solved at these variances with --snpb."},
      {"snp_blup.par", "number ", Where::residual_values, "", "Solved at these variances with --snpb."},
      {"simulation.par", "number ", Where::var_values, "", "drawn from the model at the variances of the parameter file"},
      {"simulation.par", "number ", Where::residual_values, "", "drawn from the model at the variances of the parameter file"},
      {"penalised.par", "number 3->-1", Where::anywhere, "PENALTY ", "| `... -2` then two lines `from to step` | ranges |"},
      // The subset step writes the pair files from the lines of the file.
      {"subsets.par", "", Where::anywhere, "",
       "The pair files are written from the lines of `subsets.par`, for the two traits of each pair"},
  };
  return list;
}

const Documented* documented_as(const Example& x, const Mutant& m) {
  for (const Documented& d : documented()) {
    if (*d.par != '\0' && x.par != d.par) continue;
    if (m.kind.rfind(d.kind, 0) != 0) continue;
    if (d.where != Where::anywhere && m.where != d.where) continue;
    if (m.text.rfind(d.line, 0) != 0) continue;
    return &d;
  }
  return nullptr;
}

// ---- refusals

// The refusal names a file of the run, between double quotes, and a line.
bool names_file_and_line(const std::string& text) {
  static const std::regex file(R"re("[^"\n]+\.(par|dat|ped|txt|codes|gin)")re");
  static const std::regex line(R"(\blines? \d+)");
  return std::regex_search(text, file) && std::regex_search(text, line);
}

// A refusal of a deleted line names the file and the line to give.
bool names_file_and_line_to_give(const std::string& text) {
  static const std::regex file(R"re(file "[^"\n]+\.par")re");
  static const std::regex line(R"(give an? [A-Z]+ line [A-Z])");
  return std::regex_search(text, file) && std::regex_search(text, line);
}

bool sanitizer_report(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "Traceback (most recent call first)"})
    if (err.find(mark) != std::string::npos) return true;
  return false;
}

// Each example and its mutants are a test of their own, so that the
// examples run side by side.
class ParameterFileMutantsOf : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParameterFileMutantsOf, EveryMutantIsReadAsWrittenOrRefusedWithItsLine) {
  TempDir scratch;
  const int seconds = 120;
  const std::vector<Example>& list = examples();
  const std::size_t e = GetParam();
  SCOPED_TRACE(list[e].par);

  // The pooling example pools the estimates of the pair analyses.
  const fs::path pooling = scratch.path() / "pairs";
  if (list[e].results == Results::pooled) {
    const auto subsets = std::find_if(list.begin(), list.end(), [](const Example& x) { return x.results == Results::subset_files; });
    ASSERT_NE(subsets, list.end());
    copy_inputs(*subsets, pooling, pooling);
    fs::copy_file(source_path("examples/subsets/subsets.par"), pooling / "subsets.par");
    ASSERT_EQ(run_limited(pooling, {"--subset2", "--batch", "subsets.par"}, seconds).status, 0);
    for (const char* pair : {"biv_01+02.par", "biv_01+03.par", "biv_02+03.par"})
      ASSERT_EQ(run_limited(pooling, {"--batch", pair}, seconds).status, 0) << pair;
  }

  // The example as it stands gives the results to compare with.
  std::vector<Outcome> own(list.size());
  std::vector<Mutant> mutants;
  {
    const Example& x = list[e];
    const fs::path dir = scratch.path() / ("example" + std::to_string(e));
    copy_inputs(x, dir, pooling);
    const std::string par = read_file(source_path("examples/" + x.folder + "/" + x.par));
    std::ofstream(dir / x.par) << par;
    std::vector<std::string> args = x.args;
    args.push_back(x.par);
    const MutantRun r = run_limited(dir, args, seconds);
    ASSERT_EQ(r.status, 0) << x.par << "\n" << r.out << r.err;
    own[e] = results_of(x, dir);
    ASSERT_TRUE(own[e].has_logl || !own[e].values.empty() || !own[e].text.empty()) << x.par;
    fs::remove_all(dir);
    for (Mutant& m : mutants_of(e, par)) mutants.push_back(std::move(m));
  }
#ifdef TARSIL_CHECKED
  {
    // The mutants' places in the walk of every example, the examples
    // before this one's first.
    std::size_t first = 0;
    for (std::size_t k = 0; k < e; ++k)
      first += mutants_of(k, read_file(source_path("examples/" + list[k].folder + "/" + list[k].par))).size();
    std::vector<Mutant> some;
    for (std::size_t i = 0; i < mutants.size(); ++i)
      if (mutants[i].kind == "duplicate" || (first + i) % 5 == 0) some.push_back(std::move(mutants[i]));
    mutants = std::move(some);
  }
#endif

  struct Done {
    MutantRun run;
    Outcome results;
  };
  std::vector<Done> done(mutants.size());
  four_at_a_time(mutants.size(), [&](std::size_t i) {
    const Mutant& m = mutants[i];
    const Example& x = list[m.example];
    const fs::path dir = scratch.path() / ("mutant" + std::to_string(i));
    copy_inputs(x, dir, pooling);
    std::ofstream(dir / x.par) << m.par;
    std::vector<std::string> args = x.args;
    args.push_back(x.par);
    done[i].run = run_limited(dir, args, seconds);
    if (done[i].run.status == 0) done[i].results = results_of(x, dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  expect_in_manual(documented());

  std::map<int, int> statuses;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    const Example& x = list[m.example];
    const MutantRun& r = done[i].run;
    statuses[r.status] += 1;
    const std::string what = x.par + ", " + m.kind + " of line " + std::to_string(m.line) + " \"" + m.text + "\"";
    const std::string both = r.out + r.err;
    ASSERT_FALSE(sanitizer_report(r.err)) << what << "\n" << r.err;
    ASSERT_NE(r.status, -1) << what << ": did not end within " << seconds << " s";
    ASSERT_NE(r.status, 3) << what << ": internal fault\n" << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) << r.err;
    ASSERT_LT(r.status, 128) << what << ": signal " << r.status - 128 << "\n" << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 4) << what << ": exit status " << r.status << "\n" << r.err;
    EXPECT_TRUE(free_of_internal_words(both)) << what;
    if (r.status == 1) {
      EXPECT_TRUE(names_file_and_line(both) || (m.kind == "delete" && names_file_and_line_to_give(both)))
          << what << ": the refusal names no file and line\n" << r.out.substr(r.out.size() > 1500 ? r.out.size() - 1500 : 0) << r.err;
    }
    if (r.status == 0 && !same_results(x, done[i].results, own[m.example])) {
      EXPECT_NE(documented_as(x, m), nullptr) << what << ": ran to its end with other results than the example's";
    }
  }
  std::ostringstream counts;
  for (const auto& [status, n] : statuses) counts << " status " << status << ": " << n << ";";
  std::cout << " " << list[e].par << ", " << mutants.size() << " mutants:" << counts.str() << "\n";
}

INSTANTIATE_TEST_SUITE_P(ParameterFileMutants, ParameterFileMutantsOf, ::testing::Range(std::size_t{0}, examples().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const Example& x = examples()[info.param];
                           std::string name = x.folder == "." ? std::string("top") : x.folder;
                           name += "_" + x.par.substr(0, x.par.find('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tarsil::testing
