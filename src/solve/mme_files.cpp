// Text files of the mixed-model equations: the coefficient matrix (or its
// inverse), and the equations with their solutions.

#include "solve/mme_files.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/text.h"
#include "equations/numbering/equation_nos.h"
#include "input/data/interaction_code.h"
#include "services/trzroutines.h"
#include "equations/numbering/equation_units.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/px_lnklst.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace tarsil {

namespace {

std::string trimmed(const std::string& s) { return std::string(base::trim_right(s)); }

void say_opened(const std::string& name) {
  if (options.verbose) std::cout << base::list_line("\"" + name + "\"" + " opened");
}

// The units of the equations by their dense positions 1 .. n.
std::vector<double> dense_units(std::int32_t n) {
  std::vector<double> by_equation = equation_units();
  if (by_equation.empty()) return {};
  std::vector<std::int32_t> position(by_equation.size(), 0);
  for (std::size_t e = 1; e < position.size(); ++e)
    if (orders.jeq.allocated() && static_cast<std::int64_t>(e) <= orders.jeq.ubound())
      position[e] = orders.jeq(static_cast<std::int32_t>(e));
  return units_by_position(by_equation, position, n);
}

}  // namespace

void write_mme_c(std::int32_t n) {
  std::vector<std::int32_t> ieqold(static_cast<std::size_t>(std::max(n, 0)) + 1, 0);
  for (std::int32_t j = 1; j <= n; ++j) {
    const std::int32_t e = orders.ieqnew(j);
    if (e >= 1 && e <= n) ieqold[static_cast<std::size_t>(e)] = j;
    // The renumbered equations, for a verbose run's record only.
    if (e != j && options.verbose) std::cout << base::list_line("ieq", j, e);
  }
  // The equations are in standard units, the file in those of the traits:
  // C(i, j) / (s_i s_j).
  const std::vector<double> by_equation = equation_units();
  std::vector<double> unit;
  if (!by_equation.empty()) {
    unit.assign(static_cast<std::size_t>(std::max(n, 0)) + 1, 1.0);
    for (std::int32_t j = 1; j <= n; ++j) unit[static_cast<std::size_t>(j)] = unit_at(by_equation, ieqold[static_cast<std::size_t>(j)]);
  }
  const std::string name = trimmed(filenames.coeffmatfile);
  base::TextOutFile out(name);
  say_opened(name);
  std::int64_t count = 0;
  const PxLnklstBlock& p = px_lnklst;
  for (std::int32_t j = 1; j <= n; ++j) {
    const std::int32_t m = ieqold[static_cast<std::size_t>(j)];
    const double uj = unit_at(unit, j);
    for (std::int32_t k = p.jfirst(j); k <= p.jfirst(j + 1) - 1; ++k) {
      if (p.zhz(k) == 0.0) continue;
      const std::int32_t c = p.jvcol(k);
      out << base::list_line(m, ieqold[static_cast<std::size_t>(c)], p.zhz(k) / (uj * unit_at(unit, c)));
      ++count;
    }
    if (p.zdia(j) != 0.0) {
      out << base::list_line(m, m, p.zdia(j) / (uj * uj));
      ++count;
    }
  }
  out.commit();
  if (options.verbose)
    std::cout << base::list_line("Non-zero elements of coefficient matrix written to file: \"" + name + "\"");
  std::cout << base::list_line("No. of elements in coefficient matrix =", count) << std::flush;
}

void write_densemme_c(std::int32_t n, bool inverse) {
  const std::string name = trimmed(filenames.coeffmatfile);
  base::TextOutFile out(name);
  say_opened(name);
  std::int64_t count = 0;
  const base::Mat<double>& z = densemme.zhzfull;
  // In the units of the traits: C(r, c) / (s_r s_c), C^rc s_r s_c.
  const std::vector<double> unit = dense_units(n);
  std::string buf;
  for (std::int32_t c = 1; c <= n; ++c) {
    const double uc = unit_at(unit, c);
    for (std::int32_t r = c; r <= n; ++r) {
      const double v = z(r, c);
      if (v == 0.0) continue;
      const double u = uc * unit_at(unit, r);
      buf += base::list_line(r, c, inverse ? v * u : v / u);
      ++count;
    }
    if (buf.size() > (1u << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
  out.commit();
  if (options.verbose) {
    std::cout << base::list_line("Non-zero elements of coeff. matrix written to file: \"" + name + "\"");
    std::cout << base::list_line("No. of elements in coefficient matrix =", count) << std::flush;
  }
}

namespace write_mme_eq_internal {

std::string g16_7(double v) {
  std::string s = base::format_of("(G16.7)")(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace write_mme_eq_internal

namespace {

// One record of a fixed layout, without its line end.
template <class... A>
std::string record(const char* layout, const A&... a) {
  std::string s = base::format_of(layout)(a...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The first 12 characters of a name, padded with blanks.
std::string name12(const std::string& s) {
  std::string t = s.substr(0, std::min<std::size_t>(s.size(), 12));
  t.resize(12, ' ');
  return t;
}

// What an equation is, in words, for a message: the effect (or
// covariable), its level or coefficient and the trait.
struct EquationWords {
  const char* kind;  // "covariable", "fixed effect", "random effect"
  std::string trait, effect, code;
  long long number = 0;  // the level (its running number), or the power of a covariable
  long long index = 0;   // the coefficient of a level of a random regression (0: none)
  std::string tag;       // "PC" for a principal component
};

std::string quoted(const std::string& s) {
  std::string q = "\"";
  q.append(trimmed(s)).append("\"");
  return q;
}

std::string words_of(const EquationWords& w) {
  std::string t;
  if (std::string(w.kind) == "covariable") {
    t = "coefficient " + std::to_string(w.number) + " of the covariable " + quoted(w.effect);
    if (w.code != "1") t += " (level " + w.code + " of its nesting effect)";
  } else {
    if (w.index > 0) t = (w.tag == "PC" ? "principal component " : "coefficient ") + std::to_string(w.index) + " of ";
    t += "level " + std::to_string(w.number) + " (code " + w.code + ") of the " + w.kind + " " + quoted(w.effect);
  }
  if (!trimmed(w.trait).empty()) t += " of trait " + quoted(w.trait);
  return t;
}

// The state shared by the sections of the equation file: its lines go to
// out, or, without a file, the words of equation find (a position) are
// kept in found.
struct EqFile {
  base::TextOutFile* out;
  // The unit of each equation (empty: all 1): the file is in the units of
  // the traits, the equations in standard units.
  const std::vector<double>& unit;
  std::int32_t ieq = 0;
  std::int32_t n = 0;
  double diag = 0.0, rhs = 0.0;
  std::int32_t find = 0;
  std::string found;

  // Moves to the next equation; false when it has no position.
  bool next() {
    ++ieq;
    const base::Vec<std::int32_t>& position = options.dense_mme ? orders.jeq : orders.ieqnew;
    if (!position.allocated() || ieq < position.lbound() || ieq > position.ubound()) return false;
    if (options.dense_mme) {
      n = orders.jeq(ieq);
      if (n < 1) return false;
      if (out == nullptr) return true;
      diag = densemme.zhzdia(n);
      rhs = sparse.xrhs(n);
    } else {
      n = orders.ieqnew(ieq);
      if (n < 1) return false;
      if (out == nullptr) return true;
      diag = px_lnklst.zdia(n);
      rhs = px_lnklst.zrhs(n);
    }
    return true;
  }
  // In the search for equation find: true (and the words kept) when this is it.
  bool searched(const EquationWords& w) {
    if (out != nullptr) return false;
    if (n == find && found.empty()) found = words_of(w);
    return true;
  }
  double unit_now() const { return unit_at(unit, ieq); }
  std::string values() const {
    using write_mme_eq_internal::g16_7;
    const double u = unit_now();
    return g16_7(diag / (u * u)) + g16_7(rhs / u) + g16_7(solutions.solns(n) * u);
  }
  // Layout A.
  void line_a(const char* kind, const std::string& first, const std::string& second, long long code, long long number) {
    if (searched({kind, first, second, std::to_string(code), number, 0, ""})) return;
    *out << record("(I12,2X,A,A,1X,I14,I7)", n, name12(first), name12(second), code, number) << values() << "\n";
  }
  // Layout A with the code as a text of 14 columns, right-justified.
  void line_a(const char* kind, const std::string& first, const std::string& second, std::string code, long long number) {
    if (searched({kind, first, second, code, number, 0, ""})) return;
    if (code.size() < 14) code.insert(0, 14 - code.size(), ' ');
    *out << record("(I12,2X,A,A,1X,A,I7)", n, name12(first), name12(second), code, number) << values() << "\n";
  }
  // Layout B (tag and index) or C (coefficient number alone, tag empty).
  void line_bc(const std::string& tag, long long index, const std::string& effect, long long code, long long level) {
    if (searched({"random effect", "", effect, std::to_string(code), level, index, tag})) return;
    if (tag.empty())
      *out << record("(I12,2X,I4,8X,A,1X,I14,I7)", n, index, name12(effect), code, level);
    else
      *out << record("(I12,2X,A2,I2,8X,A,1X,I14,I7)", n, tag, index, name12(effect), code, level);
    *out << values() << "\n";
  }
};

}  // namespace

namespace write_mme_eq_internal {

void eqnos_covar(EqFile& f) {
  for (std::int32_t i = 1; i <= numbers.nq; ++i)
    for (std::int32_t j = 1; j <= numbers.ncov(i); ++j) {
      std::int32_t nlev = 1, ieff = 0;
      get_cvnest_lev(j, i, nlev, ieff);
      if (nlev < 1) nlev = 1;
      f.ieq = mudmap.cv_start(j, i);
      for (std::int32_t v = 1; v <= nlev; ++v)
        for (std::int32_t m = model.nreg0(j, i); m <= model.nreg(j, i); ++m)
          if (f.next()) f.line_a("covariable", model.trait(i), model.covar(j, i), v, m);
    }
}

void eqnos_fix(EqFile& f) {
  for (std::int32_t i = 1; i <= numbers.nq; ++i)
    for (std::int32_t j = 1; j <= numbers.nfix(i); ++j) {
      f.ieq = mudmap.fx_start(j, i);
      // The level of an interaction shows the code of each column, "a*b".
      const bool pair = mudmap.fx_interact(j, i);
      for (std::int32_t k = 1; k <= levels.fx_nlev(j, i); ++k) {
        if (!f.next()) continue;
        if (pair)
          f.line_a("fixed effect", model.trait(i), model.fixed(j, i),
                   interaction_label(levels.fx_codes(k, j, i), levels.fx_mult(j, i)), k);
        else
          f.line_a("fixed effect", model.trait(i), model.fixed(j, i), levels.fx_codes(k, j, i), k);
      }
    }
}

std::string kov3(std::int32_t k) { return (model.kovrnd(k) + "   ").substr(0, 3); }

void random_effect(EqFile& f, std::int32_t k) {
  const std::string kov = kov3(k);
  const bool animal = kov == "NRM" || kov == "SEX";
  f.ieq = mudmap.rn_start(k);
  for (std::int32_t l = 1; l <= levels.rn_nlev(k, 1); ++l) {
    const long long code = animal ? pedigreelist.idwec(l, pedigreelist.iranno(k)) : levels.rn_codes(l, k, 1);
    for (std::int32_t i = 1; i <= model.krfit(k); ++i) {
      if (!f.next()) continue;
      if (options.principal)
        f.line_bc("PC", i, model.krandom(k), code, l);
      else if (!options.randreg)
        f.line_a("random effect", model.trait(model.kqrun(i, k)), model.krandom(k), code, l);
      else if (numbers.nq > 1)
        f.line_bc("", i, model.krandom(k), code, l);
      else
        f.line_a("random effect", model.trait(1), model.krandom(k), code, l);
    }
  }
}

void eqnos_rand(EqFile& f) {
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (kov3(k) == "IDE") random_effect(f, k);
  if (options.sweetfa) {
    if (options.dense_mme) {
      if (f.out != nullptr) f.out->commit();
      trz_notyet();
    }
    for (std::int32_t k = 1; k <= 2 * numbers.isweet - 1; k += 2) {
      f.ieq = mudmap.rn_start(k);
      for (std::int32_t l = 1; l <= levels.rn_nlev(k, 1); ++l) {
        const long long id = pedigreelist.idwec(l, pedigreelist.iranno(k));
        for (std::int32_t pair = 0; pair < 2; ++pair) {
          const std::int32_t kk = k + pair;
          for (std::int32_t i = 1; i <= model.krfit(kk); ++i) {
            ++f.ieq;
            f.n = orders.ieqnew(f.ieq);
            if (f.searched({"random effect", "", model.krandom(kk), std::to_string(id), l, i,
                            pair == 0 ? "" : "social"}))
              continue;
            const double rhs = f.n >= 1 ? px_lnklst.zrhs(f.n) : 0.0;
            const double sol = f.n >= 1 ? solutions.solns(f.n) : 0.0;
            const double u = f.unit_now();
            *f.out << record("(I12,2X,A2,I2,8X,A,1X,I14,I7)", f.n, pair == 0 ? "CF" : "SF", i,
                            name12(model.krandom(kk)), id, l)
                  << g16_7(rhs / u) << g16_7(sol * u) << "\n";
          }
        }
      }
    }
    return;
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string kov = kov3(k);
    if (kov != "IDE" && kov != "PEQ") random_effect(f, k);
  }
}

void walk_equations(EqFile& f) {
  if (mmequations.original) {
    eqnos_covar(f);
    eqnos_fix(f);
    eqnos_rand(f);
  } else {
    eqnos_rand(f);
    eqnos_fix(f);
    eqnos_covar(f);
  }
}

}  // namespace write_mme_eq_internal

std::string equation_named(std::int32_t n) {
  using namespace write_mme_eq_internal;
  const std::vector<double> none;
  EqFile f{nullptr, none, 0, 0, 0.0, 0.0, 0, {}};
  f.find = n;
  // The effects and their levels are known once the equations are numbered
  // (a run's state, not that of a routine tried alone).
  const bool numbered = numbers.nq >= 1 && numbers.nfix.allocated() && numbers.nfix.ubound() >= numbers.nq &&
                        numbers.ncov.allocated() && numbers.ncov.ubound() >= numbers.nq && model.fixed.allocated() &&
                        model.covar.allocated() && model.trait.allocated() && levels.fx_nlev.allocated() &&
                        levels.fx_codes.allocated() && levels.rn_nlev.allocated() && mudmap.fx_start.allocated() &&
                        mudmap.cv_start.allocated() && mudmap.rn_start.allocated() && model.nreg.allocated();
  if (numbered) walk_equations(f);
  return f.found.empty() ? "equation " + std::to_string(n) : f.found + " (equation " + std::to_string(n) + ")";
}

void write_mme_eq(std::int32_t neq, bool lstop) {
  using namespace write_mme_eq_internal;
  const std::string name = trimmed(filenames.eqnosfile);
  {
    base::TextOutFile out(name);
    const std::vector<double> unit = equation_units();
    EqFile f{&out, unit, 0, 0, 0.0, 0.0, 0, {}};
    walk_equations(f);
    for (std::int32_t i = 1; i <= numbers.nq; ++i)
      if (model.mean.allocated() && model.mean(i))
        out << base::format_of("(I12,8X,A4,I2,A)")(mmequations.neq_mean(i), "mean", i, name12(model.trait(i)));
    out.commit();
  }
  if (options.verbose)
    std::cout << " Equation numbers, RHS & solutions written to file:       \"" << name << "\"\n";
  std::cout << base::list_line("No. of equations in MME               =", neq) << std::flush;
  if (lstop) tarsildone();
}

}  // namespace tarsil
