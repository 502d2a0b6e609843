// Reading back the element lines of the average-information files.
#include "estimation/maximisers/read_avinfo.h"

#include <cmath>
#include <string>

#include "base/text.h"

namespace tarsil::avinfo {

namespace {
// Inclusive limit on the magnitude of an element. The refusal message in read_elements spells it
// out as text, so the two must change together.
constexpr double max_element = 1e100;
}  // namespace

// Elements go to put as they are read, so a refusal midway leaves the earlier ones already
// delivered.
void read_elements(base::FreeReader& in, std::int32_t n,
                   const std::function<void(std::int32_t, std::int32_t, double)>& put, const Refusal& refuse) {
  const std::string name = "\"" + in.name() + "\"";
  // For n = 3 the order is 1 1, 1 2, 1 3, 2 2, 2 3, 3 3; n = 0 reads nothing.
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = i; j <= n; ++j) {
      const std::int64_t before = in.line_number();
      if (!in.next_record())
        refuse(name + " ends after line " + std::to_string(before) + ", before element " + std::to_string(i) + " " +
               std::to_string(j) + " of " + std::to_string(n) + ": give every element of the upper triangle");
      const std::string line = "line " + std::to_string(in.line_number()) + " of " + name;
      // Checked first, so that items 1 to 3 exist when they are read below.
      if (in.item_count() != 3)
        refuse(line + " holds " + std::to_string(in.item_count()) +
               " values: give the row, the column and the element, 3 values");
      // Exact order also rules out duplicates and gaps: with n = 2, "2 1" after "1 2" is refused
      // because 2 2 is due.
      if (in.item_int32(1) != i || in.item_int32(2) != j)
        refuse(line + " holds element " + std::to_string(in.item_int32(1)) + " " + std::to_string(in.item_int32(2)) +
               ", expected " + std::to_string(i) + " " + std::to_string(j) +
               ": give the upper triangle row by row");
      // The negated comparison below also refuses a NaN, which v > max_element would let through.
      const double v = in.item_real(3);
      // Far beyond any element of an information matrix; the squares of
      // the eigen decomposition and the inversion stay finite below it.
      if (!(std::fabs(v) <= max_element))
        refuse(line + " holds the element " + std::string(in.item_text(3)) +
               ", beyond -1e100..1e100: give the matrix the estimation wrote");
      put(i, j, v);
    }
}

// Call it after read_elements with the same n, since it goes on from the reader's current
// position.
void refuse_after_last(base::FreeReader& in, std::int32_t n, const std::string& what, const Refusal& refuse) {
  if (!in.next_record()) return;
  refuse("line " + std::to_string(in.line_number()) + " of \"" + in.name() + "\" holds \"" +
         std::string(base::trim(in.line())) + "\" after the last element " + std::to_string(n) + " " +
         std::to_string(n) + " of the model's " + std::to_string(n) + " " + what + ": remove it");
}

}  // namespace tarsil::avinfo
