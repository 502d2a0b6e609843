// Bookkeeping of the parameter vector: the run-long arrays of parameters
// and covariance components, the names of the components and the list
// file of the components to be estimated.
#include <cerrno>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "units/data_scale.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/letters.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"

namespace tarsil {

namespace {

// Whether the PEQ pair (j, k) of traits has repeated records: a pair of
// traits both recorded at most once per individual is not estimated.
// Before the data are read (best-point-only mode) the census is missing
// and every pair counts.
bool peq_pair_estimated(std::int32_t j, std::int32_t k) {
  const auto& mx = numbers.mxobs;
  if (!mx.allocated() || j < mx.lbound() || k > mx.ubound()) return true;
  return mx(j) >= 2 || mx(k) >= 2;
}

// Calls visit(j, k) for every component (j, k) of matrix i in the order of
// the component walk.
template <class F>
void walk_components(std::int32_t i, F&& visit) {
  const std::int32_t q = model.kkfit(i);
  const std::int32_t nr = model.diagon1(i) ? 1 : q;
  for (std::int32_t j = 1; j <= nr; ++j) {
    for (std::int32_t k = j; k <= q; ++k) {
      if (model.diagonal(i) && k > j) break;
      if (i == residualvars.krndpeq && !peq_pair_estimated(j, k)) continue;
      visit(j, k);
    }
  }
}

// Largest order of fit of the random effects not joined to another by
// fitted covariances: the order of the sums of covariance matrices.
std::int32_t order_of_sums() {
  std::int32_t mtfit = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const bool joined = model.ksigam.allocated() && k <= model.ksigam.ubound() && model.ksigam(k) != 0;
    if (!joined) mtfit = std::max(mtfit, model.kkfit(k));
  }
  return mtfit;
}

bool sums_named() { return model.anal_type < 3 || options.poolcovs; }

}  // namespace

namespace covs2pv {

std::string component_name(const std::string& prefix, char label, std::initializer_list<std::int32_t> fields) {
  std::string name = prefix + ' ' + label;
  for (std::int32_t v : fields) {
    const std::string d = std::to_string(v);
    name += d.size() > 2 ? std::string("**") : std::string(2 - d.size(), ' ') + d;
  }
  name.resize(14, ' ');
  return name;
}

std::int32_t component_names_needed() {
  std::int32_t m = 0;
  auto count = [&m](std::int32_t, std::int32_t) { ++m; };
  for (std::int32_t s = 1; s <= model.rr_resteps; ++s) walk_components(0, count);
  for (std::int32_t k = 1; k <= numbers.krand; ++k) walk_components(k, count);
  if (sums_named() && !options.poolcovs) {
    const std::int32_t t = std::max(numbers.mfit, numbers.nq);
    m += t * (t + 1) / 2;
  } else if (sums_named()) {
    const std::int32_t t = order_of_sums();
    m += t * (t + 1) / 2;
  }
  return m + std::max(usrdefcovs.naddsigs, 0);
}

void alloc_1stime() {
  auto& e = estimates;
  auto& f = fixparameters;
  const std::int32_t np = std::max(e.nparm, 0);
  // Room for every name the conversion writes, even where the count of the
  // parameter count leaves none (sums of matrices in pooling runs of random
  // regression analyses).
  const std::int32_t nz = std::max({e.nsigz, component_names_needed(), 0});
  const std::int32_t mfit = std::max(numbers.mfit, 0);
  const std::int32_t rr = model.rr_resteps;
  // The parameter numbers by element, of the matrices that keep them.
  const std::int32_t numbered = std::min(mfit, numbered_order());
  try {
    if (e.parvec.allocated() || e.parbest.allocated() || e.parnames.allocated() || e.index.allocated() ||
        e.notfixed.allocated() || e.covnames.allocated() || e.parlogs.allocated() || e.at_zero.allocated() || e.below_limit.allocated() || e.covvec.allocated() ||
        e.iparnos.allocated() || e.jparnos.allocated() || f.fixcovparm.allocated() || f.fixcovcomp.allocated())
      internal_fault("already allocated");
    e.parvec.allocate(1, np);
    e.parbest.allocate(1, np);
    e.parnames.allocate(1, np);
    e.index.allocate(1, mfit * rr, 0, numbers.krand);
    e.notfixed.allocate(1, np);
    e.covnames.allocate(1, nz);
    e.parlogs.allocate(1, np);
    e.at_zero.allocate(1, np);
    e.below_limit.allocate(1, np);
    e.covvec.allocate(1, nz);
    e.iparnos.allocate(1, 4, 1, np);
    e.jparnos.allocate({1, 1, 0, 1}, {std::max(numbered, 1), std::max(numbered, 1), numbers.krand, rr});
    f.fixcovparm.allocate(1, np);
    f.fixcovcomp.allocate(1, nz);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc_1stime");
  }
  f.fixcovparm.fill(false);
  f.fixcovcomp.fill(false);
  e.parnames.fill("abcdefghijklmn");

  const std::int32_t q = model.kkfit(0);
  try {
    residualvars.fixres.allocate(1, std::max(q * (q + 1) * rr / 2, 0));
  } catch (const ProgrammedStop&) {
    internal_fault("alloc fixres");
  }
  residualvars.fixres.fill(false);
}

void name_components() {
  std::int32_t m = 0;
  for (estimates.mestep = 1; estimates.mestep <= model.rr_resteps; ++estimates.mestep) write_covname(0, m);
  estimates.mestep = 1;
  if (residualvars.peq_model) write_covname(residualvars.krndpeq, m);
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (k != residualvars.krndpeq) write_covname(k, m);
}

void write_covlist(bool listed) {
  // (Not listed: the names alone.)
  const bool file = options.estimate && listed, screen = options.details && listed;
  std::optional<base::TextOutFile> out;
  if (file) out.emplace(filenames.covlstfile);
  if (screen) std::cout << " Covariances to be estimated & their starting values\n";
  const auto& file_line = base::format_of("(i4,2x,a14,g20.8)");
  const auto& name_line = base::format_of("(i4,2x,a14)");
  const auto& screen_line = base::format_of("(i4,2x,a14,g13.6)");
  std::int32_t u = 0;
  auto component = [&](double value) {
    ++u;
    if (file) *out << file_line(u, estimates.covnames(u), value);
    if (screen) std::cout << screen_line(u, estimates.covnames(u), value);
  };

  // The values in the units of the traits (the analysis holds them in
  // standard units). The residual column holds the components of all steps
  // in this order.
  auto unit = [](std::int32_t k, std::int32_t i, std::int32_t j) { return row_unit(k, i) * row_unit(k, j); };
  {
    std::int32_t e = 0;
    for (estimates.mestep = 1; estimates.mestep <= model.rr_resteps; ++estimates.mestep)
      walk_components(0, [&](std::int32_t i, std::int32_t j) { component(model.cov(++e, 0) * unit(0, i, j)); });
  }
  if (residualvars.peq_model) {
    std::int32_t e = 0;
    const std::int32_t k = residualvars.krndpeq;
    walk_components(k, [&](std::int32_t i, std::int32_t j) { component(model.cov(++e, k) * unit(k, i, j)); });
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    if (k == residualvars.krndpeq) continue;
    std::int32_t e = 0;
    walk_components(k, [&](std::int32_t i, std::int32_t j) { component(model.cov(++e, k) * unit(k, i, j)); });
  }

  if (sums_named() && !options.poolcovs) {
    // The phenotypic covariances of traits i <= j, in the numbering of
    // their values and sampling errors; the rest of the numbers reserved
    // for them (up to the largest order of fit) stay unnamed.
    const std::int32_t nq = numbers.nq, mfit = std::max(numbers.mfit, nq);
    const std::int32_t first = u;
    for (std::int32_t i = 1; i <= nq; ++i)
      for (std::int32_t j = i; j <= nq; ++j) {
        estimates.covnames(++u) = component_name("COVS", 'T', {i, j});
        if (file) *out << name_line(u, estimates.covnames(u));
      }
    while (u < first + mfit * (mfit + 1) / 2) estimates.covnames(++u) = std::string(14, ' ');
  } else if (sums_named()) {
    const std::int32_t mtfit = order_of_sums();
    for (std::int32_t i = 1; i <= mtfit; ++i) {
      for (std::int32_t j = i; j <= mtfit; ++j) {
        estimates.covnames(++u) = component_name("COVS", 'T', {i, j});
        if (file) *out << name_line(u, estimates.covnames(u));
      }
    }
  }
  for (std::int32_t a = 1; a <= usrdefcovs.naddsigs; ++a) {
    std::string name = usrdefcovs.addcovname(a);
    name.resize(14, ' ');
    estimates.covnames(++u) = name;
    if (file) *out << name_line(u, estimates.covnames(u));
  }
  if (file) out->commit();
}

void check_usrdef_functions() {
  const std::int32_t n = estimates.nsigz;
  auto refuse = [n](const std::string& name, const std::string& place, std::int32_t c) {
    const std::string at = base::trim_right(place).empty() ? std::string() : " (" + std::string(base::trim_right(place)) + ")";
    errorlines.errl.put(1, "SE+ function \"" + std::string(base::trim_right(name)) + "\"" + at + " names component " +
                               std::to_string(c) + ", which this model does not have");
    errorlines.errl.put(2, "... give numbers of components from 1 to " + std::to_string(n) + " as \"" +
                               std::string(base::trim_right(filenames.covlstfile)) +
                               "\" lists them (the sums of SE+ last)");
    write_errlines(1, 2, true);
  };
  for (std::int32_t s = 1; s <= usrdefcovs.naddsigs; ++s)
    for (std::int32_t j = 1; j <= usrdefcovs.icovadd(0, s); ++j) {
      const std::int32_t c = usrdefcovs.icovadd(j, s);
      if (c < 1 || c > n) refuse(usrdefcovs.addcovname(s), usrdefcovs.addcovplace(s), c);
    }
  for (std::int32_t g = 1; g <= usrdefcovs.naddgps; ++g) {
    const std::int32_t used = usrdefcovs.igpadd(1, g) == 1 ? 2 : 3;
    for (std::int32_t j = 2; j <= 1 + used; ++j) {
      const std::int32_t c = usrdefcovs.igpadd(j, g);
      if (c < 1 || c > n) refuse(usrdefcovs.addgpname(g), usrdefcovs.addgpplace(g), c);
    }
  }
}

}  // namespace covs2pv

void write_covname(std::int32_t i, std::int32_t& kk) {
  const bool fixed = fixparameters.fixedrand.allocated() && i <= fixparameters.fixedrand.ubound() &&
                     fixparameters.fixedrand(i);
  walk_components(i, [&](std::int32_t j, std::int32_t k) {
    ++kk;
    if (fixed) {
      const auto& fv = fixparameters.fix_ivarno;
      if (fv(0, i) < 0 || (model.diagonal(i) && j <= fv.ubound(1) && fv(j, i) > 0))
        fixparameters.fixcovcomp(kk) = true;
    }
    // A residual element held at zero is a fixed component too.
    if (i == 0 && residualvars.fixres.allocated()) {
      const std::int32_t q = model.kkfit(0);
      const std::int32_t h = model.diagonal(0)
                                 ? j
                                 : (std::max(estimates.mestep, 1) - 1) * q * (q + 1) / 2 +
                                       (j - 1) * (2 * q - j + 2) / 2 + (k - j + 1);
      const auto& f = residualvars.fixres;
      if (h >= f.lbound() && h <= f.ubound() && f(h)) fixparameters.fixcovcomp(kk) = true;
    }
    const char label = letters.aa(i);
    estimates.covnames(kk) = (i == 0 && options.randreg)
                                 ? covs2pv::component_name("COVS", label, {j, k, estimates.mestep})
                                 : covs2pv::component_name("COVS", label, {j, k});
  });
}

}  // namespace tarsil
