// The main program of every test program. A test that skips has not shown
// what it tests, so a skip counts as a failure: the program exits non-zero,
// and the report names the skipped test as failed. (The printer's own
// skip lines are not shown: CTest would take them for a skipped test and
// report the run as one that did not run, with its exit status 0.)
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

class SkipsFail : public TestEventListener {
 public:
  explicit SkipsFail(TestEventListener* printer) : printer_(printer) {}
  void OnTestProgramStart(const UnitTest& u) override { printer_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override { printer_->OnTestIterationStart(u, i); }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override { printer_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { printer_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const TestSuite& s) override { printer_->OnTestSuiteStart(s); }
  void OnTestStart(const TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestPartResult(const TestPartResult& r) override { printer_->OnTestPartResult(r); }
  void OnTestEnd(const TestInfo& t) override {
    if (t.result()->Skipped())
      std::printf("[  FAILED  ] %s.%s (skipped: a skipped test counts as failed)\n", t.test_suite_name(), t.name());
    else
      printer_->OnTestEnd(t);
    std::fflush(stdout);
  }
  void OnTestSuiteEnd(const TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override { printer_->OnEnvironmentsTearDownStart(u); }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override { printer_->OnEnvironmentsTearDownEnd(u); }
  void OnTestIterationEnd(const UnitTest& u, int i) override {
    if (u.skipped_test_count() == 0) {
      printer_->OnTestIterationEnd(u, i);
      return;
    }
    std::printf("[==========] %d tests ran.\n[  PASSED  ] %d tests.\n", u.test_to_run_count(),
                u.successful_test_count());
    std::printf("[  FAILED  ] %d tests failed or skipped, listed below:\n",
                u.failed_test_count() + u.skipped_test_count());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
      const TestSuite& suite = *u.GetTestSuite(s);
      for (int k = 0; k < suite.total_test_count(); ++k) {
        const TestInfo& t = *suite.GetTestInfo(k);
        if (!t.should_run()) continue;
        if (t.result()->Failed() || t.result()->Skipped())
          std::printf("[  FAILED  ] %s.%s%s\n", t.test_suite_name(), t.name(),
                      t.result()->Skipped() ? " (skipped)" : "");
      }
    }
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const UnitTest& u) override { printer_->OnTestProgramEnd(u); }

 private:
  std::unique_ptr<TestEventListener> printer_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
  TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  if (printer != nullptr) listeners.Append(new SkipsFail(printer));
  const int status = RUN_ALL_TESTS();
  return UnitTest::GetInstance()->skipped_test_count() > 0 ? 1 : status;
}
