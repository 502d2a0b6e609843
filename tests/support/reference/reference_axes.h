// The axes of the sweep: the number and layout of traits, the random
// regression, the permanent environment, the genetic groups, the unit of
// the records and the road of the estimation. Every pair of values of two
// axes is built in a case of the covering array, refused by the program
// (with the text of its refusal, which the sweep checks), an alternative
// of one choice (a random regression of one trait has no second trait), or
// listed as not yet generated, with the reason.
#pragma once

#include <string>
#include <vector>

#include "reference/reference_cases.h"

namespace tarsil::testing::reference {

enum class Axis { traits, regression, permanent, groups, unit, route, count };
constexpr int axis_count = static_cast<int>(Axis::count);

const char* axis_name(int axis);
// The values of an axis, as the names of the cases write them.
const std::vector<std::string>& axis_values(int axis);

// One value of each axis, indices into axis_values.
using AxisRow = std::vector<int>;

enum class PairKind { built, alternative, refused, not_generated };
struct PairStatus {
  PairKind kind = PairKind::built;
  // refused: a text of the program's refusal; otherwise why.
  std::string text;
};
// What becomes of value va of axis a beside value vb of axis b.
PairStatus axis_pair(int a, int va, int b, int vb);

// Whether a row can be built as one case: every pair built, and the
// combinations of three axes the program refuses left out.
bool row_buildable(const AxisRow& row);

// The covering array: rows, each buildable, that hold every built pair;
// greedy and fixed (the same rows on every run).
std::vector<AxisRow> covering_rows();
// A row and the axis value of each of its refused pairs, in a case that
// the program refuses: one row for each refused pair, and one for each set
// of three values refused together (row_buildable).
struct RefusedRow {
  AxisRow row;
  std::string message;
};
std::vector<RefusedRow> refused_rows();

// The name of a row ("t2_none_IDE_fixed_u37_EM"), its features, the unit
// of its records and its run options.
std::string row_name(const AxisRow& row);
std::vector<Feature> row_features(const AxisRow& row);
double row_unit(const AxisRow& row);
const char* row_options(const AxisRow& row);
// Lines for SPECIAL of a row (the penalty of a penalised road: COVARIANCE
// on the first random effect's matrix towards the phenotypic matrix, over
// the tuning factors 0 and the row's factor), and that factor (0 on the
// other roads).
std::vector<std::string> row_special(const AxisRow& row);
double row_tuning_factor(const AxisRow& row);

// The counts of the pairs of axis values, and those not yet generated.
struct PairCounts {
  int built = 0, refused = 0, alternative = 0;
  std::vector<std::string> not_generated;
};
PairCounts pair_counts();

}  // namespace tarsil::testing::reference
