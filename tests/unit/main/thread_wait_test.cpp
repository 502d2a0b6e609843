// How idle threads wait: the setting the program adds to its environment,
// and what the OpenMP runtime of a run of the built program takes.
#include "main/thread_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "environment.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

struct EntryCase {
  std::vector<const char*> env;
  const char* expected;  // null: nothing is added
};

// What entry (thread_wait_entry or blas_wait_entry) adds to each
// environment of the table; the trace names the entry of the environment
// that the case is about (the first or the last).
void expect_entries(const char* (*entry)(const char* const*), const std::vector<EntryCase>& cases, bool trace_last) {
  for (const EntryCase& c : cases) {
    std::vector<const char*> envp = c.env;
    envp.push_back(nullptr);
    const char* got = entry(envp.data());
    SCOPED_TRACE(c.env.empty() ? "(empty)" : trace_last ? c.env.back() : c.env.front());
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      EXPECT_STREQ(got, c.expected);
    }
  }
}

TEST(ThreadWait, PassiveUnlessTheEnvironmentSaysHowThreadsWait) {
  const std::vector<EntryCase> cases = {
      {{}, "OMP_WAIT_POLICY=passive"},
      {{"HOME=/root", "OMP_NUM_THREADS=4"}, "OMP_WAIT_POLICY=passive"},
      {{"HOME=/root", "OMP_WAIT_POLICY=active"}, nullptr},
      {{"OMP_WAIT_POLICY=passive"}, nullptr},
      {{"OMP_WAIT_POLICY="}, nullptr},
      {{"GOMP_SPINCOUNT=10000", "HOME=/root"}, nullptr},
      // Names that only begin like the runtime's own are not its settings.
      {{"OMP_WAIT_POLICY_X=active", "XGOMP_SPINCOUNT=1", "OMP_WAIT_POLICY"}, "OMP_WAIT_POLICY=passive"},
  };
  expect_entries(thread_wait_entry, cases, false);
}

// The shortest wait of the threads of an OpenBLAS built with threads of its
// own, unless the environment sets their time-out by either of its names.
TEST(ThreadWait, ShortestBlasWaitUnlessTheEnvironmentSetsIt) {
  const std::vector<EntryCase> cases = {
      {{}, "OPENBLAS_THREAD_TIMEOUT=4"},
      {{"HOME=/root", "OMP_WAIT_POLICY=active", "OPENBLAS_NUM_THREADS=2"}, "OPENBLAS_THREAD_TIMEOUT=4"},
      {{"OPENBLAS_THREAD_TIMEOUT=28"}, nullptr},
      {{"HOME=/root", "GOTO_THREAD_TIMEOUT=10"}, nullptr},
      {{"OPENBLAS_THREAD_TIMEOUT="}, nullptr},
      {{"XOPENBLAS_THREAD_TIMEOUT=1", "OPENBLAS_THREAD_TIMEOUTS=1", "GOTO_THREAD_TIMEOUT"}, "OPENBLAS_THREAD_TIMEOUT=4"},
  };
  expect_entries(blas_wait_entry, cases, true);
}

// One thread of the library unless the environment sets its number by
// either of its names (every call takes one thread: the build with threads
// of its own then starts none of its own).
TEST(ThreadWait, OneBlasThreadUnlessTheEnvironmentSetsIt) {
  const std::vector<EntryCase> cases = {
      {{}, "OPENBLAS_NUM_THREADS=1"},
      {{"HOME=/root", "OMP_NUM_THREADS=16", "OPENBLAS_THREAD_TIMEOUT=4"}, "OPENBLAS_NUM_THREADS=1"},
      {{"OPENBLAS_NUM_THREADS=8"}, nullptr},
      {{"HOME=/root", "GOTO_NUM_THREADS=2"}, nullptr},
      {{"XOPENBLAS_NUM_THREADS=1", "OPENBLAS_NUM_THREADSX=1", "GOTO_NUM_THREADS"}, "OPENBLAS_NUM_THREADS=1"},
  };
  expect_entries(blas_threads_entry, cases, true);
}

// The value the runtime shows for name in the last listing of its settings
// on standard error (OMP_DISPLAY_ENV), as "  NAME = 'value'".
std::string runtime_setting(const std::string& err, const std::string& name) {
  const std::string key = "  " + name + " = '";
  const auto at = err.rfind(key);
  if (at == std::string::npos) return "(not shown)";
  const auto start = at + key.size();
  return err.substr(start, err.find('\'', start) - start);
}

TEST(ThreadWait, ARunWaitsPassivelyAndKeepsTheUsersSetting) {
  struct Case {
    const char* wait_policy;
    const char* spin_count;
    const char* shown_policy;
    const char* shown_spin_count;  // null: not checked
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "PASSIVE", "0"},
      {"active", nullptr, "ACTIVE", nullptr},
      {nullptr, "777", "PASSIVE", "777"},
  };
  EnvironmentVariable display("OMP_DISPLAY_ENV", "verbose");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("OMP_WAIT_POLICY ") + (c.wait_policy ? c.wait_policy : "unset") +
                 ", GOMP_SPINCOUNT " + (c.spin_count ? c.spin_count : "unset"));
    EnvironmentVariable policy("OMP_WAIT_POLICY", c.wait_policy);
    EnvironmentVariable spin("GOMP_SPINCOUNT", c.spin_count);
    TempDir dir;
    RunResult r = run_tarsil(dir.path(), {"--batch", "none.par"});
    EXPECT_TRUE(stopped_with(r, "Can not open parameter file"));
    EXPECT_EQ(runtime_setting(r.err, "OMP_WAIT_POLICY"), c.shown_policy) << r.err;
    if (c.shown_spin_count != nullptr) {
      EXPECT_EQ(runtime_setting(r.err, "GOMP_SPINCOUNT"), c.shown_spin_count) << r.err;
    }
  }
}

}  // namespace
}  // namespace tarsil::testing
