// The run switches: flags set by the run options, the parameter file and
// the option fix-ups, and tested by every step.
//
// Every flag starts false; the run-option collection assigns the built-in
// values before any option is read.
#pragma once

namespace tarsil {

struct OptionsBlock {
  // Screen and output
  bool verbose = false;
  bool terse = false;
  bool details = false;
  bool silent = false;
  bool batchrun = false;
  bool wide_output = false;
  bool wider = false;
  bool comment = false;
  // Run modes
  bool estimate = false;
  bool bestonly = false;
  bool setup_only = false;
  bool validateonly = false;
  bool quapponly = false;
  bool invertonly = false;
  bool simulonly = false;
  bool aisample_only = false;
  bool bivarsplits = false;
  bool itsumcov = false;
  bool poolcovs = false;
  bool penpool = false;
  bool minpar = false;
  bool bluponly = false;
  bool solvitonly = false;
  bool dense_mme = false;
  bool s1step = false;
  bool snipit = false;
  bool gibbsonly = false;
  bool thrmodel = false;
  // Maximiser
  bool emalgorithm = false;
  bool pxem = false;
  // Factorisation
  bool supernode = false;
  bool switch2old = false;
  // Data, pedigree and model
  bool siremodel = false;
  bool pedigrees = false;
  bool raw_incore = false;
  bool ginfiles = false;
  bool penalize = false;
  bool principal = false;
  // Set or tested by the parameter-file reader.
  bool nestedcov = false;
  bool equal_model = false;
  bool randreg = false;
  bool sigam = false;
  bool startfile = false;
  bool siremgd = false;
  bool limit_rrc = false;
  bool semipar = false;
  bool pseudofix = false;
  bool fixvariances = false;
  bool dat_incore = false;
  bool nrm_incore = false;
  bool gin_incore = false;
  bool quorl = false;
  bool hinvonly = false;
  bool writemme = false;
  bool socialint = false;
  bool nologdiags = false;
  bool repeatedtrue = false;
  bool clones = false;
  bool rrcor_all = false;
  bool carry_tvar = false;
  bool snpblup = false;
  bool daredevil = false;
  bool s5step = false;
  bool singlemat = false;
  bool samplechols = false;
  bool simulform = false;
  bool savebins = true;
  bool force_solerrs = false;
  bool aomres = false;
  bool aomran = false;
  bool mendel = false;
  bool metafounder = false;
  bool meuwissen = false;
  bool noprune = false;
  bool binary = false;
  bool weighted = false;
};

inline OptionsBlock options;

}  // namespace tarsil
