// Residuals.dat: one line per record of the analysis with its residual, its
// fitted value and its observation, from one pass over the recoded data;
// the sums of products of residuals by pair of traits, whose diagonal is
// shown as the residual sums of squares.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <algorithm>

#include "base/array.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/assembly/buildmmm.h"
#include "equations/recoding/recodedata.h"
#include "estimation/residuals.h"
#include "output/residual_sums.h"
#include "output/write_randsolns.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/solutions.h"

namespace tarsil {

std::string residual_sums_line(const std::string& text, const base::Mat<double>& ssres) {
  std::vector<base::FmtArg> items;
  items.emplace_back(text);
  for (std::int32_t q = 1; q <= numbers.nq; ++q) items.emplace_back(ssres(q, q));
  return base::format_of("(1x,a,(8g14.6))").write(items);
}

void write_residuals() {
  if (options.aomres) throw ProgrammedStop("\"AOM-RES outlier statistics of residuals\" is not yet available in this version of TARSIL");
  if (options.randreg) throw ProgrammedStop("\"residuals of random-regression models\" is not yet available in this version of TARSIL");
  const std::int32_t nq = numbers.nq;
  base::Mat<double> ssres(nq, nq, "ssres");
  base::Vec<double> yy(std::max(numbers.mobs, 1), "yy");
  const std::string name(base::trim_right(filenames.residsfile));
  std::ofstream out(name, std::ios::out | std::ios::trunc);
  if (!out) throw ProgrammedStop("Cannot open the file \"" + name + "\" for writing");
  out << base::format_of("(4x,a,10x,a,8x,a,8x,a,9x,a,4x,a)")("Residual", "Y-hat", "Observation");
  for (std::int32_t i = solutions.solns.lbound(); i <= solutions.solns.ubound(); ++i)
    solutions.solns(i) = solutions.solsave(i);
  ssres.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  static const base::Format line("(4g16.6)");
  std::string text;
  for (std::int32_t isubj = 1; isubj <= numbers.nsubject; ++isubj) {
    get_recdata(isubj, 52, 53);
    const std::int32_t nobs = datavecs.nobs;
    for (std::int32_t i = 1; i <= nobs; ++i) yy(i) = datavecs.yvec(i);
    get_dvec_muv(0, datavecs.icombi);
    bool no_contrib = false;
    get_rinv_muv(0, datavecs.icombi, nobs, no_contrib);
    if (options.weighted) scale_obs(0);
    if (geneticgroups.gengroups && options.principal) {
      for (std::int32_t i = 1; i <= nobs; ++i) datavecs.yvec(i) = 0.0;
    } else {
      calc_residuals();
    }
    for (std::int32_t iobs = 1; iobs <= nobs; ++iobs) {
      const std::int32_t iq = datavecs.ynq(iobs);
      const double e = datavecs.yvec(iobs);
      const double xx = options.ycenter ? yy(iobs) + means.tr_xbar(iq) : yy(iobs);
      text += line(e, xx - e, xx);
      for (std::int32_t jobs = 1; jobs <= iobs; ++jobs) ssres(datavecs.ynq(jobs), iq) += e * datavecs.yvec(jobs);
    }
    if (text.size() > (1u << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  out.close();
  deall_recdata(52, 53);
  std::cout << residual_sums_line("SS residuals", ssres);
  // The estimates summary, written after this in an estimation run, starts
  // the report afresh and carries this line on (see write_estimates).
  residual_sums.line = residual_sums_line(" SS residuals", ssres);
  residual_sums.written = true;
  const std::string est(base::trim_right(filenames.estfile));
  std::ofstream sum(est, std::ios::out | std::ios::trunc);
  if (!sum) throw ProgrammedStop("Cannot open the file \"" + est + "\" for writing");
  sum << residual_sums.line;
}

}  // namespace tarsil
