// State block options: run switches.
// (Interim: the run-options branch owns this block; only the fields the
// parameter-file reader sets or tests, with their start-up defaults.)
#pragma once

namespace tarsil {

struct options_block {
  bool verbose = false, details = false, batchrun = false;
  bool comment = false, pedigrees = false, ginfiles = false, nestedcov = false;
  bool equal_model = false, principal = false, randreg = false, sigam = false;
  bool startfile = false, siremodel = false, siremgd = false, limit_rrc = false;
  bool semipar = false, pseudofix = false, fixvariances = false;
  bool dat_incore = false, raw_incore = false, nrm_incore = false, gin_incore = false;
  bool poolcovs = false, quorl = false, snipit = false, solvitonly = false;
  bool quapponly = false, hinvonly = false, minpar = false, writemme = false;
  bool bluponly = false, simulonly = false, socialint = false, nologdiags = false;
  bool repeatedtrue = false, clones = false, rrcor_all = false, carry_tvar = false;
  bool snpblup = false, daredevil = false, s5step = false;
  bool singlemat = false, samplechols = false, simulform = false, savebins = true;
  bool force_solerrs = false, aomres = false, aomran = false, mendel = false;
  bool metafounder = false, meuwissen = false, noprune = false;
  bool thrmodel = false, binary = false, weighted = false, penalize = false;
};
inline options_block options;

}  // namespace tarsil
