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
};
std::vector<RandomLine> read_random_solutions(const std::string& text);

// Residuals.dat.
struct ResidualLine {
  Printed residual, fitted, observation;
};
std::vector<ResidualLine> read_residuals(const std::string& text);

}  // namespace tarsil::testing::reference
