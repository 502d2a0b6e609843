// The numbering of the free parameters of an iterate: places among the free
// ones in the order of the parameters, the parameter at each place, and the
// numbering again after more parameters are held.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "estimation/step_rules/free_parameters.h"

namespace tarsil::testing {
namespace {

base::Vec<bool> held_of(const std::vector<bool>& marks) {
  base::Vec<bool> held(1, static_cast<base::index_t>(marks.size()), "held");
  for (std::size_t i = 0; i < marks.size(); ++i) held(static_cast<base::index_t>(i + 1)) = marks[i];
  return held;
}

// Every place and parameter of free against the free parameters expected
// (in order).
void expect_numbering(const FreeParameters& free, const std::vector<std::int32_t>& want, const std::string& what) {
  const auto n = static_cast<std::int32_t>(free.held.size());
  ASSERT_EQ(free.place.size(), n) << what;
  ASSERT_EQ(free.parameter_at.size(), n) << what;
  EXPECT_EQ(free.nfree, static_cast<std::int32_t>(want.size())) << what;
  std::int32_t k = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const bool is_free = k < static_cast<std::int32_t>(want.size()) && want[static_cast<std::size_t>(k)] == i;
    EXPECT_EQ(free.held(i), !is_free) << what << ": parameter " << i;
    EXPECT_EQ(free.place(i), is_free ? k + 1 : 0) << what << ": parameter " << i;
    if (is_free) ++k;
  }
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t at = p <= free.nfree ? want[static_cast<std::size_t>(p - 1)] : 0;
    EXPECT_EQ(free.parameter_at(p), at) << what << ": place " << p;
    if (at != 0) {
      EXPECT_EQ(free.place(at), p) << what << ": place " << p;
    }
  }
}

TEST(FreeParameters, PlacesFollowTheOrderOfTheParameters) {
  struct Case {
    const char* what;
    std::vector<bool> held;
    std::vector<std::int32_t> free;
  };
  const Case cases[] = {
      {"none held", {false, false, false}, {1, 2, 3}},
      {"all held", {true, true, true}, {}},
      {"first and last held", {true, false, false, true}, {2, 3}},
      {"every other held", {false, true, false, true, false}, {1, 3, 5}},
      {"no parameters", {}, {}},
  };
  for (const Case& c : cases) expect_numbering(number_free_parameters(held_of(c.held)), c.free, c.what);
  expect_numbering(all_parameters_free(4), {1, 2, 3, 4}, "all free");
}

// A parameter held after the numbering takes no place once it is numbered
// again, and the places after it close up; one released takes its place.
TEST(FreeParameters, RenumberAfterAChangeOfTheHeld) {
  FreeParameters free = all_parameters_free(5);
  free.held(2) = true;
  free.held(4) = true;
  free.renumber();
  expect_numbering(free, {1, 3, 5}, "two held");
  free.held(4) = false;
  free.renumber();
  expect_numbering(free, {1, 3, 4, 5}, "one released");
}

}  // namespace
}  // namespace tarsil::testing
