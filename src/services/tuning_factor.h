// The tuning factor of a penalised estimation as the result files give it
// (BestPoint, PenCanEigvalues.dat, PenEstimates.dat, ValidateLogLike.dat,
// the best point of a factor in its own file): its text in a fixed field,
// and whether a factor read back is the factor of a run.
#pragma once

#include <string>
#include <string_view>

namespace tarsil {

// Two factors are one within this relative distance; 0 is only 0.
inline constexpr double tuning_factor_match = 1e-6;

// The factor in the field fw.d of a file's layout (BestPoint's f10.3, for
// one) where that text reads back as the factor; else (a factor that the
// decimals do not hold, as 1e-4 in f10.3) its 10 significant digits,
// right-justified in w columns and with a blank before. Files of factors
// that the decimals hold are written as they always were.
std::string tuning_factor_field(double factor, int width, int decimals);

// The same without its leading blanks, for messages and file names.
std::string tuning_factor_text(double factor, int width, int decimals);

// Whether the factors are one: within a relative tuning_factor_match, 0
// only equal to 0.
bool same_tuning_factor(double stored, double own);

// Whether the factor written as text in a field of 3 decimals (BestPoint,
// PenCanEigvalues.dat) is the run's factor own. Earlier versions wrote
// every factor with 3 decimals, rounded: a text of 3 decimals stands for
// the factors within 0.0005 (relative for factors above 1), as it always
// did, but 0 stands for 0 only; a text of more digits is compared as
// same_tuning_factor does.
bool same_tuning_factor_as_written(std::string_view text, double own);

}  // namespace tarsil
