// The average-information files.
#include "estimation/maximisers/write_avinfo.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <span>
#include <vector>
#include <fstream>
#include <string>

#include "units/data_scale.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/given_rank.h"
#include "covariances/pivot_limit.h"
#include "penalties/caneig_factors.h"
#include "penalties/caninfo.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace {

// Writes name through a temporary file renamed into place, so that a reader
// never meets a torn file.
template <class F>
void write_whole(const std::string& name, F&& body) {
  base::TextOutFile f(name);
  body(f);
  f.commit();
}

}  // namespace

void write_avinfo(double flike, const base::Vec<double>& point) {
  const std::int32_t nparm = estimates.nparm;
  // The files hold the information in the units of the traits: that of the
  // estimation (standard units) over the units of two parameters, or of two
  // components.
  write_whole(std::string(base::trim_right(filenames.aiparsfile)), [&](std::ofstream& f) {
    f << base::list_line(flike, nparm);
    std::int32_t p = 0;
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j)
        f << base::list_line(i, j, derivs.der2(++p) / (parameter_unit(i) * parameter_unit(j)));
    f << " \n";
    const base::Format& head = base::format_of("(a,l2,(40i3))");
    const std::int32_t rows = estimates.index.rows();
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      std::string word = estimates.para_form(k);
      word.resize(8, ' ');
      std::vector<base::FmtArg> items{base::FmtArg(std::string_view(word)), base::FmtArg(static_cast<bool>(estimates.logdiagonals(k)))};
      for (std::int32_t r = 1; r <= rows; ++r) items.emplace_back(estimates.index(r, k));
      f << head.write(std::span<const base::FmtArg>(items.data(), items.size()));
    }
  });
  // (The factor form writes no information of the components, but for a
  // penalty it takes by the factors' elements at a point of full rank: the
  // information of the canonical decomposition's road is written so too.)
  const bool penalised_by_factors = given_point_in_factor_form() && penalty_carried_in_factor_form();
  if (options.principal && !penalised_by_factors) return;
  if (penalised_by_factors && any_parameter_at_zero()) {
    // At a point with rows at zero the factors' elements do not move the
    // components independently: the file then holds the sampling
    // covariances of the components at the rank of the point, which the
    // sampling errors write (approxai_covs), as for the factor form without
    // a penalty. One of an earlier iterate is of another point.
    std::error_code ec;
    std::filesystem::remove(std::string(base::trim_right(filenames.aicovsfile)), ec);
    return;
  }
  const std::int64_t npp = static_cast<std::int64_t>(nparm) * (nparm + 1) / 2;
  base::Vec<double> covs(std::max<std::int64_t>(npp, 1), "AvInfoCovs");
  for (std::int64_t k = 1; k <= npp; ++k) covs(k) = -derivs.devl2(k);
  // The parameters of a canonical decomposition are no covariances: the
  // matrix is carried over to the components, or the file is not written.
  std::string why;
  if ((canonical_parameters() && !canonical_info_to_covariances(point, covs, why)) ||
      (penalised_by_factors && !factor_info_to_covariances(covs, why))) {
    const std::string name(base::trim_right(filenames.aicovsfile));
    std::error_code ec;
    std::filesystem::remove(name, ec);
    std::cout << " \"" << name << "\" not written: " << why << "\n";
    return;
  }
  // Under the canonical decomposition the matrix is now that of the
  // covariance components, whose units are those of the pair of matrices.
  const bool canonical = canonical_parameters() || penalised_by_factors;
  auto unit = [canonical](std::int32_t c) { return canonical ? canonical_component_unit(c) : component_unit(c); };
  write_whole(std::string(base::trim_right(filenames.aicovsfile)), [&](std::ofstream& f) {
    f << base::list_line(flike);
    std::int32_t p = 0;
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) f << base::list_line(i, j, covs(++p) / (unit(i) * unit(j)));
  });
}

}  // namespace tarsil
