/*
 * Turns a factor into text that reads back as the same factor, and decides whether a factor read
 * from a file is the run's own; the writer checks its output with same_tuning_factor, on which the
 * comparison of file text also rests.
 */
#include "services/tuning_factor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/format.h"
#include "base/freereader.h"
#include "base/text.h"

namespace tarsil {

namespace {

// Whether a number's text has exactly 3 decimals and no exponent.
bool three_decimals(std::string_view text) {
  text = base::trim(text);
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos || text.size() - point - 1 != 3) return false;
  for (std::size_t k = point + 1; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  return true;
}

}  // namespace

std::string tuning_factor_field(double factor, int width, int decimals) {
  const std::string layout = "(f" + std::to_string(width) + "." + std::to_string(decimals) + ")";
  std::string text = base::format_of(layout)(factor);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Stars mark a value too wide for the field. With 1e-4 in f10.3 the text is 0.000, which reads
  // back as 0 and matches no nonzero factor, so the digits below are used.
  if (text.find('*') == std::string::npos)
    if (const std::optional<double> back = base::to_real(base::trim(text)); back && same_tuning_factor(*back, factor))
      return text;
  char digits[40];
  std::snprintf(digits, sizeof digits, "%.10g", factor);
  const std::string exact(digits);
  const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
  // Digits that fill the width or exceed it still get one blank, so the field can come out wider
  // than asked.
  return exact.size() + 1 > w ? " " + exact : std::string(w - exact.size(), ' ') + exact;
}

std::string tuning_factor_text(double factor, int width, int decimals) {
  return std::string(base::trim(tuning_factor_field(factor, width, decimals)));
}

bool same_tuning_factor(double stored, double own) {
  if (stored == 0.0 || own == 0.0) return stored == own;
  return std::fabs(stored - own) <= tuning_factor_match * std::max(std::fabs(stored), std::fabs(own));
}

bool same_tuning_factor_as_written(std::string_view text, double own) {
  text = base::trim(text);
  const std::optional<double> stored = base::to_real(text);
  if (!stored) return false;
  if (*stored == 0.0 || own == 0.0) return *stored == own;
  // The band is absolute up to 1 and grows beyond: 0.0005 for own 0.5, 0.01 for own 20.
  if (three_decimals(text)) return std::fabs(*stored - own) <= 5e-4 * std::max(1.0, std::fabs(own));
  return same_tuning_factor(*stored, own);
}

}  // namespace tarsil
