#include "relationships/nrminverse_internal.h"

#include <charconv>
#include <iostream>

#include "base/format.h"
#include "base/stops.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/nnrminverse.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil::nrm_inverse_internal {

namespace {
[[noreturn]] void pedigree_stop(std::string_view routine, const std::string& what) {
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, std::string(routine) + ": pedigree arrays do not fit the relationship matrix");
  errl.put(2, what);
  write_errlines(1, 2, true);
  throw ProgrammedStop(std::string(routine));  // not reached
}

bool covers(const base::Mat<std::int32_t>& a, std::int32_t k, std::int32_t n) {
  if (n < 1) return true;
  return a.allocated() && a.lbound(1) <= 1 && a.ubound(1) >= n && a.lbound(2) <= k && a.ubound(2) >= k;
}
}  // namespace

InbreedingParents::InbreedingParents(std::int32_t n) {
  const base::Vec<bool>& f = randasfix.asfixed;
  if (f.allocated() && f.lbound() <= 0 && f.ubound() >= n) fixed_ = f.data() - f.lbound();
}

void check_pedigree(std::int32_t k, std::int32_t n, bool need_sex, std::string_view routine) {
  if (n < 0) pedigree_stop(routine, "negative number of animals " + std::to_string(n));
  if (n == 0) return;
  const PedigreelistBlock& pl = pedigreelist;
  if (!covers(pl.jdwec, k, n) || !covers(pl.kdwec, k, n) || !covers(pl.idwec, k, n) ||
      (need_sex && !covers(pl.jwsex, k, n)))
    pedigree_stop(routine, "relationship matrix " + std::to_string(k) + " with " + std::to_string(n) +
                               " animals is not held in the pedigree list");
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t s = pl.jdwec(i, k);
    const std::int32_t d = pl.kdwec(i, k);
    if (s >= i || d >= i) {
      MessageBuffer& errl = errorlines.errl;
      errl.put(1, std::string(routine) + ": parent not numbered below its offspring");
      errl.put(2, "animal no. " + std::to_string(i) + "  ID = " + std::to_string(pl.idwec(i, k)) +
                      "  sire no. " + std::to_string(s) + "  dam no. " + std::to_string(d));
      write_errlines(1, 2, true);
      throw ProgrammedStop(std::string(routine));  // not reached
    }
  }
}

void check_inbreed(std::int32_t k, std::int32_t n, std::string_view routine) {
  const NnrminverseBlock& nb = nnrminverse;
  const bool ok = nb.inbreed.allocated() && nb.inbreed.lbound(1) <= 1 && nb.inbreed.ubound(1) >= n &&
                  nb.inbreed.lbound(2) <= k && nb.inbreed.ubound(2) >= k && nb.inbrset.allocated() &&
                  nb.inbrset.lbound() <= k && nb.inbrset.ubound() >= k;
  if (!ok)
    pedigree_stop(routine, "no room for the inbreeding coefficients of relationship matrix " + std::to_string(k));
}

void check_nrmdiag(std::int32_t n, std::string_view routine) {
  const base::Vec<double>& d = nnrminverse.nrmdiag;
  if (n > 0 && !(d.allocated() && d.lbound() <= 1 && d.ubound() >= n))
    pedigree_stop(routine, "the diagonal vector has fewer than " + std::to_string(n) + " elements");
}

void progress_line(std::string_view text, std::int32_t i, std::int32_t n) {
  static const base::Format f("(a,i10,a,i10)");
  std::cout << f(text, i, "  of", n);
  std::cout.flush();
}

FreeRecord& FreeRecord::operator<<(long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_ += ' ';
  s_.append(buf, r.ptr);
  return *this;
}

FreeRecord& FreeRecord::operator<<(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s_ += ' ';
  s_.append(buf, r.ptr);
  return *this;
}

FreeRecord& FreeRecord::operator<<(std::string_view text) {
  s_ += ' ';
  s_.append(text);
  return *this;
}

}  // namespace tarsil::nrm_inverse_internal
