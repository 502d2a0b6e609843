// The main program of every test program. A test that skips has not shown
// what it tests, so a skip counts as a failure: the program exits non-zero,
// and the report names the skipped test as failed. (The printer's own
// skip lines are not shown: CTest would take them for a skipped test and
// report the run as one that did not run, with its exit status 0.)
//
// Every test starts as the first test of a program would, whatever ran
// before it (alone, in any order, with --gtest_shuffle or --gtest_repeat):
// in a fresh empty working directory of its own, with no staged result
// file, no open log or pedigree file, every state block at its start
// values, the thread count (the BLAS held to one thread a call, as in the
// program, so that the dense computations of a test give the same bytes
// whatever the environment's threads), the chunk size of the passes by a team and the
// progress interval of the start, no copy of a data file held and no
// pedigree records handed over, a progress clock that stands still (no
// progress line hangs on how long a step takes), the test seams of the
// routines unset, and the sizes that tests lower (the subjects of a chunk
// of the recoding, the pedigree size of the relationship inverse's team,
// the rule for the adjoints kept) at their start values. The work array of
// the factorisation and the sweep, the adjoints kept and the teams chosen
// by their time live in the state blocks and start afresh with them. After the test the directory
// it started in is removed and the program returns to its own.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/team_chunks.h"
#include "base/whole_files.h"
#include "equations/recoding/recodedata.h"
#include "estimation/derivatives/derivatives.h"
#include "relationships/nrminverse_internal.h"
#include "units/data_scale.h"
#include "estimation/em/em_algorithm.h"
#include "estimation/maximisers/ai_reml.h"
#include "estimation/maximisers/line_search.h"
#include "estimation/maximisers/maximisers.h"
#include "estimation/maximisers/derivative_free/powell.h"
#include "estimation/maximisers/print_iterate.h"
#include "input/data/datfile.h"
#include "input/pedigree/pedfile.h"
#include "modes/snp/snp_blup.h"
#include "progress_lines.h"
#include "reset_state.h"
#include "run_tarsil.h"
#include "services/progress.h"
#include "services/threads.h"
#include "services/trzroutines.h"

// Every state block back to its start (declared in reset_state.h).
namespace tarsil::testing {

void reset_all_state() {
  aireml_terms = AiremlTermsBlock{};
  bestpoint_reads = BestpointReadsBlock{};
  combinations = CombinationsBlock{};
  data_order = DataOrderBlock{};
  covmeans = CovmeansBlock{};
  data_incore = DataIncoreBlock{};
  datafile = DatafileBlock{};
  datavecs = DatavecsBlock{};
  ddvecs = DdvecsBlock{};
  denseadjac = DenseadjacBlock{};
  densemme = DensemmeBlock{};
  derivs = DerivsBlock{};
  eigendec = EigendecBlock{};
  errorlines = ErrorlinesBlock{};
  estimates = EstimatesBlock{};
  filenames = FilenamesBlock{};
  fixparameters = FixparametersBlock{};
  geneticgroups = GeneticgroupsBlock{};
  geninverse = GeninverseBlock{};
  ggibbs = GgibbsBlock{};
  haploblup = HaploblupBlock{};
  hash_tables = HashTablesBlock{};
  hhinverse = HhinverseBlock{};
  iinversion = IinversionBlock{};
  itsum = ItsumBlock{};
  legpolynomials = LegpolynomialsBlock{};
  letters = LettersBlock{};
  levels = LevelsBlock{};
  likelihoods = LikelihoodsBlock{};
  linesearch = LinesearchBlock{};
  linked_list = LinkedListBlock{};
  maximise = MaximiseBlock{};
  means = MeansBlock{};
  mems = MemsBlock{};
  mmequations = MmequationsBlock{};
  model = ModelBlock{};
  mudmap = MudmapBlock{};
  nnrminverse = NnrminverseBlock{};
  numbers = NumbersBlock{};
  options = OptionsBlock{};
  orders = OrdersBlock{};
  parameters = ParametersBlock{};
  pedigreelist = PedigreelistBlock{};
  penalties = PenaltiesBlock{};
  penpac = PenpacBlock{};
  pevgibbs = PevgibbsBlock{};
  phimat = PhimatBlock{};
  power_bases = PowerBasesBlock{};
  plpool = PlpoolBlock{};
  ppline = PplineBlock{};
  px_lnklst = PxLnklstBlock{};
  pxempc = PxempcBlock{};
  randasfix = RandasfixBlock{};
  randomvars = RandomvarsBlock{};
  residualvars = ResidualvarsBlock{};
  semiparam = SemiparamBlock{};
  singlestep = SinglestepBlock{};
  snp_analyses = SnpAnalysesBlock{};
  socialeffects = SocialeffectsBlock{};
  solutions = SolutionsBlock{};
  solveits = SolveitsBlock{};
  sparse = SparseBlock{};
  ssimulation = SsimulationBlock{};
  ssplines = SsplinesBlock{};
  times = TimesBlock{};
  usrdefcovs = UsrdefcovsBlock{};
  usrfuncs = UsrfuncsBlock{};
  wcwnw = WcwnwBlock{};
  weightedanal = WeightedanalBlock{};
}

}  // namespace tarsil::testing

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

// The fresh start of every test (see the head of the file).
class FreshStart : public ::testing::EmptyTestEventListener {
 public:
  FreshStart()
      : home_(std::filesystem::current_path()),
        threads_(omp_get_max_threads()),
        chunk_size_(tarsil::base::parallel_chunk_size()),
        interval_(tarsil::progress_interval()),
        chunk_subjects_(tarsil::recoded_chunk_subjects),
        inverse_team_min_(tarsil::nrm_inverse_internal::tirbo_team_min) {}

  void OnTestStart(const TestInfo&) override {
    leave();
    dir_ = std::make_unique<tarsil::testing::TempDir>();
    std::filesystem::current_path(dir_->path());
    tarsil::testing::reset_all_state();
    tarsil::em_algorithm_internal::new_matrix_hook = nullptr;
    tarsil::ai_reml_internal::derivative_steps = nullptr;
    tarsil::line_search_internal::evaluator = nullptr;
    tarsil::powell_internal::evaluation_hook = nullptr;
    tarsil::simplex_internal::evaluation_hook = nullptr;
    tarsil::print_iterate_internal::observer = nullptr;
    tarsil::snpblup_internal::road_for_tests = tarsil::snpblup_internal::Road::chosen;
    omp_set_num_threads(threads_);
    tarsil::hold_blas_to_one_thread();
    tarsil::base::set_parallel_chunk_size(chunk_size_);
    tarsil::recoded_chunk_subjects = chunk_subjects_;
    tarsil::nrm_inverse_internal::tirbo_team_min = inverse_team_min_;
    tarsil::release_datfile_text();
    tarsil::pedfile::forget_handed_over();
    tarsil::set_progress_interval(interval_);
    tarsil::set_progress_clock(&tarsil::testing::TestClock::still);
  }
  void OnTestEnd(const TestInfo&) override { leave(); }

 private:
  // Whatever the last test left open or staged goes, and the program
  // returns to its own directory.
  void leave() {
    tarsil::set_progress_clock(nullptr);
    tarsil::base::discard_staged();
    tarsil::close_trzlog();
    tarsil::close_pedfile(1);
    std::error_code ec;
    std::filesystem::current_path(home_, ec);
    dir_.reset();
  }

  std::filesystem::path home_;
  int threads_;
  std::int64_t chunk_size_;
  double interval_;
  std::int32_t chunk_subjects_, inverse_team_min_;
  std::unique_ptr<tarsil::testing::TempDir> dir_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
  TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  if (printer != nullptr) listeners.Append(new SkipsFail(printer));
  listeners.Append(new FreshStart);
  const int status = RUN_ALL_TESTS();
  return UnitTest::GetInstance()->skipped_test_count() > 0 ? 1 : status;
}
