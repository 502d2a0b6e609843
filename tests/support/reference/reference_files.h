// The program's input files written from a reference description, and
// its result files read back and mapped to the description's effects and
// levels, with the tolerance each printed number allows.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reference/reference_model.h"

namespace tarsil::testing::reference {

// Writes the parameter file m.par, the data file d.dat, the pedigree file
// p.ped and the files of a user inverse into dir; extra_special lines are
// added to the SPECIAL block.
void write_case(const Description& d, const std::filesystem::path& dir,
                const std::vector<std::string>& extra_special = {});
// The text of each file, as write_case writes them.
std::string parameter_file(const Description& d, const std::vector<std::string>& extra_special = {});
std::string data_file(const Description& d);
std::string pedigree_file(const Description& d);
// The name of the VAR line of matrix m of d.matrices ("animal",
// "animal+mother"), and the file of an effect's solutions.
std::string matrix_name(const Description& d, int m);
std::string effect_name(const Description& d, int term);

// A number as printed: its value and half a unit of its last digit.
struct Printed {
  double value = 0, half_unit = 0;
  bool ok = false;
  // A field of asterisks: the number does not fit the field, whose values
  // lie below this in magnitude.
  double beyond = 0;
};
Printed printed(const std::string& word);
// Whether a printed number agrees with a value: within 1e-6 of it
// (relative) plus half a unit of the last printed digit.
bool agrees(const Printed& p, double value, double relative = 1e-6);

// BestPoint: log L and the matrices, residual classes first.
struct BestPoint {
  Printed logl;
  std::vector<std::vector<double>> matrices;  // upper triangles by rows
  bool ok = false;
};
BestPoint read_best_point(const std::string& text);

// FixSolutions.out: a line of a fixed level, or of a covariable's
// coefficient (effect = its term, code = the coefficient's number, nest =
// the level of the nesting effect).
struct FixedLine {
  int trait = 0;
  std::string effect, code, nest;  // nest: the level number of the nesting effect, as the file gives it
  std::string level;               // the level number of a fixed level
  Printed solution, se;
  bool has_se = false, zero = false;
};
std::vector<FixedLine> read_fixed_solutions(const std::string& text);

// RnSoln_<effect>.dat.
struct RandomLine {
  long code = 0;
  int row = 0;
  Printed solution, se, accuracy, inbreeding;
  bool has_se = false, has_inbreeding = false, fixed_level = false;
  bool zeroed = false;  // marked ** (a genetic group that the fixed effects absorb, set to zero)
};
std::vector<RandomLine> read_random_solutions(const std::string& text);

// RRCovars_<effect>.dat: per level its code, its number and the upper
// triangle by rows of the prediction error covariances of its q rows,
// the values running on over as many lines as they take.
struct LevelCovariances {
  long code = 0;
  std::vector<Printed> upper;
};
std::vector<LevelCovariances> read_level_covariances(const std::string& text, int q);

// Residuals.dat.
struct ResidualLine {
  Printed residual, fitted, observation;
};
std::vector<ResidualLine> read_residuals(const std::string& text);

// SumEstimates.out.
// A line of the table of parameters: its number, name ("CHOL A 1 2",
// "COVS Z 1 1 1"), estimate and approximate sampling error.
struct ParameterLine {
  int number = 0;
  std::string name;
  Printed estimate, se;
  bool constant = false;
  // An element of a column of a factor held at zero (a matrix estimated at
  // lower rank): "at zero" after its sampling error.
  bool at_zero = false;
};
// A line under "Covariances & correlations with approximate sampling
// errors": the component's number, its matrix (the letter: Z the residual,
// A, B, ... the random effects, T the phenotypic matrix), row, column and
// step of the residual (0 where the name has none), estimate and sampling
// error, and the ratio or correlation with its sampling error ("failed"
// where the file gives that word).
struct ComponentLine {
  int number = 0;
  char matrix = 0;
  int row = 0, col = 0, step = 0;
  Printed estimate, se;
  std::string label;
  Printed ratio, ratio_se;
  bool ratio_failed = false;
};
// One block of the summary: the residual (effect 0), random effect k (its
// number and name) or the phenotypic matrix (effect -1). Rows of the lower
// triangle (or of the variances of a diagonal matrix, or of each class of
// a random-regression residual), eigenvalues with their shares and trace,
// eigenvectors by rows, the correlations with the ratios on the diagonal
// (by rows of the lower triangle) or the ratios of a diagonal matrix.
struct MatrixBlock {
  int effect = 0;
  std::string name;
  bool diagonal = false, held = false;
  std::vector<std::vector<std::vector<Printed>>> classes;  // the matrix, by class (one for all but a random-regression residual)
  std::vector<Printed> eigenvalues, shares;
  Printed trace;
  bool has_trace = false;
  std::vector<std::vector<Printed>> eigenvectors, correlations;
  std::vector<Printed> ratios;
  std::vector<ComponentLine> components;
};
struct Estimates {
  bool ok = false, unconverged = false;
  Printed logl, aic, aicc, bic, penalty_factor;
  std::vector<int> records;  // the total, then those of each trait
  int parameters = 0, not_estimated = 0, held_at_zero = 0;
  std::vector<Printed> ai_eigenvalues;
  std::vector<ParameterLine> table;
  std::vector<std::string> inseparable;  // the parameters named as not told apart
  std::string log_matrices;              // the letters of the matrices that take logarithms
  std::vector<Printed> ss_residuals;
  // The variances held at the limit for small pivots: the residual
  // ("residual") or the random effect's name, and the pivot's number.
  std::vector<std::pair<std::string, int>> held_pivots;
  // A matrix estimated at lower rank ("*** Covariance matrix of "name"
  // estimated at rank r of its order q: the pivots of rows 3 and 4 at
  // zero"): the point stores its rows at zero at a pivot of 1e-8 of their
  // trait's variance, and stands for the matrix at that rank.
  bool rows_at_zero = false;
  // Those matrices by name ("residual" for the residual), with their rows
  // at zero (1 for the first row of the matrix).
  std::vector<std::pair<std::string, std::vector<int>>> zero_rows;
  std::vector<MatrixBlock> blocks;
};
Estimates read_estimates(const std::string& text);

// AvInfoCovs, AvInfoParms: log L, the title (a line that begins with #),
// and the elements i j value of the upper triangle.
struct InfoMatrix {
  bool ok = false, titled = false;
  double logl = 0;
  int order = 0;
  std::map<std::pair<int, int>, double> at;
};
InfoMatrix read_info_matrix(const std::string& text);

// ListofCovs: the name of each covariance component by its number.
std::map<int, std::string> read_list_of_covs(const std::string& text);

// RanRegVariances.dat and RanRegVarRatios.dat: per trait, the columns'
// heads and per level its number, its value and each column's value with
// its sampling error ("fail": failed).
struct RrRow {
  int level = 0;
  Printed value;
  std::vector<Printed> x, se;
  std::vector<bool> failed;
  bool with_se = false;
};
struct RrTable {
  int trait = 1;
  std::vector<std::string> heads;
  std::vector<RrRow> rows;
};
std::vector<RrTable> read_rr_table(const std::string& text);
// RanRegCorrels.dat: per trait, a block for each selected level (its
// number), the rows of every level, the columns of the random effects and
// the phenotype.
struct RrCorrelations {
  int trait = 1, level = 0;
  bool with_se = false;
  std::vector<RrRow> rows;
};
std::vector<RrCorrelations> read_rr_correlations(const std::string& text);

// SumPedigree.out: the lines "label = values" in their order, the label
// with its blanks trimmed; the lines of each pedigree effect follow its
// "Random effect no." line.
struct PedigreeFigure {
  std::string label;
  std::vector<Printed> values;
  std::string rest;  // the text after the last value
};
std::vector<PedigreeFigure> read_pedigree_summary(const std::string& text);

}  // namespace tarsil::testing::reference
