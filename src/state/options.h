// State block options: the run switches.
//
// Every switch of the run is a flag of this block; it holds no numbers or
// texts. All flags start false. runoptions::set_defaults assigns the built-in
// value shown in brackets below before any run option is read; flags marked
// [start] are not assigned there and keep false until the parameter-file
// reader (which clears some of them again at its start) or another step
// sets them. Run options, the parameter file, the option fix-ups
// (tweak_options, tweak_more) and set-up steps change the flags afterwards.
#pragma once

namespace tarsil {

struct OptionsBlock {
  // ---- Screen and output
  // [false] more screen output (run option)
  bool verbose = false;
  // [false] a still higher level of screen output was asked for (run option); no step tests it
  bool verbose2 = false;
  // [false] less screen output (run option)
  bool terse = false;
  // [false] detailed screen output with timing (run option)
  bool details = false;
  // [false] the normal end writes nothing to the screen (run option)
  bool silent = false;
  // [false] extra timing lines in the average-information, derivative and sparse-inverse steps (run option)
  bool print_times = false;
  // [false] programmed pauses do not wait for Enter (run option)
  bool batchrun = false;
  // [false] wider layouts of the output files (run option)
  bool wide_output = false;
  // [false] the widest layouts (run option)
  bool wider = false;
  // [false] LaTeX tables are written as well (run option)
  bool texfile = false;
  // [false] no solutions are written after the estimation (run option)
  bool nosolutions = false;
  // [true]  the random-effect solution files begin with a header line (a run option clears it)
  bool rnsol_head = false;
  // [true]  raw means per level are written with the fixed-effect solutions (a run option clears it)
  bool raw_means = false;
  // [false] outlier statistics for residuals (parameter file; the option fix-ups may clear it)
  bool aomres = false;
  // [false] outlier statistics for random effects (parameter file; the option fix-ups may clear it)
  bool aomran = false;
  // [false] standard errors of the solutions by inverting the coefficient matrix (parameter file)
  bool force_solerrs = false;
  // [false] all correlations of the random-regression covariance functions are written (parameter file)
  bool rrcor_all = false;
  // [start] the parameter file has a comment line, shown in the output frames (parameter file)
  bool comment = false;
  // [false] private diagnostic switch: extra trace files of the estimation (AIiterates, EMrounds, Estimates, logL.dat, numbered best points) (run option -qj)
  bool quorl = false;
  // [false] set by a run option; no step tests it
  bool hdf5 = false;
  // [false] set by a run option; no step tests it
  bool recoded = false;

  // ---- Run modes
  // [true]  covariance components are estimated (the run options of the solve-only, BLUP, SNP and Gibbs modes clear it)
  bool estimate = false;
  // [false] write results for the best point found so far only
  bool bestonly = false;
  // [false] carry out the set-up steps only
  bool setup_only = false;
  // [false] a single likelihood evaluation
  bool loglikeonly = false;
  // [false] validation run
  bool validateonly = false;
  // [false] quadratic approximation of the profile likelihood
  bool quapponly = false;
  // [false] matrix-inversion mode
  bool invertonly = false;
  // [false] simulate data
  bool simulonly = false;
  // [start] simulated data are written formatted (parameter file; a run option clears it)
  bool simulform = false;
  // [false] sample covariance matrices from the average-information matrix
  bool aisample_only = false;
  // [start] sampling on the scale of Cholesky factors (run option, parameter file)
  bool samplechols = false;
  // [start] sampling of a single covariance matrix (run option, parameter file)
  bool singlemat = false;
  // [false] write parameter files for subsets of traits
  bool bivarsplits = false;
  // [false] iterative summation of partial covariance matrices
  bool itsumcov = false;
  // [false] pooling of partial estimates
  bool poolcovs = false;
  // [false] pooling by penalised likelihood
  bool penpool = false;
  // [false] MINPAR option of the pooling (POOL block of the parameter file; also set by a run option)
  bool minpar = false;
  // [false] solve the mixed-model equations for given covariances only (BLUP)
  bool bluponly = false;
  // [false] solve the mixed-model equations iteratively only
  bool solvitonly = false;
  // [false] write out the mixed-model equations
  bool writemme = false;
  // [false] treat the mixed-model equations as dense
  bool dense_mme = false;
  // [false] single-step run
  bool s1step = false;
  // [false] single-step run, second form
  bool s2step = false;
  // [false] single-step run, third form
  bool s5step = false;
  // [false] tested by the main program in single-step runs; nothing sets it true
  bool s5blup = false;
  // [false] imputation only
  bool imputeonly = false;
  // [false] set up the H-inverse only
  bool hinvonly = false;
  // [false] SNP-BLUP run
  bool snpblup = false;
  // [false] SNP analysis (run option --tolp)
  bool snipit = false;
  // [false] Gibbs sampling mode; the main program stops, saying it is not carried out
  bool gibbsonly = false;
  // [false] threshold model (parameter file); the main program stops, saying it is not carried out
  bool thrmodel = false;
  // [start] binary threshold model (parameter file)
  bool binary = false;

  // ---- Maximiser
  // [true]  AI-REML is (part of) the maximiser
  bool aireml = false;
  // [true]  EM-type rounds are used
  bool emalgorithm = false;
  // [true]  the EM rounds are parameter-expanded (PX-EM)
  bool pxem = false;
  // [true]  PX-EM rounds are followed by AI-REML
  bool pxai = false;
  // [false] the maximiser is fixed (by a run option or an option fix-up)
  bool pxai_set = false;
  // [false] EM rounds followed by AI-REML were chosen (run option); only the options listing reads it
  bool emai = false;
  // [true]  the option fix-ups may change the maximiser (the option fix-ups)
  bool allow_tweak = false;
  // [false] a derivative-free maximiser was chosen (run option)
  bool derfree_set = false;
  // [false] the program may change the maximiser (set by the run-option collector for a continuation run; read by penalised estimation over tuning factors)
  bool search_may = false;
  // [true]  cleared by run options; no step tests it
  bool switch_ai = false;
  // [true]  an AI-REML iterate is accepted only if log L rises; when false, any valid point is accepted
  bool strict_ai = false;
  // [false] set by a run option; only the options listing reads it
  bool optim_ai = false;
  // [true]  after an AI-REML pass that has not converged, EM rounds from the best point are tried (a run option clears it)
  bool tryem = false;
  // [true]  the first likelihood evaluation is still to come (the evaluator clears it)
  bool firstlogl = false;
  // [true]  after AI-REML iterates and EM rounds, the parameters are reset from the best point on file and the parameter vector is rebuilt (run option; the option fix-ups may clear it)
  bool reconstruct = false;
  // [false] options.reconstruct was set by a run option
  bool reconset = false;
  // [false] alternative scheme for the random-effect part of the average-information matrix (run option; the option fix-ups)
  bool superai = false;
  // [start] the improved likelihood evaluation is in use (set by the evaluator and the AI-REML iterates)
  bool improved = false;
  // [false] continuation run from the best point (run option)
  bool continew = false;
  // [false] the average-information matrix is read from AvInfoParms (run option)
  bool readaipars = false;
  // [false] approximate sampling errors of the estimates are computed (run option)
  bool serrors = false;

  // ---- Parameterisation, factorisation and numerics
  // [false] never estimate the diagonals of Cholesky factors on the log scale (run option)
  bool nologdiags = false;
  // [false] canonical transformation of random-regression covariance matrices (set when the parameters are built)
  bool canrreg = false;
  // [false] approximate trace terms in the PX-EM step (set by the EM step)
  bool approx_px = false;
  // [false] tested when canonical parameters are turned back into covariance matrices; nothing sets it true
  bool override_invalid = false;
  // [false] force Cholesky factors; read where residual covariances are held fixed (run option)
  bool force_chol = false;
  // [false] some covariance components are held fixed (parameter file)
  bool fixvariances = false;
  // [false] a factorisation of the mixed-model matrix that reports an invalid pivot is treated as an error (run option)
  bool mmmposdef = false;
  // [true]  supernodal factorisation of the mixed-model matrix (a run option clears it; a LAPACK failure clears it)
  bool supernode = false;
  // [true]  supernodal scheme for the derivatives (a run option clears it)
  bool supernode2 = false;
  // [false] the rest of the run uses the non-supernodal factorisation after a LAPACK failure
  bool switch2old = false;
  // [false] numbers.fudge_factor is added to the diagonals of the mixed-model equations (run option)
  bool fudge_diags = false;
  // [false] the capacity of the linked-list store of the equations is chosen by the user (run option)
  bool choosezhz = false;
  // [false] larger initial capacity of the linked-list store (run option)
  bool setuplrg = false;
  // [false] the equation ordering is to be redone (set by the ordering step)
  bool redoeqns = false;
  // [true]  the binary set-up files are saved for later runs (the parameter file clears it)
  bool savebins = false;
  // [false] skip the least-squares check of the fixed effects (run option)
  bool skiplsq = false;
  // [false] pairing of correlated random effects in the iterative-solution equations (run option)
  bool ampaired = false;
  // [false] alternative set-up of the iterative solvers (run option)
  bool sweetfa = false;
  // [false] fixed seeds for the random-number generator (run option)
  bool fixseeds = false;
  // [false] allow features marked as unstable and skip several safety switches (run option)
  bool daredevil = false;
  // [false] liabilities of threshold traits are read with the recoded data; nothing sets it true
  bool useliabs = false;

  // ---- Data, pedigree and model
  // [false] use only the first datafile.nr_only data records (run option; the option fix-ups may clear it)
  bool nreconly = false;
  // [false] skipped data records are counted (switched on and off by the first data scan)
  bool countskip = false;
  // [false] the data file is pre-processed (run option)
  bool datpreproc = false;
  // [false] the pedigree file is pre-processed (run option)
  bool pedpreproc = false;
  // [false] reduce the pedigree to the animals linked to the data (run option)
  bool reduce_peds = false;
  // [false] do not reduce the pedigree (run option)
  bool no_reduce_peds = false;
  // [false] no pruning of the pedigree (run option, parameter file)
  bool noprune = false;
  // [false] no check for sire equal to dam (run option)
  bool selfing = false;
  // [false] Meuwissen's algorithm for the relationship inverse (run option, parameter file)
  bool meuwissen = false;
  // [false] Quaas's algorithm for the relationship inverse (run option)
  bool quaasnrm = false;
  // [false] sire model (parameter file)
  bool siremodel = false;
  // [start] sire and maternal-grandsire model (parameter file)
  bool siremgd = false;
  // [start] a pedigree file is used (parameter file)
  bool pedigrees = false;
  // [false] the raw data are held in memory (set by the step that reads them)
  bool raw_incore = false;
  // [false] the recoded data are held in memory (parameter file)
  bool dat_incore = false;
  // [false] the relationship inverse is held in memory (parameter file)
  bool nrm_incore = false;
  // [false] user-supplied relationship inverses are held in memory (parameter file)
  bool gin_incore = false;
  // [start] user-supplied relationship inverses are used (parameter file)
  bool ginfiles = false;
  // [false] the data contain clones (parameter file)
  bool clones = false;
  // [false] MENDEL keyword of the parameter file; read by the set-up of the dense equations
  bool mendel = false;
  // [false] metafounders (parameter file)
  bool metafounder = false;
  // [true]  trait values are centred by subtracting their means (a run option clears it)
  bool ycenter = false;
  // [false] Legendre polynomials are used (set by the model mapping)
  bool legendre = false;
  // [start] B-splines are used (set by the model mapping)
  bool bsplines = false;
  // [false] limits for the random-regression control variables are given (parameter file)
  bool limit_rrc = false;
  // [false] repeated records (parameter file)
  bool repeatedtrue = false;
  // [false] a time variable is carried with the records (parameter file)
  bool carry_tvar = false;
  // [false] weighted analysis (parameter file)
  bool weighted = false;
  // [false] social interaction effects (parameter file)
  bool socialint = false;
  // [false] penalised estimation (parameter file)
  bool penalize = false;
  // [false] random effects treated as pseudo-fixed (parameter file)
  bool pseudofix = false;
  // [false] semi-parametric covariables (parameter file)
  bool semipar = false;
  // [false] a factor-analytic model was identified (set by the model mapping)
  bool fa_model = false;
  // [start] principal components (reduced-rank) covariance matrices are fitted (parameter file)
  bool principal = false;
  // [false] principal is set only because the equations need the factor of
  // a matrix, not asked for by the analysis: a diagonal matrix estimated on
  // the log scale of its variances, or a point taken as it stands with rows
  // at zero (covariances/given_rank.h): the solution files then show the
  // solutions on the scale of the traits
  bool principal_not_asked = false;
  // [false] the run takes its point as it stands with rows at zero through
  // the factors of its matrices (covariances/given_rank.h)
  bool given_factor_form = false;
  // [start] random regression analysis (parameter file)
  bool randreg = false;
  // [start] the model has correlated random effects (parameter file)
  bool sigam = false;
  // [start] all traits have the same model (parameter file)
  bool equal_model = false;
  // [start] nested covariables are fitted (parameter file)
  bool nestedcov = false;
  // [start] starting values are read from a file (parameter file)
  bool startfile = false;
  // [false] run options were read from the parameter file's RUNOP line (set by the run-option collector)
  bool runopar = false;
};

inline OptionsBlock options;

}  // namespace tarsil
