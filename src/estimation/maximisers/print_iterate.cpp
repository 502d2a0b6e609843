// The iterate log Iterates, the progress lines and the parameter lines.
#include "estimation/maximisers/print_iterate.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "base/format.h"
#include "covariances/covparams.h"
#include "units/data_scale.h"
#include "services/trzroutines.h"
#include "state/aireml_terms.h"
#include "state/estimates.h"
#include "state/fixparameters.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/times.h"

namespace tarsil {

namespace print_iterate_internal {
// Null means that nobody watches; print_iterate tests the pointer before it calls through it.
void (*observer)(std::int32_t iter, double flnew) = nullptr;
}  // namespace print_iterate_internal

// The template's layout is fixed, and only single decimal digits are overwritten at known
// character positions. Any edit to the template moves those positions, so the numbers passed to
// digit must move with it.
std::string iterate_format(double change, double stat1, double stat2, double stat3, std::int32_t ncall) {
  std::string f = "(a2,i5,f14.3,f10.0,f9.0,f11.2,f9.0,f8.4,2i7,i5,g12.5,i2)";
  // Single-precision thresholds 0.1 and 0.01.
  const double tenth = static_cast<double>(0.1f), hundredth = static_cast<double>(0.01f);
  // pos counts from 1, hence the minus one; d must lie in 0 to 9, as exactly one character is
  // replaced and the later positions stay put.
  auto digit = [&](std::size_t pos, int d) { f[pos - 1] = static_cast<char>('0' + d); };
  // The smaller the change, the more decimals: 0.05 passes only the last threshold and turns f10.0
  // into f10.5. Above 1000 the template's 0 stays. A NaN fails every comparison and gets 6.
  if (!(change > 1000.0)) digit(18, change > 100.0 ? 1 : change > 10.0 ? 2 : change > 1.0 ? 3 : change > tenth ? 4 : change > hundredth ? 5 : 6);
  if (!(stat1 > 1000.0)) digit(23, stat1 > 100.0 ? 1 : stat1 > 10.0 ? 2 : stat1 > 1.0 ? 3 : 4);
  if (!(stat2 > 1000.0)) digit(29, stat2 > 100.0 ? 3 : stat2 > 10.0 ? 4 : stat2 > 1.0 ? 5 : 6);
  // The size without its sign picks the decimals, so -250 gets one decimal just as 250 does.
  const double a3 = std::abs(stat3);
  if (!(a3 > 1000.0)) digit(34, a3 > 100.0 ? 1 : a3 > 10.0 ? 2 : a3 > 1.0 ? 3 : 4);
  // The count's field grows from i5 to i6 from 10000 on, which keeps a blank before a five-digit
  // count.
  if (ncall > 9999) digit(46, 6);
  return f;
}

void print_iterate(Maximiser maximiser, std::int32_t iter, double flnew, double flold, double stat1, double stat2,
                   double stat3, const base::Vec<double>& t0, bool pxflag) {
  if (print_iterate_internal::observer) print_iterate_internal::observer(iter, flnew);
  trztimes(0, nullptr, 0, "");
  const double change = flnew - flold;
  const double cpu = times.prev - t0(1);
  // A rate that is not positive is replaced by the system's, since the clock count is divided by
  // it: 5000 counts at 1000 per second give 5 s.
  const double rate = times.rate > 0 ? times.rate : system_clock_rate();
  const double wall = (static_cast<double>(times.iprev) - t0(2)) / rate;
  // The record's label, its code in the listings and, for EM rounds, the
  // PX-EM flag.
  const bool em = em_rounds(maximiser), px = maximiser == Maximiser::pxem, ai = maximiser == Maximiser::aireml;
  // The labels are all 13 characters wide, matching the a13 that opens the header line, so the
  // columns stay aligned.
  const std::string label = em ? (px ? "***PX round  " : "***EM round  ") : ai ? "***AI iterate" : "***DF steps  ";
  // DF is what remains for a maximiser that is neither an EM kind nor AI-REML; the branches below
  // test this code.
  const std::string code = em ? (px ? "PX" : "EM") : ai ? "AI" : "DF";
  const std::string tag = em && px ? (pxflag ? " T" : " F") : "  ";
  if (options.quorl) {
    if (code == "AI") {
      ListingFile f("AIiterates");
      f << base::format_of("(i4,f13.3,f6.2,f6.3,5g12.5,i9)")(iter, flnew, aireml_terms.tau, aireml_terms.alpha,
                                                           stat1, stat2, stat3, change, wall, likelihoods.ncall);
    } else if (code != "DF") {
      ListingFile f("EMrounds");
      f << base::format_of("(i5,g18.9,2g13.6,f10.1,1x,a,i5)")(iter, flnew, change, stat2, cpu, tag,
                                                             likelihoods.ncall);
    }
  }
  if (!options.terse) {
    // A header naming the columns above the first line of each maximiser.
    static std::string headed;
    // headed outlives the call, so the header returns whenever the label differs from the last one
    // printed, also when a run goes back to an earlier maximiser.
    if (label != headed) {
      headed = label;
      std::cout << base::format_of("(a13,a6,2x,a7,a17,2x,a3,2a13,2x,a4,2a9)")(
          "", "no.", "", "log L    ", "", "change log L", "par. change", "", "CPU s", "wall s");
    }
    // The casts cut the times to whole seconds: 12.9 shows as 12.
    std::cout << base::format_of("(a,i6,2x,a,g17.9,2x,a,2g13.5,2x,a,2i9)")(
        label, iter, "log L =", flnew, "D =", change, stat2, "Time", static_cast<std::int32_t>(cpu),
        static_cast<std::int32_t>(wall));
  }
  {
    ListingFile f("Iterates");
    const base::Format& layout = base::format_of(iterate_format(change, stat1, stat2, stat3, likelihoods.ncall));
    if (code == "DF") {
      // Four items fill only the first four fields of the layout; the statistics and times are
      // left out.
      const base::FmtArg items[] = {code, iter, flnew, change};
      f << layout.write(std::span<const base::FmtArg>(items, 4));
    } else {
      // The order must follow the template: alpha takes f8.4, the two times 2i7, ncall the i5 that
      // may have been widened, tau g12.5 and modify_chol i2.
      f << layout(code, iter, flnew, change, stat1, stat2, stat3, aireml_terms.alpha, static_cast<std::int32_t>(cpu),
                  static_cast<std::int32_t>(wall), likelihoods.ncall, aireml_terms.tau, maximise.modify_chol);
    }
  }
  if (options.quorl) {
    ListingFile f("Estimates");
    writebestpoint(0, 1, &f);
  }
}

void print_estimates(Maximiser maximiser, std::int32_t ipar, std::int32_t /*iunit*/, double vold, double vnew) {
  // Tested before the conversion, so a parameter at zero in standard units is skipped whatever its
  // value in the user's units.
  if (vold == 0.0 && vnew == 0.0) return;
  if (!options.verbose) return;
  print_user_estimates(maximiser, ipar, parameter_to_user(ipar, vold), parameter_to_user(ipar, vnew));
}

void print_user_estimates(Maximiser maximiser, std::int32_t ipar, double vold, double vnew) {
  if (vold == 0.0 && vnew == 0.0) return;
  if (!options.verbose) return;
  // allocated() comes first so that an array not set up is never indexed; the flag then counts as
  // false.
  const bool logs = maximiser == Maximiser::aireml && estimates.parlogs.allocated() && estimates.parlogs(ipar);
  const bool held = fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(ipar);
  std::string name = estimates.parnames.allocated() ? estimates.parnames(ipar) : std::string();
  // Pads or cuts the name to 14 characters, which keeps the values in line; without names the
  // column is blank.
  name.resize(14, ' ');
  std::cout << base::format_of("(i4,3x,a,3x,a,g16.7,a,g16.7,2x,a,2x,a)")(ipar, name, "Old =", vold, " New =", vnew,
                                                                       logs ? "log" : "   ",
                                                                       held ? "constant" : "        ");
}

}  // namespace tarsil
