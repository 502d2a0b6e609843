// Every state block back to its start, so that several runs of the program
// can follow each other in one test process, and so that every test starts
// from the start values (the test programs' main calls it before each test).
#pragma once

#include "state/aireml_terms.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/data_incore.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/denseadjac.h"
#include "state/derivs.h"
#include "state/densemme.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/haploblup.h"
#include "state/hash_tables.h"
#include "state/hhinverse.h"
#include "state/iinversion.h"
#include "state/itsum.h"
#include "state/legpolynomials.h"
#include "state/letters.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/linesearch.h"
#include "state/linked_list.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/mems.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/pevgibbs.h"
#include "state/phimat.h"
#include "state/plpool.h"
#include "state/ppline.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/randasfix.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/semiparam.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/solutions.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/ssimulation.h"
#include "state/ssplines.h"
#include "state/times.h"
#include "state/usrdefcovs.h"
#include "state/usrfuncs.h"
#include "state/wcwnw.h"
#include "state/weightedanal.h"

namespace tarsil::testing {

// Puts each state block named below back to the value it has when freshly built, so that a run
// started afterwards finds none of what the previous run left in them. Every assignment builds an
// empty temporary of the block's own type and moves or copies it over the global object, which
// stays at the same address. No assignment reads another block, so their order carries no meaning.
// Nothing outside these blocks is touched: files on disk and the environment stay as they are.
// Call it between runs, while no other thread is using the blocks.
inline void reset_all_state() {
  // The braces give each member its default initialiser, or zero or empty where it has none, so
  // the start values live in the block's own definition and are not repeated here. Pointers,
  // references or iterators into a container that a block held before the assignment must not be
  // used after it.
  aireml_terms = AiremlTermsBlock{};
  combinations = CombinationsBlock{};
  covmeans = CovmeansBlock{};
  data_incore = DataIncoreBlock{};
  datafile = DatafileBlock{};
  datavecs = DatavecsBlock{};
  ddvecs = DdvecsBlock{};
  // The names run alphabetically, so a look down this list and the includes above shows whether a
  // block is in both.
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
  // A block added to the program needs its include above and a line in this list; without the line
  // its values carry over from one test to the next, and results then depend on the order of the
  // tests.
  weightedanal = WeightedanalBlock{};
}

}  // namespace tarsil::testing
