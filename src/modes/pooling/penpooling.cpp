// The pooling run mode (--pool): the driver, the choice of the pseudo
// pedigree, the built-in family designs, the listing of the design and the
// side-by-side table of all estimations.
#include "modes/penpooling.h"

#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "covariances/covs2parvec.h"
#include "estimation/get_estimates.h"
#include "input/parfile/readparfile.h"
#include "linalg/qjroutines.h"
#include "modes/itsum/get_filenames.h"
#include "modes/pooling/pool_internal.h"
#include "penalties/pentarget.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

namespace tarsil {

namespace penpooling_internal {

std::string trimmed(const std::string& s) { return std::string(base::trim_right(s)); }

// A banner of 78 fill characters with a title from column 6 to column end.
std::string banner(char fill, const std::string& title, std::size_t end) {
  std::string line(78, fill);
  std::string field = title;
  // The title field covers columns 6 to end: with end 36 it is 31 characters wide, so the 27 of "
  // Pseudo pedigree structure " get four blanks before the fill resumes. A title longer than end -
  // 5 is not cut but runs on over the fill, and past 73 characters the line grows beyond 78.
  if (field.size() < end - 5) field.resize(end - 5, ' ');
  line.replace(5, field.size(), field);
  return line.substr(0, std::max<std::size_t>(78, 5 + field.size()));
}

std::string re_title(const char* text, std::int32_t k) {
  return std::string(text) + base::format_of("(i3)")(k).substr(0, 3) + "   \"" + trimmed(model.krandom(k)) +
         "\"  ";
}

// Numbers the lines from 1 in errorlines.errl and hands that range to write_errlines, whose last
// argument true asks for the run to end. The throw keeps the [[noreturn]] promise should that call
// come back, so callers need no code after a refusal.
[[noreturn]] void refuse(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, true);
  throw ProgrammedStop("exit");  // not reached
}

// Models the pooling likelihood cannot treat, refused before anything is
// read.
void refuse_unsuitable_models() {
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (model.krfit(k) < model.kkfit(k))
      refuse({"Pooling of estimates (--pool): reduced rank covariance matrix for " +
                  (k == 0 ? std::string("the residual") : "RE \"" + trimmed(model.krandom(k)) + "\""),
              "  ... rank of fit " + std::to_string(model.krfit(k)) + " below order of fit " +
                  std::to_string(model.kkfit(k)) + ": every pooled point would be invalid",
              "  ... pool full rank matrices (order of fit = rank of fit)"});
  // The pooling likelihood, its derivatives and its results take every
  // diagonal place of a matrix as a parameter of its own.
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    if (model.diagon1.allocated() && k <= model.diagon1.ubound() && model.diagon1(k) && model.kkfit(k) > 1)
      refuse({"Pooling of estimates (--pool): one common variance (DIAG1) for " +
                  (k == 0 ? std::string("the residual") : "RE \"" + trimmed(model.krandom(k)) + "\""),
              "  ... pooling estimates each variance of a diagonal matrix on its own",
              "  ... give DIA (a diagonal matrix) or a full matrix for it"});
  // A matrix of lower order holds the leading traits only: it needs the
  // effect to be fitted for traits 1..kkfit, else no trait map exists.
  std::int32_t mfit = 0;
  // The largest order is worked out locally, because pool_setup sets numbers.mfit after these
  // checks.
  for (std::int32_t k = 0; k <= numbers.krand; ++k) mfit = std::max(mfit, model.kkfit(k));
  for (std::int32_t k = 0; k <= numbers.krand; ++k) {
    const std::int32_t kf = model.kkfit(k);
    if (kf >= mfit) continue;
    // The extents are tested before ksfit is read. A table that is absent or too small leaves
    // leading false and so ends in the refusal below.
    bool leading = model.ksfit.allocated() && model.ksfit.ubound(1) >= k && model.ksfit.ubound(2) >= numbers.nq;
    if (leading)
      for (std::int32_t t = 1; t <= numbers.nq; ++t) {
        const bool fitted = model.ksfit(k, t) > 0;
        // Trait t must be fitted exactly when t <= kf. With nq 3 and kf 2, an effect fitted for
        // traits 1 and 2 passes; one fitted for traits 1 and 3 fails at t = 2, as the second row
        // of its matrix would belong to trait 3.
        if (fitted != (t <= kf)) leading = false;
      }
    if (!leading)
      refuse({"Pooling of estimates (--pool): covariance matrix of " +
                  (k == 0 ? std::string("the residual") : "RE \"" + trimmed(model.krandom(k)) + "\"") +
                  " has order of fit " + std::to_string(kf) + " below " + std::to_string(mfit),
              "  ... it must then be fitted for traits 1 to " + std::to_string(kf) +
                  " (no map of its rows to the traits otherwise)"});
  }
}

}  // namespace penpooling_internal

void set_igenhfs() {
  plpool.ires = 0;
  // The number of strata follows from the design word, so plpool.pseudoped must be set before the
  // call: 2 for pathalf, matching the two matrices of get_phsmat, and 3 otherwise, matching the
  // three of get_hfsmat. pool_setup later sizes dfvec and qqall by it.
  plpool.ll = plpool.pseudoped == "pathalf" ? 2 : 3;
  if (numbers.krand == 1) {
    plpool.igen = 1;
    // An effect number of -1 means that the design has no such effect.
    plpool.icsq = -1;
    const std::string& opt = model.kovrnd(1);
    if (opt == "NRM" || opt == "GIN") return;
    // With options.minpar a single effect of another covariance option is let through with a
    // warning; without it the mismatch ends the run.
    if (!options.minpar) {
      errorlines.errl.put(1, "ERROR: pseudo pedigree");
      errorlines.errl.put(2, "Single RE does not have covariance option NRM");
      write_errlines(1, 2, true);
    }
    errorlines.errl.put(1, "Can not check that single RE is a genetic effect");
    errorlines.errl.put(2, " ... continuing assuming it is");
    write_errlines(1, 2, false);
    return;
  }
  // The two effects are told apart by their covariance options and may come in either order: IDE
  // for effect 1 and NRM for effect 2 gives igen 2 and icsq 1. The single-effect case above also
  // takes GIN, but this pair does not.
  if (model.kovrnd(1) == "NRM" && model.kovrnd(2) == "IDE") {
    plpool.igen = 1;
    plpool.icsq = 2;
  } else if (model.kovrnd(2) == "NRM" && model.kovrnd(1) == "IDE") {
    plpool.igen = 2;
    plpool.icsq = 1;
  } else {
    errorlines.errl.put(1, "ERROR: pseudo pedigree");
    errorlines.errl.put(2, "Cannot find pair of RE with covariance options NRM and IDE");
    errorlines.errl.put(3, "Specify family structure explicitly via USR option");
    write_errlines(1, 3, true);
  }
}

void pool_design_choice() {
  using namespace penpooling_internal;
  // One stratum is the value for family designs, where the whole family is one observation vector.
  // The sire designs replace it in set_igenhfs, so this line has to come first.
  plpool.ll = 1;
  if (plpool.pseuped_set) {
    if (plpool.pseuped_inbuilt) {
      pseudo_inbuilt();
    } else if (plpool.pseudoped == "fullsib" || plpool.pseudoped == "pathalf") {
      // The sire designs use the genetic (and, full-sib, one common
      // environment) matrix only: further matrices would never enter the
      // likelihood and would come out unidentified.
      const bool half = plpool.pseudoped == "pathalf";
      const std::int32_t most = half ? 1 : 2;
      if (numbers.krand > most)
        refuse({std::string("ERROR: pseudo pedigree: ") + (half ? "PHS" : "HFS") + " design with " +
                    std::to_string(numbers.krand) + " random effects",
                std::string("  ... the ") + (half ? "paternal half-sib design takes 1" : "full-sib design takes at most 2") +
                    " random effect(s): the others would not enter the likelihood",
                "Specify family structure explicitly via USR option"});
      set_igenhfs();
    }
    return;
  }
  // No design was given, so one is chosen by the number of random effects. Without any, a family
  // of one member is enough: the residual is component 0 of kqvec, and the other effect numbers
  // are marked absent.
  if (numbers.krand == 0) {
    plpool.pseudoped = "nonenon";
    plpool.nfam = 1;
    plpool.lsire = 1;
    plpool.ires = 0;
    plpool.igen = plpool.icsq = plpool.imat = -1;
    plpool.kqvec.set_name("kqvec");
    plpool.kqvec.assign(0, numbers.krand, 0);
    set_pseucov();
  } else if (numbers.krand == 1) {
    // The design word is stored before set_igenhfs reads it. Ten sires with 4 progeny each make 40
    // progeny in this default.
    plpool.pseudoped = "pathalf";
    plpool.lsire = 10;
    plpool.lpro = 4;
    set_igenhfs();
  } else if (numbers.krand == 2) {
    // Ten sires, 5 dams per sire and 4 progeny per dam make 200 progeny. set_igenhfs then requires
    // one effect with NRM and the other with IDE.
    plpool.pseudoped = "fullsib";
    plpool.lsire = 10;
    plpool.ldam = 5;
    plpool.lpro = 4;
    set_igenhfs();
  } else {
    errorlines.errl.put(1, "Model with more than 2 random effects");
    errorlines.errl.put(2, " -> No \"default\" pseudo pedigree structure available");
    errorlines.errl.put(3, "You need to supply a family structure via the USR option");
    write_errlines(1, 3, true);
  }
}

// Fills sire and dam, indexed by animal number from 1, for nmembers members and any outside
// parents after them. For an unknown word it returns false with the three arguments untouched.
// Within the members a parent must have a lower number than its progeny, since pseudo_inbuilt
// works through them in number order and reads the parents' finished rows.
bool inbuilt_pedigree(const std::string& design, std::int32_t& nmembers, base::Vec<std::int32_t>& sire,
                      base::Vec<std::int32_t>& dam) {
  // Members first, then the parents from outside the family (no parents).
  struct Animal {
    std::int32_t s, d;
  };
  std::vector<Animal> a;
  if (design == "family7") {
    nmembers = 7;  // outside parents 8..13: sire and dam of members 1, 2, 3
    a = {{8, 9}, {10, 11}, {12, 13}, {1, 2}, {1, 2}, {1, 3}, {1, 3}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  } else if (design == "bondari") {
    nmembers = 8;  // outside: S 9, D1 10, D2 11, M1 12, M2 13
    a = {{9, 10}, {9, 10}, {9, 11}, {9, 11}, {12, 1}, {12, 1}, {4, 13}, {4, 13},
         {0, 0},  {0, 0},  {0, 0},  {0, 0},  {0, 0}};
  } else if (design == "famil11") {
    // Here and in famil17 the parents are members themselves, so no outside animals follow and the
    // length of the list equals nmembers.
    nmembers = 11;
    a = {{0, 0}, {0, 0}, {0, 0}, {1, 3}, {1, 3}, {2, 3}, {2, 3}, {2, 4}, {2, 4}, {1, 7}, {1, 7}};
  } else if (design == "famil17") {
    nmembers = 17;
    a = {{0, 0}, {0, 0}, {0, 0}, {0, 0},   {1, 2},   {1, 2},  {1, 3},  {1, 3}, {0, 0},
         {4, 5}, {4, 5}, {8, 9}, {8, 9}, {0, 11}, {0, 11}, {12, 0}, {12, 0}};
  } else {
    return false;
  }
  const auto n = static_cast<std::int32_t>(a.size());
  sire.allocate(1, n);
  dam.allocate(1, n);
  for (std::int32_t i = 1; i <= n; ++i) {
    sire(i) = a[static_cast<std::size_t>(i - 1)].s;
    dam(i) = a[static_cast<std::size_t>(i - 1)].d;
  }
  return true;
}

// Lists the effects present in kqvec, checks their covariance options, then derives the
// coefficients between family members from the pedigree. It allocates neither kqvec nor pseucov
// and takes the family size from plpool.nfam, so these must be in place before the call.
void pseudo_inbuilt() {
  plpool.kqvec(0) = plpool.ires;
  std::int32_t pos = 0;
  errorlines.errl.put(1, "Mismatch pseudo family: RE numbers & covariance option");
  struct Role {
    std::int32_t r;
    const char* option;
    const char* label;
  };
  const Role roles[3] = {{plpool.igen, "NRM", "  Direct additive genetic"},
                         {plpool.imat, "NRM", "  Maternal additive genetic"},
                         {plpool.icsq, "IDE", "  Maternal permanent environ."}};
  for (const Role& role : roles) {
    if (role.r < 1) continue;
    // The list has no gaps: pos moves on for effects that are present only. With igen 2, imat -1
    // and icsq 1, kqvec holds ires, 2, 1 in places 0 to 2.
    plpool.kqvec(++pos) = role.r;
    const std::string& opt = model.kovrnd(role.r);
    if (opt != role.option) {
      errorlines.errl.put(2, std::string(role.label) + base::format_of("(i12)")(role.r).substr(0, 12) + "  " + opt);
      write_errlines(1, 2, true);
    }
  }
  std::int32_t nmem = 0;
  base::Vec<std::int32_t> sire("sire"), dam("dam");
  // A word that inbuilt_pedigree does not know leaves pseucov as it was.
  if (!inbuilt_pedigree(plpool.pseudoped, nmem, sire, dam)) return;
  // Numerator relationships of all animals by the tabular method, parents
  // (the animals from outside, then the members in order) first.
  const auto nall = static_cast<std::int32_t>(sire.size());
  std::vector<std::int32_t> order;
  for (std::int32_t i = nmem + 1; i <= nall; ++i) order.push_back(i);
  for (std::int32_t i = 1; i <= nmem; ++i) order.push_back(i);
  base::Mat<double> a(nall, nall, "relationships");
  a.fill(0.0);
  for (std::size_t ox = 0; ox < order.size(); ++ox) {
    const std::int32_t x = order[ox];
    const std::int32_t s = sire(x), d = dam(x);
    for (std::size_t oy = 0; oy < ox; ++oy) {
      const std::int32_t y = order[oy];
      // The relationship of x with an earlier animal y is the mean of its parents' relationships
      // with y, an unknown parent counting 0. In family7, animals 4 and 5 (both from 1 and 2) get
      // 0.5 * 0.5 + 0.5 * 0.5 = 0.5, while 4 and 6, which share only parent 1, get 0.25.
      const double v = 0.5 * (s > 0 ? a(s, y) : 0.0) + 0.5 * (d > 0 ? a(d, y) : 0.0);
      a(x, y) = a(y, x) = v;
    }
    // The diagonal is 1 plus the inbreeding, half the relationship between the parents: parents
    // related by 0.5 would give 1.25. With a parent unknown it stays 1.
    a(x, x) = 1.0 + ((s > 0 && d > 0) ? 0.5 * a(s, d) : 0.0);
  }
  const std::int32_t f = plpool.nfam;
  for (std::int32_t i = 1; i <= f; ++i)
    for (std::int32_t j = i; j <= f; ++j) {
      const std::int32_t pos_ij = ihmssf(i, j, f);
      // The maternal coefficient is the relationship between the two dams. In family7, members 2
      // and 4 have dams 11 and 2, mother and daughter, which gives 0.5. The diagonal is set to 1
      // directly because a founder has no known dam to look up.
      const std::int32_t di = dam(i), dj = dam(j);
      const double direct = a(i, j);
      const double maternal = i == j ? 1.0 : (di > 0 && dj > 0 ? a(di, dj) : 0.0);
      // Members share this effect when they have the same dam. The test di > 0 keeps two unknown
      // dams, both coded 0, from counting as one.
      const double mpe = (i == j || (di > 0 && di == dj)) ? 1.0 : 0.0;
      if (plpool.igen >= 1) plpool.pseucov(pos_ij, plpool.igen) = direct;
      if (plpool.imat >= 1) plpool.pseucov(pos_ij, plpool.imat) = maternal;
      if (plpool.icsq >= 1) plpool.pseucov(pos_ij, plpool.icsq) = mpe;
    }
}

void write_pseudoped() {
  using namespace penpooling_internal;
  const std::string& d = plpool.pseudoped;
  if (d == "nonenon") return;
  base::StagedPart out(trimmed(filenames.partestfile));
  out << "\n" << banner('=', " Pseudo pedigree structure ", 36) << "\n";
  auto count = [&](const char* label, std::int32_t v) {
    out << base::format_of("(a,t25,1h=,i7)")(label, v);
  };
  if (d == "pathalf") {
    out << " Paternal half-sib design\n";
    count(" No. of sires", plpool.lsire);
    count(" No. of progeny/sire", plpool.lpro);
  } else if (d == "fullsib") {
    out << " Hierarchical full-sib design\n";
    count(" No. of sires", plpool.lsire);
    count(" No. of dams/sire", plpool.ldam);
    count(" No. of progeny/dam", plpool.lpro);
  } else if (d == "family7" || d == "famil11" || d == "famil17" || d == "bondari" || d == "userdef") {
    const char* title = d == "family7"   ? " Minimum 2 generation family"
                        : d == "famil11" ? " Minimum 3 generation family"
                        : d == "famil17" ? " Expanded Bondari's design "
                        : d == "bondari" ? " Bondari's design"
                                         : " User defined structure";
    out << title << "\n";
    count(" No. of families", plpool.lsire);
    count(" No. individuals/fam.", plpool.nfam);
    const std::int32_t f = plpool.nfam;
    for (std::int32_t k = 1; k <= numbers.krand; ++k) {
      std::string line(78, ' ');
      const std::string t = re_title(" Coefficients for RE", k);
      line.replace(5, t.size(), t);
      out << "\n" << line << "\n";
      for (std::int32_t i = 1; i <= f; ++i) {
        std::vector<double> row;
        // The full row is printed although pseucov keeps one value per pair, so ihmssf is also
        // called with j below i here.
        for (std::int32_t j = 1; j <= f; ++j) row.push_back(plpool.pseucov(ihmssf(i, j, f), k));
        // Twelve coefficients fit on a line. A row of famil17 has 17, so five go on to a second
        // line, again from column 5 and without the member number.
        out << base::format_of("(i3,(t5,12f8.4))")(i, std::span<const double>(row));
      }
    }
  }
  out.close_part();
}

// Column 0 of the tables is the estimation without penalty, columns 1 to npenal the tuning
// factors. The routine overwrites parts of plpool.zig with ratios and correlations once the
// covariances are printed, so it can run once only, after the last estimation.
void side_by_side() {
  using namespace penpooling_internal;
  const std::int32_t npenal = penalties.npenal, q = numbers.mfit, krand = numbers.krand;
  base::StagedPart out(trimmed(filenames.partestfile));
  auto gen = [](double v) { return base::format_of("(g13.6)")(v).substr(0, 13); };
  // Both branches give 13 characters, the width of gen, so a blank for a value that is not finite
  // keeps the columns in line.
  auto ratio = [](double v) {
    return std::isfinite(v) ? base::format_of("(f7.3,6x)")(v).substr(0, 13) : std::string(13, ' ');
  };
  auto row = [&](const std::string& head, const std::vector<std::string>& values) {
    std::string lead = head;
    lead.resize(19, ' ');
    std::string line = lead;
    for (std::size_t v = 0; v < values.size(); ++v) {
      // Ten values go on a line; 13 estimations give one line of ten and one of three, indented by
      // the 19 columns of the heading.
      if (v > 0 && v % 10 == 0) {
        out << line << "\n";
        line = std::string(19, ' ');
      }
      line += values[v];
    }
    out << line << "\n";
  };
  auto ij_head = [](std::int32_t i, std::int32_t j, const std::string& text) {
    return base::format_of("(2i3)")(i, j).substr(0, 6) + "  " + text;
  };
  out << "\n" << banner('=', " Estimates side by side ", 30) << "\n";
  {
    std::vector<std::string> v;
    for (std::int32_t t = 0; t <= npenal; ++t) v.push_back(gen(penalties.ptvec(t)));
    out << "\n";
    row("Tuning factor", v);
  }
  if (plpool.krand1 > 0) {
    // fnormp and fnorm start at 1, so the column of the unpenalised estimation is a plain 0 put in
    // by hand.
    std::vector<std::string> v{gen(0.0)};
    for (std::int32_t t = 1; t <= npenal; ++t) v.push_back(gen(plpool.fnormp(t)));
    out << "\n";
    row("Froben. Norm-Phen", v);
  }
  {
    std::vector<std::string> v{gen(0.0)};
    for (std::int32_t t = 1; t <= npenal; ++t) v.push_back(gen(plpool.fnorm(t)));
    row("Sum(Froben. Norm)", v);
  }
  std::int32_t ij = 0;
  for (std::int32_t k = 0; k <= plpool.krand1; ++k) {
    bool omitted = false;
    if (k == 0)
      out << "\n" << banner('*', " Estimates of residual covariances  ", 42) << "\n";
    else if (k == krand + 1)
      out << "\n" << banner('*', " Estimates of phenotypic covariances  ", 44) << "\n";
    else
      out << "\n" << banner('*', re_title(" Estimates for RE", k), trimmed(model.krandom(k)).size() + 33) << "\n";
    for (std::int32_t i = 1; i <= q; ++i)
      for (std::int32_t j = i; j <= q; ++j) {
        // The counter runs on over the matrices and must move before the skip below, or later
        // names would shift. With q = 3 the residual takes 1 to 6 and the first random effect 7 to
        // 12; numbers past the end of covnames get a blank name.
        ++ij;
        if (k == 0 && residualvars.fixres.allocated() && ij <= residualvars.fixres.ubound() && residualvars.fixres(ij)) {
          omitted = true;
          continue;
        }
        // In the units of the traits.
        const double u = pooled_row_unit(k, i) * pooled_row_unit(k, j);
        std::vector<std::string> v;
        // The unit product is applied to the printed value alone, so zig stays in standard units
        // for the ratios below. Row units of 2 and 5 turn a covariance of 0.3 into 3.
        for (std::int32_t t = 0; t <= npenal; ++t) v.push_back(gen(plpool.zig(j, i, k, t) * u));
        const std::string name = ij <= estimates.covnames.ubound() ? estimates.covnames(ij) : std::string();
        row(ij_head(i, j, base::pad(name, 11).substr(0, 11)), v);
      }
    if (omitted) out << " Residual covariances fixed at zero omitted\n";
  }
  for (std::int32_t k = 1; k <= krand; ++k) {
    const std::int32_t kf = model.kkfit(k);
    for (std::int32_t t = 0; t <= npenal; ++t) {
      base::Mat<double> tt(q, q, "tt");
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t i = 1; i <= q; ++i) tt(i, j) = plpool.zig(i, j, k, t);
      // Correlations are worked out on copies and stored afterwards, because the next loop
      // replaces the variances in zig by ratios. Variances 4 and 9 with covariance 3 give 3 / 6 =
      // 0.5.
      base::Mat<double> orig = tt;
      for (std::int32_t i = 1; i <= kf; ++i)
        for (std::int32_t j = i + 1; j <= kf; ++j) {
          // Variances too small for a correlation give none (a blank
          // field): the table and the end of the file are still written.
          const double x = orig(i, i) * orig(j, j);
          tt(j, i) = x < numbers.zero ? std::nan("") : orig(j, i) / std::sqrt(x);
        }
      for (std::int32_t i = 1; i <= kf; ++i) {
        // A phenotypic variance of 0 gives no ratio (left as it stands).
        const double vp = plpool.zig(i, i, krand + 1, t);
        // The divisor comes from the phenotypic matrix at krand + 1, which this loop never
        // changes, so it is still a variance when the next effect is treated. A NaN prints as a
        // blank field.
        plpool.zig(i, i, k, t) = vp != 0.0 ? plpool.zig(i, i, k, t) / vp : std::nan("");
        for (std::int32_t j = i + 1; j <= kf; ++j) plpool.zig(j, i, k, t) = tt(j, i);
      }
    }
    out << "\n"
        << banner('*', re_title(" Variance ratios & correlations for RE", k), trimmed(model.krandom(k)).size() + 53)
        << "\n";
    for (std::int32_t i = 1; i <= q; ++i) {
      std::vector<std::string> v;
      for (std::int32_t t = 0; t <= npenal; ++t) v.push_back(ratio(plpool.zig(i, i, k, t)));
      row(ij_head(i, i, "V.ratio "), v);
      for (std::int32_t j = i + 1; j <= q; ++j) {
        std::vector<std::string> c;
        for (std::int32_t t = 0; t <= npenal; ++t) c.push_back(ratio(plpool.zig(j, i, k, t)));
        row(ij_head(i, j, "Correl."), c);
      }
    }
  }
  // The loop ends at krand because eigall has no place for the phenotypic matrix.
  for (std::int32_t k = 0; k <= krand; ++k) {
    if (k == 0)
      out << "\n" << banner('*', " Eigenvalues for Residual ", 36) << "\n";
    else
      out << "\n" << banner('*', re_title(" Eigenvalues for RE", k), trimmed(model.krandom(k)).size() + 36) << "\n";
    for (std::int32_t i = 1; i <= q; ++i) {
      std::vector<std::string> v;
      for (std::int32_t t = 0; t <= npenal; ++t) v.push_back(gen(plpool.eigall(i, k, t)));
      row(base::format_of("(i3)")(i).substr(0, 3) + "     E.value ", v);
    }
  }
  out.close_part();
}

FreeParameters pool_setup() {
  using namespace penpooling_internal;
  // Tested before any estimates are read. If several of these apply, the message names the first:
  // random regression, then correlated effects, then PEQ.
  if (options.randreg || options.sigam || residualvars.peq_model) {
    const std::string kind = options.randreg ? "a random regression model"
                             : options.sigam ? "a joint covariance matrix of two random effects (correlated effects)"
                                             : "a PEQ effect";
    refuse({"Parameter file \"" + trimmed(filenames.parfile) + "\": pooling of estimates (--pool) does not take " + kind,
            "  ... give --pool a model without it: no random regression, no PEQ effect,",
            "  ... and each random effect with a covariance matrix of its own"});
  }
  refuse_unsuitable_models();
  // The design has to be settled before the sizes below, which depend on its nfam, ll and
  // pseudoped.
  pool_design_choice();
  if (!plpool.part_singlin) get_filenames();
  const std::int32_t krand = numbers.krand;
  std::int32_t mfit = 0;
  for (std::int32_t k = 0; k <= krand; ++k) mfit = std::max(mfit, model.kkfit(k));
  numbers.mfit = mfit;
  numbers.mobs = plpool.nfam * mfit;
  const bool sire = plpool.pseudoped == "pathalf" || plpool.pseudoped == "fullsib";
  // A sire design works with matrices of the order of the traits, a family design with one matrix
  // over all members and traits. Seven members and 2 traits need order 14, against 2 for a sire
  // design.
  const std::int32_t lfit = sire ? mfit : std::max(numbers.mobs, 1);
  const std::int32_t npenal = penalties.npenal;
  reported_alloc("alloc  sigall", {mfit, mfit, krand + 1}, [&] {
    plpool.sigall.allocate({1, 1, 0}, {mfit, mfit, krand});
    plpool.sig.allocate({1, 1, 0}, {mfit, mfit, krand});
    combinations.pairs.allocate(1, numbers.nq, 1, numbers.nq);
    plpool.siginv.allocate({1, 1, 0}, {mfit, mfit, krand});
    plpool.sigptarg.allocate({1, 1, 0}, {mfit, mfit, krand});
    plpool.fnorm.allocate(1, npenal);
    plpool.fnormp.allocate(1, npenal);
    plpool.eigall.allocate({1, 0, 0}, {mfit, krand, npenal});
    numbers.mxobs.allocate(1, mfit);
    plpool.dfvec.allocate(1, plpool.ll);
  });
  combinations.pairs.fill(0);
  numbers.mxobs.fill(0);
  if (estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(false);
  options.nologdiags = true;
  estimates.reorder = false;
  if (!options.details && !options.verbose) options.terse = true;

  // These steps build on each other: the parts are read, taken to standard units, averaged into
  // model.cov and only then turned into the parameter vector. Averaging before the change of units
  // would start the search on another scale than the likelihood. write_partinfo starts the results
  // file, so the design section follows it.
  collect_part_ests();
  parts_to_standard_units();
  average_covs();
  covs2parvec(true, false, chosen_maximiser());
  write_partinfo();
  write_pseudoped();

  const std::int32_t nparm = estimates.nparm;
  // The free parameters: those the parameter file does not fix.
  base::Vec<bool> held(1, nparm, "held");
  for (std::int32_t i = 1; i <= nparm; ++i) held(i) = !estimates.notfixed(i);
  FreeParameters free = number_free_parameters(std::move(held));
  const std::int32_t npp = nparm * (nparm + 1) / 2;
  // Index of the phenotypic matrix in zig, one past the last random effect. Without random effects
  // it would equal the residual, so 0 says there is none and side_by_side leaves it out.
  plpool.krand1 = krand > 0 ? krand + 1 : 0;
  const std::int32_t n2 = free.nfree;
  reported_alloc("alloc der1sig", {mfit, mfit, nparm}, [&] {
    plpool.der1sig.allocate({1, 1, 1}, {mfit, mfit, std::max(nparm, 1)});
    plpool.qqall.allocate({1, 1, 1, 1}, {lfit, lfit, std::max(nparm, 1), plpool.ll});
    plpool.zig.allocate({1, 1, 0, 0}, {mfit, mfit, plpool.krand1, npenal});
    // der1 and der2 cover all parameters, grad and hess the free ones. With 6 parameters and one
    // held, der2 has 21 places and hess 15.
    derivs.der1.allocate(1, nparm);
    derivs.der2.allocate(1, npp);
    plpool.qqall0.allocate(1, nparm);
    derivs.grad.allocate(1, n2);
    derivs.hess.allocate(1, n2 * (n2 + 1) / 2);
  });
  if (!estimates.parbest.allocated()) estimates.parbest.allocate(1, nparm);
  return free;
}

// Runs the unpenalised estimation first and stores it as number 0, then one estimation for each
// tuning factor, and ends with the table comparing them. pool_setup must come first, as it sets
// nparm and allocates the arrays used here.
void penpooling() {
  using namespace penpooling_internal;
  const FreeParameters free = pool_setup();
  const std::int32_t npenal = penalties.npenal, nparm = estimates.nparm;
  // The limit on scoring steps for the penalised estimations grows with the number of parameters:
  // 6 give 120. The unpenalised one below gets 10.
  const auto mround = static_cast<std::int32_t>(std::lround(20.0 * nparm));
  options.penalize = false;
  penalties.ptune = 0.0;
  get_partests(10, free);
  part_writestims(0);
  // Reads the pooled matrices in plpool.sig, so it has to run before a penalised estimation
  // replaces them.
  warn_outside_parts();
  // With no tuning factors there is nothing to set side by side, and the run ends with the one
  // estimation.
  if (npenal <= 0) return;

  if (estimates.logdiagonals.allocated()) estimates.logdiagonals.fill(false);
  options.nologdiags = true;
  options.penalize = true;
  plpool.fnorm.fill(0.0);
  plpool.fnormp.fill(0.0);
  {
    base::StagedPart out(trimmed(filenames.partestfile));
    out << std::string(78, '=') << "\n\n";
    out << "\n" << banner('*', "  Pooling with penalties  ", 42) << "\n";
    if (penalties.penchoice != "CANEIG") {
      // The part is closed before get_ppentarget and a new one opened after it, so no part of the
      // results file is open here during that call. The target is set up once, ahead of the loop
      // over tuning factors; CANEIG skips this step and reports its pen_form instead.
      out.close_part();
      get_ppentarget();
      base::StagedPart more(trimmed(filenames.partestfile));
      more << banner('*', "  Type of penalty: \"" + penalties.penchoice + "\"", 42) << "\n";
      more.close_part();
    } else {
      out << banner('*', "  Type of penalty: \"" + penalties.penchoice + "\"   \"" + penalties.pen_form + "\"", 48)
          << "\n";
      out.close_part();
    }
  }
  for (std::int32_t i = 1; i <= npenal; ++i) {
    // The penalty is scaled by ptune, so it must be set before the estimation. The results go
    // under the same index i that side_by_side uses for its columns.
    penalties.ptune = penalties.ptvec(i);
    get_partests(mround, free);
    part_writestims(i);
  }
  side_by_side();
  base::StagedPart out(trimmed(filenames.partestfile));
  write_trzbottom(out);
  out.close_part();
}

}  // namespace tarsil
