// The quadratic-approximation run mode: the optimum of a parabola through
// the best point of LogL4Quapprox.dat and its best neighbour on each side,
// with an approximate standard error, and a copy of the parameter file with
// the scanned setting replaced by the optimum.

#include "relationships/quad_approx.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/model.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/socialeffects.h"

namespace tarsil {

namespace quad_approx_internal {

// Finds the setting with the highest log likelihood by laying a parabola through three points of
// earlier analyses. quad_approx reads the points and places the best one in the middle of x and y,
// with the highest point to its left before it and the highest to its right after it. quapprox
// returns the peak and quapprse a standard error from the curvature. The result goes to
// "last_qapprox" first; then scanned_setting names the setting in use and new_line puts the new
// value into a copy of the parameter file, line by line.
double quapprox(const double* x, const double* y, bool& fail) {
  const double a = (x[1] - x[2]) * y[0] + (x[2] - x[0]) * y[1] + (x[0] - x[1]) * y[2];
  // a is 0 when the three points lie on a straight line, which has no peak. For x = 1, 2, 3 and y
  // = -3, 0, -1, a is 4 and the bracket below 18, so the peak is at 0.5 * 18 / 4 = 2.25. The bound
  // is absolute, so very close points can fail as well.
  if (std::fabs(a) < 1e-9) {
    fail = true;
    ScreenAndLog() << base::list_line("QUAPPROX: approximation failed");
    return 0.0;
  }
  fail = false;
  return 0.5 *
         ((x[1] * x[1] - x[2] * x[2]) * y[0] + (x[2] * x[2] - x[0] * x[0]) * y[1] +
          (x[0] * x[0] - x[1] * x[1]) * y[2]) /
         a;
}

double quapprse(const double* x, const double* y) {
  const double a = (y[0] - y[1]) * (x[1] - x[2]);
  const double b = (y[1] - y[2]) * (x[0] - x[1]);
  const double c = (x[1] - x[2]) * (x[0] * x[0] - x[1] * x[1]);
  const double d = (x[0] - x[1]) * (x[1] * x[1] - x[2] * x[2]);
  if (a != b && c != d) {
    // alpha is the factor of the squared term, found by eliminating the other two. For x = 1, 2, 3
    // and y = -3, 0, -1, a - b = 3 - (-1) = 4 and c - d = 3 - 5 = -2, so alpha is -2 and the
    // standard error 1 / sqrt(4) = 0.5.
    const double alpha = (a - b) / (c - d);
    return 1.0 / std::sqrt(2.0 * std::fabs(alpha));
  }
  ScreenAndLog() << base::list_line("QUAPPRSE: approximation of s.e. failed");
  // 0 stands for no standard error; the caller writes it out like a value.
  return 0.0;
}

// The setting the points belong to: the first that applies, as the
// estimates output chooses it for its records.
enum class Setting { none, dosage, social, kernel, metafounder, hlambda };

// The order of the tests decides when several settings are on: with dosage and metafounder both
// set, only the dosage value is replaced. A negative hlambda counts as not given.
Setting scanned_setting() {
  if (pedigreelist.dosage) return Setting::dosage;
  if (options.socialint && socialeffects.dilset) return Setting::social;
  if (geninverse.ggkernel) return Setting::kernel;
  if (options.metafounder) return Setting::metafounder;
  if (hhinverse.hlambda >= 0.0) return Setting::hlambda;
  return Setting::none;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which plain char can yield for letters beyond ASCII.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string free_value(double v) {
  std::string s = base::list_line(v);
  // The line end is dropped because the value goes inside a line to which the caller adds its own.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The start (0-based) of the word after the word that covers column c
// (0-based) of text; npos when there is none.
std::size_t next_word(const std::string& t, std::size_t c) {
  // In "KERNEL abc 0.5" with c = 5 the scan leaves KERNEL at 6 and returns 7, the start of abc. A
  // c beyond the text gives npos.
  std::size_t p = c;
  while (p < t.size() && t[p] != ' ') ++p;
  while (p < t.size() && t[p] == ' ') ++p;
  return p < t.size() ? p : std::string::npos;
}

// The line with the scanned setting replaced by xnew, or the line as it
// stands. Leading blanks and the full length of every line are kept.
std::string new_line(const std::string& line, Setting setting, double xnew) {
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string::npos) return line;
  const std::string indent = line.substr(0, lead);
  // From here on columns count from the first character that is not a blank, so indentation does
  // not shift them.
  std::string t = line.substr(lead);
  const std::string key = upper(t.substr(0, 3));
  switch (setting) {
    case Setting::dosage: {
      if (key != "PED") return line;
      const std::size_t c = t.find("+SEX");
      if (c == std::string::npos) return line;
      // The number must follow "+SEX" without a gap, so the blanks that the fixed width puts in
      // front are removed: 0.25 gives "+SEX0.250000". Whatever followed "+SEX" on the line is
      // dropped.
      std::string v = base::format_of("(f10.6)")(xnew);
      v.pop_back();
      v.erase(0, v.find_first_not_of(' '));
      return indent + t.substr(0, c + 4) + v;
    }
    case Setting::social: {
      if (key != "SOC") return line;
      std::string v = base::format_of("(a,f9.6,2a)")("  ", xnew, "  ", socialeffects.dilmode);
      v.pop_back();
      // Limits the cut to 0 up to the length of t, since substr throws when its start lies beyond
      // the end; the text before the cut stays as it is.
      const std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(std::max(socialeffects.i2soc, 0)), t.size());
      return indent + t.substr(0, c) + v;
    }
    case Setting::kernel: {
      if (key != "KER" || upper(t.substr(0, 6)) != "KERNEL") return line;
      // Column 5 is the last letter of KERNEL, so the search leaves the keyword and finds the name
      // of the effect.
      const std::size_t w = next_word(t, 5);
      if (w == std::string::npos) return line;
      const std::size_t we = t.find(' ', w);
      const std::string name = t.substr(w, we == std::string::npos ? std::string::npos : we - w);
      const std::string want(base::trim_right(model.krandom(geninverse.krndgk)));
      // Several effects may have a kernel line; only the one whose name equals that of effect
      // krndgk, case included, gets the new value.
      if (name != want) return line;
      const std::size_t b = next_word(t, w);
      if (b == std::string::npos) return line;
      // The text from the old value to the end of the line gives way to the new one, without the
      // first character of its list format.
      return indent + t.substr(0, b) + free_value(xnew).substr(1);
    }
    case Setting::metafounder: {
      if (key != "MET") return line;
      const std::size_t b = next_word(t, 6);
      if (b == std::string::npos) return line;
      return indent + t.substr(0, b) + free_value(xnew).substr(1);
    }
    case Setting::hlambda: {
      if (key != "HIN") return line;
      const std::size_t w = next_word(t, 6);
      if (w == std::string::npos) return line;
      const std::size_t we = std::min(t.find(' ', w), t.size());
      // Changes t itself, so the second word goes out in capitals even when it does not begin with
      // LAM and no value is replaced.
      for (std::size_t k = w; k < we; ++k) t[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[k])));
      if (t.compare(w, 3, "LAM") != 0) return indent + t;
      const std::size_t b = next_word(t, w);
      if (b == std::string::npos) return indent + t;
      return indent + t.substr(0, b) + free_value(xnew).substr(1);
    }
    case Setting::none:
      break;
  }
  return line;
}

}  // namespace quad_approx_internal

void quad_approx() {
  using namespace quad_approx_internal;
  const std::string name(base::trim_right(filenames.quapproxfile));
  require_regular_input(name);
  if (!std::filesystem::exists(name)) {
    errorlines.errl.put(1, "File \"" + name + "\" with the points for the quadratic approximation does not exist");
    errorlines.errl.put(2, "(it receives one line per analysis that scans a setting)");
    write_errlines(1, 2, true);
  }
  // One point a line: the setting and the log likelihood, then on the
  // lines of a kernel scan the name of the effect (not a number). Blank
  // lines hold no point; any other line that is not such a point is
  // refused, never taken as the end of the points.
  base::FreeReader in(name);
  std::vector<std::pair<double, double>> points;
  std::vector<std::int64_t> point_lines;
  const std::string give = "give the setting and the log likelihood of an analysis, and after them at most the "
                           "name of the effect of a kernel scan";
  while (in.next_record()) {
    const int items = in.item_count();
    if (items < 2) in.fail("1 value where a point holds 2 (" + give + ")");
    if (items > 3) in.fail(std::to_string(items) + " items where a point holds at most 3 (" + give + ")");
    const double x = in.item_real(1), y = in.item_real(2);
    // A number in third place is refused, because only the name of an effect may stand there.
    if (items == 3 && base::to_real(in.item_text(3)))
      in.fail_item(3, "a third value where a point holds 2 (" + give + ")");
    points.emplace_back(x, y);
    // Kept in step with points, so that one index gives both a point and its line for the
    // messages.
    point_lines.push_back(in.line_number());
  }
  std::size_t best = 0;
  double ymax = -1e35;
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::cout << base::format_of("(i4, f12.6,f20.6)")(static_cast<long long>(k + 1), points[k].first,
                                                     points[k].second);
    // With equal likelihoods the earlier point stays the best, because the comparison is strict.
    if (points[k].second > ymax) {
      ymax = points[k].second;
      best = k;
    }
  }
  // points[best] below needs at least one point, so the run must not get past this block with an
  // empty list.
  if (points.empty()) {
    errorlines.errl.put(1, "File \"" + name + "\" holds no points for the quadratic approximation");
    errorlines.errl.put(2, " ... give one line for each analysis: the setting and its log likelihood, and after them");
    errorlines.errl.put(3, "     at most the name of the effect of a kernel scan");
    write_errlines(1, 3, true);
  }
  double x[3] = {0.0, points[best].first, 0.0};
  // -1e35 marks a side for which no point has been found yet.
  double y[3] = {-1e35, points[best].second, -1e35};
  std::int64_t triplet_lines[3] = {0, point_lines[best], 0};
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (k == best) continue;
    const auto [px, py] = points[k];
    // The neighbour is the highest point on its side, not the nearest. With 0.1: -12, 0.2: -10.5,
    // 0.3: -10 and 0.5: -11 the triplet is 0.2, 0.3, 0.5. A second point at the same setting as
    // the best belongs to neither side.
    if (px < x[1] && py > y[0]) {
      x[0] = px;
      y[0] = py;
      triplet_lines[0] = point_lines[k];
    } else if (px > x[1] && py > y[2]) {
      x[2] = px;
      y[2] = py;
      triplet_lines[2] = point_lines[k];
    }
  }
  // A side still holding its mark means that the best point lies at the end of the scan, where the
  // peak is not enclosed.
  if (y[0] < -1e34 || y[1] < -1e34 || y[2] < -1e34) {
    std::cout << base::list_line("-> triplet not valid - check points available")
              << base::list_line("Factor ", x[0], x[1], x[2]) << base::list_line("LogLike", y[0], y[1], y[2])
              << std::flush;
    throw ProgrammedStop("quad_approx: no point on one side of the best one in \"" + name + "\" (line " +
                         std::to_string(point_lines[best]) + "): give points on both sides of it");
  }
  std::cout << base::list_line("Triplet of points selected:")
            << base::format_of("(1x,a,3f18.6)")("Factor ", x[0], x[1], x[2])
            << base::format_of("(1x,a,3f18.3)")("LogLike", y[0], y[1], y[2]);
  bool fail = false;
  // Because the middle point is the highest, a parabola that does not fail has its peak between
  // x[0] and x[2].
  const double xnew = quapprox(x, y, fail);
  std::cout << base::format_of("(1x,a,f10.6)")("Optimum of parabola at     ", xnew)
            << base::format_of("(1x,a,f10.6)")(" ... change from previous  ", xnew - x[1]) << std::flush;
  const std::string triplet = "lines " + std::to_string(triplet_lines[0]) + ", " + std::to_string(triplet_lines[1]) +
                              " and " + std::to_string(triplet_lines[2]) + " of \"" + name + "\"";
  if (fail) {
    ScreenAndLog() << base::list_line("The points of " + triplet + " lie on a straight line: give points around the",
                                 "maximum of the log likelihood");
    stoptarsil();
  }
  double se = 0.0;
  // The standard error is worked out only when the peak is less than 0.05 from the best point:
  // with the best at 0.30, a peak at 0.34 gets one, while one at 0.36 leaves se at 0.
  if (std::fabs(xnew - x[1]) < 0.05) {
    se = quapprse(x, y);
    std::cout << base::format_of("(1x,a,f10.6)")(" ... approximate std. error", se);
  }
  // Very large inputs can overflow to infinity or NaN, and a NaN also slips past the straight-line
  // test in quapprox. This stands before the output so that no such value reaches a file.
  if (!std::isfinite(xnew) || !std::isfinite(se))
    throw ProgrammedStop("Error reading file \"" + name + "\": the points of " + triplet.substr(0, triplet.find(" of ")) +
                         " give no finite optimum (values too large): give the settings and log likelihoods of the "
                         "analyses");
  {
    // Written before the parameter file is looked for, so the optimum is kept even when that file
    // does not exist.
    base::TextOutFile last("last_qapprox");
    last << base::format_of("(2f12.5,a)")(xnew, se, "  quapprox");
    last.commit();
  }
  const std::string par(base::trim_right(filenames.parfile));
  if (!std::filesystem::exists(par)) {
    errorlines.errl.put(1, "Parameter file \"" + par + "\" not found: \"trznew.par\" with the new value is not written");
    write_errlines(1, 1, true);
  }
  {
    require_regular_input(par, "Parameter file");
    base::TextInputFile pin(par);
    base::TextOutFile out("trznew.par");
    const Setting setting = scanned_setting();
    for (std::string line; std::getline(pin, line);) {
      // getline removes only the line feed, so the carriage return of a CR LF file is taken off
      // here and the copy has plain line feeds.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A tab separates items as a blank does; a line left as it was keeps
      // its tabs.
      const std::string blanked = base::blanks_for_tabs(line);
      // new_line gives back its input when it replaces nothing, and equality then selects the
      // original line with its tabs. With Setting::none the whole file is copied this way.
      const std::string changed = new_line(blanked, setting, xnew);
      out << (changed == blanked ? line : changed) << "\n";
    }
    out.commit();
  }
  std::cout << base::list_line("Written out parameter file \"trznew.par\" - check it! ") << std::flush;
  tarsildone();
}

}  // namespace tarsil
