// SPECIAL lines SOCIAL (a social effect: its random effect, the effect that
// forms the groups, the largest group and the dilution) and KERNEL (a
// Gaussian-kernel relationship matrix for a random effect and its
// bandwidth). Both resolve the names against the model read before them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/format.h"
#include "base/stops.h"
#include "input/parfile/parlines.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/trzroutines.h"
#include "state/geninverse.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/ppline.h"
#include "state/socialeffects.h"

namespace tarsil::readparfile {

namespace {

constexpr std::int32_t last_message_line = 125;

std::string quoted(const std::string& name) {
  std::string q(1, '"');
  q.append(rtrim(name)).push_back('"');
  return q;
}

// Number of random effects with a covariance matrix whose names can be
// looked at (none before the per-matrix tables exist).
std::int32_t named_effects() {
  if (!model.krandom.allocated()) return 0;
  return std::min(numbers.krand, std::int32_t(model.krandom.ubound()));
}

// The part of a name after its first "+"; the whole name when it has none.
std::string after_plus(const std::string& name) {
  std::int32_t p = 0;
  findsym(name, 20, '+', p);
  return p > 0 ? rtrim(std::string_view(name).substr(std::size_t(p))) : rtrim(name);
}

// Lines 1 and 2 are filled; adds the names of the random effects with a
// covariance matrix, one per line, and stops.
[[noreturn]] void list_effects_and_stop() {
  std::int32_t last = 2;
  for (std::int32_t k = 1; k <= named_effects() && last < last_message_line; ++k)
    errline(++last, "   RE in model:  " + quoted(model.krandom(k)));
  write_errlines(1, last, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines stops
}

// The current line as the second line of a message.
void current_line_to(std::int32_t i) {
  std::string l(1, ' ');
  errline(i, l.append(rtrim(ppline.pline)));
}

// The first two values of a free-format record as reals: blanks, or a
// comma with blanks around it, between them; a slash ends the record. end:
// the place after the second value; first, when given, takes the text of
// the first value.
bool two_reals(std::string_view text, double& a, double& b, std::size_t& end, std::string* first = nullptr) {
  double* out[2] = {&a, &b};
  std::size_t p = 0;
  for (int k = 0; k < 2; ++k) {
    bool comma = false;
    while (p < text.size() && (text[p] == ' ' || (text[p] == ',' && !comma && k > 0))) {
      if (text[p] == ',') comma = true;
      ++p;
    }
    if (p >= text.size() || text[p] == ',' || text[p] == '/') return false;
    std::size_t e = text.find_first_of(" ,/", p);
    if (e == std::string_view::npos) e = text.size();
    if (!ld_real(text.substr(p, e - p), *out[k])) return false;
    if (k == 0 && first != nullptr) *first = std::string(text.substr(p, e - p));
    p = e;
  }
  end = p;
  return true;
}

// The table of special dilution factors: ndilusr lines of the parameter
// file, each a group size and its factor.
void read_dilution_table() {
  auto& se = socialeffects;
  const std::int32_t n = se.ndilusr;
  // The lines are read first and the table created at its full size after,
  // so that a count far beyond the lines of the file cannot claim memory.
  std::vector<std::pair<double, double>> rows;
  for (std::int32_t k = 1; k <= n; ++k) {
    std::int32_t status = 0;
    get_pline(status);
    double size = 0, factor = 0;
    std::size_t end = 0;
    std::string size_text;
    bool ok = status == 0 && two_reals(ppline.pline, size, factor, end, &size_text);
    // The group size is a count within 4 bytes.
    if (ok && !(std::fabs(size) <= 2147483647.0)) ok = false;
    if (!ok) {
      errline(1, " Error reading special dilution factors - factor no." + num((long long)k));
      current_line_to(2);
      write_errlines(1, 2, true);
    }
    // A group holds a whole number of members: a size with a fraction
    // (4.6) would be the factor of the size it rounds to.
    const std::string what = "Special dilution factor no." + std::to_string(k) + ": the group size";
    const char* give = "give the group size of each factor as a whole number, the number of members of a group (1 or "
                       "more),\nthen its factor";
    if (whole_count(size, size_text, what, give) < 1) parerr(what + " " + size_text + " is below 1", give);
    // Nothing but a comma, a slash or a note after the two values.
    std::int32_t last = static_cast<std::int32_t>(end);
    if (col(last + 1) == '/') last = 90;
    items_end(Line::special_option, last,
              "a line of the table of dilution factors takes a group size and its factor (a note after them begins "
              "with #)");
    rows.emplace_back(size, factor);
  }
  if (se.dilfactor.allocated()) throw ProgrammedStop("alloc dilfactor");
  try {
    se.dilfactor.allocate(1, 2, 1, n);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc dilfactor");
  }
  se.dilfactor.fill(-99.0);
  for (std::int32_t k = 1; k <= n; ++k) {
    se.dilfactor(1, k) = rows[std::size_t(k - 1)].first;
    se.dilfactor(2, k) = rows[std::size_t(k - 1)].second;
  }
  std::cout << " \"Special\" dilution factors found:\n";
  const base::Format& row = base::format_of("(i4,' group size =',i6,' dilution =',g13.6)");
  for (std::int32_t k = 1; k <= n; ++k)
    std::cout << row(k, std::int32_t(std::lround(se.dilfactor(1, k))), se.dilfactor(2, k));
}

// A value of the current line: its text and first and last columns.
struct LineValue {
  std::int32_t first = 0, last = 0;
  std::string text;
};

// The values of the current line after column from, separated by blanks or
// one comma, up to a note.
std::vector<LineValue> values_after(std::int32_t from) {
  std::vector<LineValue> out;
  std::int32_t c = from + 1;
  for (;;) {
    while (c <= 90 && col(c) == ' ') ++c;
    if (!out.empty() && c <= 90 && col(c) == ',') {
      ++c;
      while (c <= 90 && col(c) == ' ') ++c;
    }
    if (c > 90 || col(c) == parameters.cmtsymbol) break;
    const std::int32_t a = c;
    while (c <= 90 && col(c) != ' ' && col(c) != ',') ++c;
    if (c == a) ++c;  // a second comma stands as a value of its own
    out.push_back({a, c - 1, cols(a, c - 1)});
  }
  return out;
}

// Position of the social effect's covariance matrix among the random
// effects; the stop with the list of them when it has none.
void find_social_matrix() {
  auto& se = socialeffects;
  const std::string name = rtrim(se.social_effect);
  for (std::int32_t k = 1; k <= named_effects(); ++k) {
    const std::string kr = options.sigam ? after_plus(model.krandom(k)) : rtrim(model.krandom(k));
    if (kr == name) {
      se.kksocial = k;
      return;
    }
  }
  errline(1, " No match found among RE for \"social\" effect");
  errline(2, "   Name given: " + quoted(name));
  list_effects_and_stop();
}

// For each trait: the social effect among its random effects, and the
// effect that forms the groups among its fixed or extra effects.
void find_social_terms() {
  auto& se = socialeffects;
  const std::string name = rtrim(se.social_effect);
  const std::string group = rtrim(se.social_group);
  for (std::int32_t i = 1; i <= numbers.nq; ++i) {
    for (std::int32_t j = 1; j <= numbers.nrand(i); ++j) {
      std::string rn = rtrim(model.random(j, i));
      if (options.randreg) {
        std::int32_t p = 0;
        findsym(model.random(j, i), 20, '(', p);
        if (p > 0) rn = rtrim(rn.substr(0, std::size_t(p - 1)));
      }
      if (rn == name) {
        se.ksocial(i) = j;
        break;
      }
    }
    if (se.ksocial(i) == 0) {
      errline(1, " No match for social effect " + quoted(name));
      write_errlines(1, 1, true);
    }
    const std::string cov = rtrim(model.covrand(se.ksocial(i), i));
    if (cov != "NRM" && cov != "GIN") {
      errline(1, " Social effect *not* a genetic effect?");
      errline(2, " Covariance option given is \"" + cov + "\"!");
      write_errlines(1, 2, false);
    }
    for (std::int32_t j = 1; j <= numbers.nfix(i) && se.lsocial(i) == 0; ++j)
      if (rtrim(model.fixed(j, i)) == group) se.lsocial(i) = j;
    for (std::int32_t j = 1; j <= numbers.next(i) && se.lsocial(i) == 0; ++j)
      if (rtrim(model.extra(j, i)) == group) se.lsocial(i) = -j;
    if (se.lsocial(i) != 0) continue;
    errline(1, " No match found among FIX/EXT effects for \"social\" group");
    errline(2, "   Name given: " + quoted(group));
    const base::Format& entry = base::format_of("(a,2x,i6,2x,a)");
    std::int32_t last = 2;
    for (std::int32_t j = 1; j <= numbers.nfix(i) && last < last_message_line; ++j)
      errline(++last, entry("   FIX in model:", j, quoted(model.fixed(j, i))));
    for (std::int32_t j = 1; j <= numbers.next(i) && last < last_message_line; ++j)
      errline(++last, entry("   EXT in model:", j, quoted(model.extra(j, i))));
    write_errlines(1, last, true);
  }
}

}  // namespace

void social_opts() {
  auto& se = socialeffects;
  if (model.anal_type < 3) {
    errline(1, " SOCIAL models only available for RR analyses");
    write_errlines(1, 1, true);
  }
  if (options.principal) {
    errline(1, " SOCIAL models not available for PC analyses");
    write_errlines(1, 1, true);
  }
  if (se.lsocial.allocated() || se.ksocial.allocated()) throw ProgrammedStop("alloc lsocial");
  try {
    se.lsocial.assign(1, numbers.nq, 0);
    se.ksocial.assign(1, numbers.nq, 0);
  } catch (const ProgrammedStop&) {
    internal_fault("alloc lsocial");
  }
  se.dilmode = "    ";
  options.socialint = true;

  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Name for \"social\" effect !");
  se.social_effect = model_name(item(), "Name for \"social\" effect", false);
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Name for \"social\" group !");
  se.social_group = model_name(item(), "Name for \"social\" group", false);
  // After the names: the largest group size, then optionally the dilution
  // factor, its target and (NUSR) the number of lines of the table; values
  // separated by blanks or one comma, and nothing after them but a note.
  const std::string takes =
      "a SOCIAL line takes the social effect, the effect of its groups, the largest group size\n"
      "and, optionally, a dilution factor and NTWO, NBAR or NUSR <n> (a note after them begins with #)";
  const std::vector<LineValue> v = values_after(ppline.i2);
  // A group holds at least one member.
  std::int32_t mx = 0;
  if (v.empty() || !ld_int(v[0].text, mx) || mx < 1) parerr("Max. size of \"social\" group !");
  se.mxsgsize = mx;
  se.mxsg_place = current_line_place();
  // The mates' lists are sized by it: one that the memory cannot hold names
  // this line.
  if (mx >= 1000000)
    base::note_size_origin(mx, current_line_place() + ": the largest social group of " + std::to_string(mx),
                           "give the size of the largest group of the data");
  se.i2soc = v[0].last;
  std::size_t used = 1;

  se.dilution = 0.0;
  se.dilset = false;
  if (v.size() > 1) {
    double d = 0;
    if (!ld_real(v[1].text, d)) parerr("Social \"dilution\" factor!");
    se.dilution = d;
    se.dilset = true;
    se.dilmode = "NTWO";
    used = 2;
    if (v.size() > 2) {
      se.dilmode = upper(v[2].text.substr(0, 4));
      if (v[2].text.size() < 4 || (se.dilmode != "NBAR" && se.dilmode != "NTWO" && se.dilmode != "NUSR"))
        parerr("Invalid code for dilution target", "give NTWO, NBAR or NUSR <n> after the dilution factor");
      used = 3;
    }
  }
  if (se.dilmode == "NUSR") {
    se.ndilusr = -1;
    se.dilution = -99.0;
    std::int32_t n = -1;
    if (v.size() > 3 && ld_int(v[3].text, n)) se.ndilusr = n;
    if (se.ndilusr < 2) {
      errline(1, " Trying to read no. of special dilution factors to be read");
      errline(2, " Read error or invalid code");
      write_errlines(1, 2, true);
    }
    used = 4;
  }
  if (v.size() > used) words_end(Line::special_option, v[used].first - 1, takes);
  if (se.dilmode == "NUSR") read_dilution_table();
  find_social_matrix();
  find_social_terms();
}

void get_bandwith() {
  auto& gi = geninverse;
  if (!gi.gkband.allocated()) {
    // One entry for every covariance matrix the model can have, so that
    // effects whose VAR lines follow the SPECIAL block have theirs too.
    const std::int32_t n =
        std::max(numbers.krand, model.krandom.allocated() ? std::int32_t(model.krandom.ubound()) : 0);
    if (gi.gkernel.allocated()) throw ProgrammedStop("all gkband");
    try {
      gi.gkband.assign(1, n, -1.0);
      gi.gkernel.assign(1, n, false);
    } catch (const ProgrammedStop&) {
      internal_fault("all gkband");
    }
    gi.krndgk = -1;
  }
  next_var(ppline.i1, ppline.i2);
  const std::string name =
      ppline.i2 <= 90 ? rtrim(model_name(item(), "Name of random effect for kernel matrix", false)) : std::string();
  std::int32_t k = 0;
  for (std::int32_t m = 1; m <= named_effects() && k == 0 && !name.empty(); ++m)
    if (rtrim(model.krandom(m)) == name || (options.sigam && after_plus(model.krandom(m)) == name)) k = m;
  if (k == 0) {
    errline(1, " No match found among RE for kernel matrix ");
    errline(2, "   Name given: " + quoted(name));
    list_effects_and_stop();
  }
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) {
    errline(1, " No bandwidth parameter found");
    current_line_to(2);
    write_errlines(1, 2, true);
  }
  double band = 0;
  const std::int32_t band_end = values_end(ppline.i1, 1);
  if (!ld_real(cols(ppline.i1, band_end), band)) {
    errline(1, " Failed to read bandwidth parameter");
    current_line_to(2);
    write_errlines(1, 2, true);
  }
  items_end(Line::special_option, band_end,
            "a KERNEL line takes the random effect and its bandwidth (a note after them begins with #)");
  if (band < numbers.zero) {
    errline(1, " Invalid bandwidth parameter found" + num(band));
    current_line_to(2);
    // The kernel divides by the squared bandwidth, and its logarithm is
    // estimated: zero and negative values cannot be used.
    write_errlines(1, 2, band <= 0.0);
  }
  gi.gkband(k) = band;
  gi.gkernel(k) = true;
  gi.ggkernel = true;
  if (gi.krndgk < 0) gi.krndgk = k;
}

}  // namespace tarsil::readparfile
