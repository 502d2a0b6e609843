// The orders of fit that the values of polynomial covariables allow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsil {

// The orders of fit that the distinct values of polynomial covariables
// (powers and Legendre polynomials) allow in the least-squares pass. Where
// the columns of the fixed part hold a constant for a covariable's scope
// (the records of its trait, or those of one level of its nesting effect):
// a mean, a fixed effect, the covariable's own order 0, or the level of the
// fixed effect it is nested within, d distinct values there span the
// polynomials of orders up to d - 1, and the column of every higher order
// is a combination of the constant and the lower ones. The pass sets those
// coefficients to zero before it eliminates (the elimination meets the
// covariables first and would set a level of a fixed effect to zero in
// their place): the model is then that of the covariable fitted to the
// order its values allow, log L included, in any unit.
class HeldOrders {
 public:
  // The scopes of the current equation numbering (none without
  // covariables of those types).
  static HeldOrders of_model();
  bool empty() const { return scopes_.empty(); }
  // The scope whose coefficient of order 1 is equation e, or -1.
  std::int32_t scope_of(std::int32_t e) const {
    return e >= 1 && static_cast<std::size_t>(e) < scope_of_row_.size() ? scope_of_row_[static_cast<std::size_t>(e)]
                                                                        : -1;
  }
  // The value of that coefficient's column in a record of scope s.
  void add(std::int32_t s, double value);
  // The equations beyond the order each scope's values allow, ascending.
  std::vector<std::int32_t> beyond() const;
  // The lines that say so, one pair per covariable: on the screen, and the
  // levels of a nested one in detail for the log (and -v).
  std::vector<std::string> lines() const;
  std::vector<std::string> detail() const;

 private:
  struct Scope {
    std::int32_t j = 0, t = 0, level = 0;  // level 0: not nested
    std::int32_t first = 0;                // the equation of its lowest order
    std::int32_t p0 = 1, n = 0;            // its orders
    std::vector<double> values = {};       // distinct, ascending, at most n + 1
  };
  // The highest order the values of scope s allow (n where they allow all).
  static std::int32_t allowed(const Scope& s);
  std::vector<Scope> scopes_;
  std::vector<std::int32_t> scope_of_row_;
};

// Polynomial covariables whose powers cannot be fitted in double precision
// for the values of the data (those carried by orthogonal polynomials from
// their evaluation, the others by a pass over the data file): the lines
// that say so, the largest order that can be fitted and what to give.
// Empty when every order can be fitted.
std::vector<std::string> too_high_polynomials();

// After the least-squares pass found a coefficient of a covariable
// dependent: a polynomial of an order its values do not allow in the
// precision of the computer, though they are more distinct than its order,
// stops the run, saying so (the dependency among its powers is no
// dependency of the model, and setting the highest to zero would fit
// another polynomial than the one asked for). Values as few as the order
// make the highest powers combinations of the others: the pass sets them
// to zero before it eliminates (HeldOrders).
void refuse_too_high_polynomials();

// After the orthogonal polynomials of the covariables were formed
// (equations/recoding/power_basis.h): a covariable fitted to an order
// beyond the highest whose polynomials can be evaluated at its records in
// the precision of the computer (values clustered far apart, such as a
// missing-value code taken for a value) stops the run, saying so and the
// largest order its values allow.
void refuse_unformed_polynomials();

}  // namespace tarsil
