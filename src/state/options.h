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
  // Relationship inverses and inbreeding
  bool hinvonly = false;     // --hinv: go on after the metafounder inverse
  bool meuwissen = false;    // inbreeding by Meuwissen and Luo
  bool metafounder = false;  // the pedigree is rooted in metafounders
  // Sparse structure of the equations
  bool fa_model = false;   // factor-analytic model
  bool s5step = false;     // --s5step
  bool setuplrg = false;   // --setup with the suffix "lrg"
  bool choosezhz = false;  // --choozhz: the user chooses the capacity
  bool redoeqns = false;   // the equation ordering is redone within the run
};

inline OptionsBlock options;

}  // namespace tarsil
