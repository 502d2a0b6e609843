// Names of the input, output and scratch files of a run.
//
// Each name is a text of at most 30 characters, kept without trailing
// blanks.
#pragma once

#include <string>

namespace tarsil {

struct FilenamesBlock {
  static constexpr std::size_t name_length = 30;
  std::string errlogfile = "TARSIL.log";  // the log, always appended
  std::string parfile = "tarsil.par";     // the parameter file
  std::string datfile;                    // the data file, as the parameter file names it
  std::string datfile_place;              // where: "line 1 of \"x.par\"" (empty when not read from a file)
  std::string pedfile;                    // the pedigree file, as the parameter file names it
  std::string pedfile_place;              // where: "line 1 of \"x.par\"" (empty when not read from a file)
  std::string runopfile = "RunOptions";   // run options, one per line (optional)
  std::string curoptfile = "CurrentOptions";     // listing of the current option settings
  std::string imputefile = "M1A11M1imputed.BIN";  // results of the imputation mode
  std::string invinfile;                  // matrix file of the matrix-inversion mode
  // Further names the parameter file gives or that it reads by default.
  std::string hmmarkerfile = "MarkerCounts.dat";  // marker counts (MRK line)
  std::string stvalfile;                          // starting values (STA line)
  std::string me_varfile = "MEVariances";         // classes of ME variances (RR residual IND)
  std::string part_sinfile;                       // all partial estimates of a pooling run (POOL SINGLE)
  std::string recdatfil1 = "recoded1.bin";  // recoded subject records
  std::string recdatfil2 = "recoded2.bin";  // equation lists of the recoding
  std::string recdatfil3 = "recoded3.bin";  // equation lists after the ordering
  std::string recdatfil4 = "recoded4.bin";  // full-rank recoding
  std::string repeatcounts = "RepeatedRecordCounts";  // records per individual, repeated records
  std::string gammafile = "MFGamma.dat";          // gamma matrix of metafounders
  std::string mzhzfile = "MaxNonZeros";           // element count of the last iterative solution
  std::string newpedfile = "ReducedPedFile.dat";  // pedigree reduced to the animals of the data
  std::string sumpedfile = "SumPedigree.out";     // summary of the pedigree
  std::string nrmfile = "nrminverse.bin";         // stored relationship inverses (named per matrix)
  std::string inbrdfile = "inbreed.bin";          // inbreeding coefficients
  std::string prupedfile = "PrunedPedFile0.dat";  // pruned pedigrees (named per matrix)
  std::string ptunefile = "PenTuneFactors";       // tuning factors of penalised estimation
  std::string summodfile = "SumModel.out";        // summary of the model and the data
  std::string covlstfile = "ListofCovs";          // covariance components to be estimated
  std::string bestfile = "BestPoint";             // the best point reached (30 characters)
  std::string aiparsfile = "AvInfoParms";         // average information, parameter scale
  std::string aicovsfile = "AvInfoCovs";          // average information, covariance scale
  std::string rrvarsfile = "RanRegVariances.dat";    // random regression: variances along the control variable
  std::string rrratiosfile = "RanRegVarRatios.dat";  // ... their ratios to the phenotypic variance
  std::string rrcorrelfile = "RanRegCorrels.dat";    // ... correlations between levels
  std::string rrcorallfile = "RanRegCorrAll.dat";    // ... covariances between all levels
  std::string loglikefile = "LogLikeOnly";        // the point of a single log-likelihood evaluation
  std::string partbestfile = "PoolBestPoint";     // the best point of a pooled estimation
  std::string partestfile = "PoolEstimates.out";  // the results of a pooling run
  std::string adjacfile = "adjacency.bin";        // stored pattern of the equations
  std::string ordersfile = "eqnsorder.bin";       // the cheapest equation order found
  std::string symfacfile = "symbfact.bin";        // symbolic factor of the last ordering
  std::string h22addfile = "H22grm.bin";          // single-step additions of the genotyped animals
  std::string qtlfrqfile = "QTLAllels.dat";       // SNP allele counts, one digit per subject
  std::string qtlfrqfile2 = "QTLAllelsR.dat";     // SNP allele counts, reals
  std::string qtlsolnfile = "QTLSolutions.dat";   // SNP estimates
  std::string qtlcovsfile = "QTLCovariances.dat"; // inverses of the SNP blocks
  std::string fixsolfile = "FixSolutions.out";    // solutions of the fixed effects and covariables
  std::string residsfile = "Residuals.dat";       // residual, fitted value and observation per record
  std::string estfile = "SumEstimates.out";       // the estimates summary
  std::string best2file = "BestSoFar.out";        // the estimates summary of the best point only
  std::string quapproxfile = "LogL4Quapprox.dat";  // scanned parameter and log L, one record per run
  std::string rnseedfile = "RandomSeeds";          // seeds of the random-number generator
  std::string sumsampfile = "SumSampleAI.out";      // summary of the sampling run
  std::string recdatfil5 = "recoded5.bin";          // effect codes of the simulation run
  std::string subsetfile = "SubSetsList";           // estimates files of subset analyses, one per line
  std::string pdmatrixfile = "PDMatrix.dat";        // pooled matrices of the iterative summation
  std::string pdbestfile = "PDBestPoint";           // the same, in the layout of a best point
  std::string coeffmatfile = "MMECoeffMatrix.dat";  // non-zero elements of the coefficient matrix
  std::string eqnosfile = "MMEEqNos+Solns.dat";     // equations with their effects, right-hand sides, solutions
};

inline FilenamesBlock filenames;

}  // namespace tarsil
