// The random-effect solution files RnSoln_<effect>.dat: one line per level
// and coefficient with the level's identity, the solution and, when the
// prediction error variances are known, the standard error and the
// accuracy; pedigree-based effects add the inbreeding coefficient in per
// cent. One summary line per effect goes to standard output.
#include "output/write_randsolns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "units/data_scale.h"
#include "covariances/covparams.h"
#include "estimation/likelihood/cfactor.h"
#include "estimation/em/emsteps.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "base/fast_fields.h"
#include "output/peq_solutions.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "relationships/gen_inverses.h"
#include "relationships/nrm_dispatch.h"
#include "solve/outliers.h"
#include "state/densemme.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/mems.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/solutions.h"

namespace tarsil {

namespace randsolns {

bool pedigree_based(std::int32_t irand) {
  return model.kovrnd(irand) == "NRM" || model.kovrnd(irand) == "SEX" || model.kovrnd(irand) == "HIN";
}

std::int32_t coefficient_width(std::int32_t irand) {
  std::int32_t most = 0;
  if (irand >= model.kkfit.lbound() && irand <= model.kkfit.ubound()) most = model.kkfit(irand);
  if (most <= 99) return 3;
  std::int32_t digits = 0;
  for (std::int32_t v = most; v > 0; v /= 10) ++digits;
  return digits + 1;
}

std::string heading_line(std::int32_t irand) {
  // The column of the trait (or coefficient) widened for the effects of
  // more than 99 coefficients, and the headings after it with it.
  const std::int32_t wide = coefficient_width(irand) - 3;
  std::string w(121 + wide, ' ');
  auto put = [&](std::int32_t p, const std::string& s) {
    for (std::size_t i = 0; i < s.size() && p - 1 + static_cast<std::int32_t>(i) <= 120 + wide; ++i)
      w[static_cast<std::size_t>(p - 1) + i] = s[i];
  };
  put(1, " Run No.   Original ID" + std::string(static_cast<std::size_t>(wide), ' ') + " Tr     Solution   ");
  std::int32_t p = 42 + wide;
  if (solutions.solserrors) {
    put(p, "     St.Error   ");
    p += 16;
    put(p, "Accuracy");
    p += 8;
  }
  if (pedigree_based(irand)) {
    put(p, "  Inbr %");
  } else {
    p -= 12;
  }
  if (options.aomran) {
    p += 16;
    put(p, "    T_ii");
    p += 16;
    put(p, "(G{-1}u)_i");
    p += 16;
    put(p, " AOMstat");
  }
  return w;
}

double accuracy_of(double pev, double sii, double sigma2) {
  const double denom = sii * sigma2;
  // A variance of 0 leaves nothing to scale by: the accuracy is then
  // written as 0.
  if (!(denom > 0.0)) return 0.0;
  const double r = 1.0 - pev / denom;
  // An accuracy lies in [0, 1]: a prediction error variance beyond the
  // variance (a level whose solution is not a deviation from its mean, such
  // as the descendants of levels treated as fixed) gives 0, a negative one
  // (rounding in the inverse) 1.
  if (!(r > 0.0)) return 0.0;
  return r >= 1.0 ? 1.0 : std::sqrt(r);
}

bool relationships_known(std::int32_t irand) {
  const NnrminverseBlock& nb = nnrminverse;
  if (nb.own_column.allocated() && irand >= nb.own_column.lbound() && irand <= nb.own_column.ubound() &&
      nb.own_column(irand) >= 1)
    return true;
  return !options.siremodel && nb.inbreed.allocated();
}

void own_relationship(std::int32_t irand, std::int32_t iped, std::int32_t l, double& ff, double& sii) {
  const NnrminverseBlock& nb = nnrminverse;
  const std::int32_t c = nb.own_column.allocated() && irand >= nb.own_column.lbound() &&
                                 irand <= nb.own_column.ubound()
                             ? nb.own_column(irand)
                             : 0;
  if (c >= 1) {
    ff = nb.own_inbreed(l, c);
    sii = nb.own_diag(l, c);
    return;
  }
  ff = nb.inbreed.allocated() ? nb.inbreed(l, iped) : 0.0;
  sii = 1.0 + ff;
}

namespace {
bool kernel_effect(std::int32_t irand) {
  const GeninverseBlock& gi = geninverse;
  return gi.ggkernel && gi.gkernel.allocated() && irand >= gi.gkernel.lbound() && irand <= gi.gkernel.ubound() &&
         gi.gkernel(irand);
}

// The unit of a solution line (units/data_scale.h): that of the
// trait of row itr of the effect's matrix, for a level's value on the
// scale of the traits (a PEQ effect's always); 1 for a principal component,
// whose variance is 1.
double solution_unit(std::int32_t iunit, std::int32_t irand, std::int32_t itr) {
  if (options.principal && iunit != 11 && iunit != 131 && !peq::is_peq(irand)) return 1.0;
  return row_unit(irand, itr);
}

// Standard error and accuracy of a solution: the prediction error variance
// of its equation (or of the back-transformed level), against the prior
// variance of the level: the variance of the trait in the effect's matrix
// (1 for principal components) times the level's diagonal element sii of
// the relationship matrix. A back-transformed level of a reduced-rank fit
// (iunit 11) brings its prior variance in sii whole: the variance of its
// trait in the matrix of the rank fitted, L L', not in the matrix given.
void error_and_accuracy(std::int32_t iunit, std::int32_t ieq, std::int32_t irand, std::int32_t itr, double sii,
                        double& se, double& acc) {
  double pev = 0.0;
  const bool peq_effect = peq::is_peq(irand);
  if (ieq >= 1)
    pev = solutions.solerrs(ieq);
  else if (iunit == 11 || peq_effect)
    pev = solutions.serrpc;
  double sigma2 = 0.0;
  if (peq_effect) {
    // The effect's variance as the residual covariances carry it (none
    // for a trait without repeated records).
    sigma2 = residualvars.sigr(itr, itr);
  } else if (options.principal) {
    sigma2 = 1.0;
  } else if (model.diagonal(irand)) {
    sigma2 = model.cov(itr, irand);
  } else {
    sigma2 = model.cov(ihmii(itr, model.kkfit(irand)), irand);
  }
  acc = accuracy_of(pev, sii, sigma2);
  se = pev > 0.0 ? std::sqrt(pev) * solution_unit(iunit, irand, itr) : pev;
  // A level whose equation is left out (a genetic group that the fixed
  // effects absorb, set to zero) has no error to measure: on the scale of
  // the traits (unit 11, no equation of its own) such a level comes with
  // ieq -1.
  if (((iunit == 1 && ieq < 1) || (iunit == 11 && ieq < 0)) && !peq_effect) acc = 0.0;
  // A user-supplied inverse gives no diagonal of its matrix to measure
  // against; a Gaussian kernel has 1 on its diagonal.
  if (model.kovrnd(irand) == "GIN" && !kernel_effect(irand)) acc = 0.0;
}

// A level treated as fixed (PSEUDOFIX, marked "fix") has no variance of its
// own to measure its prediction error against: its accuracy is written as 0.
bool treated_as_fixed(const std::string& stars) { return stars == "fix"; }
}  // namespace

namespace {
}  // namespace

std::string formatted_solution_line(std::int32_t iunit, std::int32_t irun, std::int32_t iorig, std::int32_t itr,
                          std::int32_t ieq, std::int32_t irand, double sol, double ff, double sii, double gu,
                          double tii, double aomstat, const std::string& stars) {
  // The layouts with the column of the trait (coefficient) of the effect.
  struct Layouts {
    base::Format fmt1, fmt1a, fmt3, fmt4, fmt5;
    explicit Layouts(const std::string& i)
        : fmt1("(i8,i14," + i + ",2g16.6,2f8.3,1x,a,2g16.6,f12.5)"),
          fmt1a("(i8,i14," + i + ",2g16.6,f8.3,i4)"),
          fmt3("(i8,i14," + i + ", g16.6, f8.3,1x,a,2g16.6,f12.5)"),
          fmt4("(i8,i14," + i + ",2g16.6, f8.3,     2g16.6,f12.5)"),
          fmt5("(i8,i14," + i + ", g16.6,2g16.6,f12.5)") {}
  };
  static const Layouts narrow("i3");
  const std::int32_t width = coefficient_width(irand);
  const std::optional<Layouts> wide = width == 3 ? std::nullopt : std::optional<Layouts>(std::in_place, "i" + std::to_string(width));
  const Layouts& l = wide ? *wide : narrow;
  const base::Format &fmt1 = l.fmt1, &fmt1a = l.fmt1a, &fmt3 = l.fmt3, &fmt4 = l.fmt4, &fmt5 = l.fmt5;
  const bool ped = pedigree_based(irand);
  const bool aom = options.aomran;
  if (solutions.solserrors) {
    double se = 0.0, acc = 0.0;
    error_and_accuracy(iunit, ieq, irand, itr, sii, se, acc);
    if (treated_as_fixed(stars)) acc = 0.0;
    if (ped && aom) return fmt1(irun, iorig, itr, sol, se, acc, 100.0 * ff, stars, tii, gu, aomstat);
    if (ped) return fmt1(irun, iorig, itr, sol, se, acc, 100.0 * ff, stars);
    if (aom) return fmt4(irun, iorig, itr, sol, se, acc, tii, gu, aomstat);
    // The genotype flag of an animal (not of an SNP, whose running number
    // is no animal's).
    if (singlestep.itvec.allocated() && (iunit == 1 || iunit == 11) && irun >= singlestep.itvec.lbound() &&
        irun <= singlestep.itvec.ubound())
      return fmt1a(irun, iorig, itr, sol, se, acc, singlestep.itvec(irun));
    return fmt1(irun, iorig, itr, sol, se, acc);
  }
  if (ped && aom) return fmt3(irun, iorig, itr, sol, 100.0 * ff, stars, tii, gu, aomstat);
  if (ped && iorig < 0) return fmt3(irun, -iorig, itr, sol);
  if (ped) return fmt3(irun, iorig, itr, sol, 100.0 * ff, stars);
  if (aom) return fmt5(irun, iorig, itr, sol, tii, gu, aomstat);
  return fmt5(irun, iorig, itr, sol);
}

std::string solution_line(std::int32_t iunit, std::int32_t irun, std::int32_t iorig, std::int32_t itr,
                          std::int32_t ieq, std::int32_t irand, double sol, double ff, double sii, double gu,
                          double tii, double aomstat, const std::string& stars) {
  using namespace fast_fields;
  // The equations are in standard units, the file in those of the traits:
  // the solution times its unit, G^-1 u over it, the diagonal of
  // G^-1 - G^-1 C G^-1 over its square.
  if (const double u = solution_unit(iunit, irand, itr); u != 1.0) {
    sol *= u;
    gu /= u;
    tii /= u * u;
  }
  const bool ped = pedigree_based(irand);
  const bool aom = options.aomran;
  const bool errors = solutions.solserrors;
  double se = 0.0, acc = 0.0;
  if (errors) error_and_accuracy(iunit, ieq, irand, itr, sii, se, acc);
  if (treated_as_fixed(stars)) acc = 0.0;
  const bool genotype = errors && !ped && !aom && singlestep.itvec.allocated() && (iunit == 1 || iunit == 11) &&
                        irun >= singlestep.itvec.lbound() && irun <= singlestep.itvec.ubound();
  const bool bare_identity = !errors && ped && !aom && iorig < 0;  // written without its sign
  const bool inbreeding = ped && !bare_identity;
  const double pct = 100.0 * ff;
  // Values that are not finite take the general formatter.
  if (!std::isfinite(sol) || (errors && (!std::isfinite(se) || !std::isfinite(acc))) ||
      (inbreeding && !std::isfinite(pct)) ||
      (aom && (!std::isfinite(tii) || !std::isfinite(gu) || !std::isfinite(aomstat))))
    return formatted_solution_line(iunit, irun, iorig, itr, ieq, irand, sol, ff, sii, gu, tii, aomstat, stars);
  std::string line;
  line.reserve(128);
  put_i(line, irun, 8);
  put_i(line, bare_identity ? -static_cast<long long>(iorig) : iorig, 14);
  put_i(line, itr, coefficient_width(irand));
  put_g(line, sol, 16, 6);
  if (errors) {
    put_g(line, se, 16, 6);
    put_f(line, acc, 8, 3);
  }
  if (inbreeding) {
    put_f(line, pct, 8, 3);
    line.push_back(' ');
    line += stars;
  }
  if (genotype) put_i(line, singlestep.itvec(irun), 4);
  if (aom) {
    put_g(line, tii, 16, 6);
    put_g(line, gu, 16, 6);
    put_f(line, aomstat, 12, 5);
  }
  line.push_back('\n');
  return line;
}

void get_inbreed() {
  if (nnrminverse.inbrset.allocated() && nnrminverse.inbrset.size() > 0 &&
      nnrminverse.inbrset(nnrminverse.inbrset.lbound()))
    return;
  const std::string fname(base::trim_right(filenames.inbrdfile));
  std::error_code ec;
  if (!std::filesystem::exists(fname, ec)) {
    ScreenAndLog() << " Cannot find file with inbreeding coefficients\n"
              << " Inbreeding coefficients may be shown as zero\n";
    return;
  }
  const char* zero_note = " ... all inbreeding coefficients will be shown as zero\n";
  const std::int32_t rows = nnrminverse.inbreed.allocated() ? nnrminverse.inbreed.rows() : 0;
  const std::int32_t cols = nnrminverse.inbreed.allocated() ? nnrminverse.inbreed.cols() : 0;
  base::RecordReader in(fname);
  if (std::string why; !in.verify_checksum(why)) {
    ScreenAndLog() << " Read error for  \"" << fname << "\" (" << why << ")\n" << zero_note;
    return;
  }
  std::int32_t m = 0, n = 0;
  // The counts of the file are read into a vector of the run's length and
  // taken over only once the file is known to fit: a file of another run
  // never changes the run's counts.
  base::Vec<std::int32_t> counts(pedigreelist.nannew.allocated() ? pedigreelist.nannew.size() : 0, "nannew_file");
  const std::int64_t want1 = 8 + 4LL * counts.size();
  bool read_ok = in.try_next_record_length() == want1 && in.try_read(m, n, counts);
  std::string stored;
  if (read_ok) read_ok = in.try_next_record_length() == 30 && in.try_read(base::text_field(stored, 30));
  if (read_ok && stored.substr(0, 3) != "   " &&
      base::trim_right(stored) != base::trim_right(filenames.pedfile)) {
    ScreenAndLog() << " Mismatch: pedigree file/ inbreed file ?\n"
              << "           pedigree file .par  : \"" << base::trim_right(filenames.pedfile) << "\"\n"
              << "           ped.file for inbreed: \"" << base::trim_right(stored) << "\"\n"
              << zero_note;
    return;
  }
  if (read_ok && (n != rows || (!options.sigam && m != cols))) {
    ScreenAndLog said;
    said << " Mismatch: dimension for \"inbreed\"?\n" << base::list_line("  .       dimension 1: ", n, rows);
    if (!options.sigam) said << base::list_line("  .       dimension 2: ", m, cols);
    said << zero_note;
    return;
  }
  if (read_ok) {
    // The coefficients must fill the run's array exactly.
    read_ok = in.try_next_record_length() == 8LL * rows * cols;
    if (read_ok) {
      base::Mat<double> coeffs(rows, cols, "inbreed_file");
      read_ok = in.try_read(coeffs);
      if (read_ok) {
        for (std::int32_t j = 1; j <= cols; ++j)
          for (std::int32_t i = 1; i <= rows; ++i)
            nnrminverse.inbreed(nnrminverse.inbreed.lbound(1) + i - 1, nnrminverse.inbreed.lbound(2) + j - 1) =
                coeffs(i, j);
        for (std::int32_t i = 1; i <= counts.size(); ++i)
          pedigreelist.nannew(pedigreelist.nannew.lbound() + i - 1) = counts(i);
        return;
      }
    }
  }
  ScreenAndLog() << " Read error for  \"" << fname << "\"\n" << zero_note;
}

}  // namespace randsolns

namespace {

// Retained from one run of the writer to the next: handed to the T_ii terms
// of the outlier statistics, cleared before the equations are refactorised.
bool full_factor = true;

bool inverse_held() {
  return likelihoods.current.allocated() && likelihoods.current.size() > 0 &&
         likelihoods.current(likelihoods.current.lbound()) == -999.99;
}

// An output file whose lines are gathered in memory and written in large
// pieces, each checked; it is written under a temporary name and put in
// place by finish(), so that an interrupted run leaves no torn file.
struct Sink {
  std::unique_ptr<base::TextOutFile> file;
  std::string text;
  bool open = false;
  void start(const std::string& name) {
    file = std::make_unique<base::TextOutFile>(name);
    text.clear();
    open = true;
  }
  void put(const std::string& line) {
    text += line;
    if (text.size() > (1u << 20)) flush();
  }
  void flush() {
    *file << text;
    text.clear();
    file->check();
  }
  void finish() {
    if (!open) return;
    flush();
    file->commit();
    file.reset();
    open = false;
  }
};

// The writer's values of the effect in hand, its files and work arrays,
// which the level writers share.
struct Writer {
  std::int32_t irand = 0, iped = 0, rn_start = 0, kkfit = 0, krfit = 0, nzero = 0;
  double ff = 0.0, sii = 1.0;  // the level's inbreeding and relationship diagonal
  std::string wline;
  Sink sol, trans, covs;  // RnSoln_<effect>.dat, RnSoln_<effect>-tr.dat, RRCovars_<effect>.dat
  // The equations hold the coefficients on the factor of each matrix only
  // for the log scale of a diagonal matrix (no reduced rank asked for):
  // the solution file holds the solutions on the scale of the traits, the
  // lines the transformed-solution file holds otherwise, and no such file
  // is written.
  bool trait_scale = false;
  Sink& trait_lines() { return trait_scale ? sol : trans; }
  // The predictions of the PEQ effect (trait, level) and their prediction
  // error variances.
  base::Mat<double> peq_sol{"peq sol"}, peq_pev{"peq pev"};
  // On the scale of the traits with outlier statistics: per trait of the
  // level G^-1 u, T_ii and their statistic, from those of the coefficients
  // c (u = L c: G^-1 u = L'^-1 (G_c^-1 c), T = L'^-1 T_c L^-1); and per
  // effect and level the block of C^-1 among the level's equations, kept
  // before the factor for the statistics replaces the inverse.
  base::Vec<double> tr_gu{"tr gu"}, tr_tii{"tr tii"}, tr_stat{"tr stat"};
  std::vector<std::vector<double>> pev_blocks;
  void keep_pev_blocks();
  base::Mat<double> hh, cc;
  // The variance of row k in the matrix of the rank fitted, L L' (hh the
  // factor L of the effect in hand, krfit columns): what a level's
  // back-transformed solution varies by a priori.
  double reduced_variance(std::int32_t k) const {
    double v = 0.0;
    for (std::int32_t j = 1; j <= krfit; ++j) v += hh(k, j) * hh(k, j);
    return v;
  }
  std::vector<base::Mat<double>> hh1;  // per effect, kept for the factor-analytic file
  std::vector<bool> hh1_set;
  base::Vec<double> tdia, solpc, ss, ss2, tt, tt2, ccc;

  // The matrices of the largest order (hh, cc) only where a reduced-rank
  // fit takes them: a marker effect's order squared would be held for
  // nothing otherwise. ccc takes a level's covariances where
  // transformed_lines forms them.
  explicit Writer(std::int32_t mfit, std::int32_t square)
      : hh(square, square, "rnsol hh"),
        cc(square, square, "rnsol cc"),
        tdia(mfit, "rnsol tdia"),
        solpc(mfit, "rnsol solpc"),
        ss(mfit, "rnsol ss"),
        ss2(mfit, "rnsol ss2"),
        tt(mfit, "rnsol tt"),
        tt2(mfit, "rnsol tt2"),
        ccc(1, "rnsol ccc") {
    hh.fill(0.0);
    cc.fill(0.0);
    tdia.fill(0.0);
    solpc.fill(0.0);
    ccc.fill(0.0);
  }

  void normal_re();
  void peq_re();
  void transformed_lines(std::int32_t l, std::int32_t code, std::int32_t ieq0, double gu, double aomstat,
                         const std::string& stars);
  void covariance_record(std::int32_t l, std::int32_t code, std::int32_t ieq0);
  template <class Value>
  void put_covariances(std::int32_t l, std::int32_t code, std::int32_t n, Value&& value);
  const MarkerCovariances* marker = nullptr;  // the source of the marker effect's covariances, if any
  void marker_re();
  void ffa_model();
};

// Row a (level and coefficient) of random effect irand is a genetic group
// that the fixed effects absorb, left out of the equations (its solution
// 0, marked ** as a level of a fixed effect set to zero).
bool absorbed_group(std::int32_t irand, std::int32_t a) {
  const GeneticgroupsBlock& gg = geneticgroups;
  if (irand != gg.krndggrp || !gg.absorbed_rows.allocated()) return false;
  for (std::int64_t c = 1; c <= gg.absorbed_rows.ubound(); ++c)
    if (gg.absorbed_rows(c) == a) return true;
  return false;
}

// Levels of a pedigree-based effect that the parameter file fits as fixed.
void flag_asfix(std::int32_t irand) {
  const std::int32_t m = pedigreelist.iranno.allocated() ? pedigreelist.iranno(irand) : 0;
  if (m < 1)
    throw ProgrammedStop("Random effect \"" + std::string(base::trim_right(model.krandom(irand))) +
                         "\" has levels fitted as fixed but no relationship matrix\ninvalid as fixed");
  const std::int32_t n = pedigreelist.nannew(m);
  // Flags left from an earlier step are replaced.
  if (randasfix.asfixed.allocated()) randasfix.asfixed.deallocate();
  randasfix.asfixed.allocate(0, n);
  randasfix.asfixed.fill(false);
  // Its own entries, and those of an effect that shares its relationship
  // inverse (and so its levels treated as fixed).
  const std::string name(base::trim_right(model.krandom(irand)));
  for (std::int32_t k = 1; k <= randasfix.npsfix; ++k) {
    if (base::trim_right(randasfix.psfixname(k)) != name && !fixed_level_entry_of(k, irand)) continue;
    for (std::int32_t i = 1; i <= n; ++i)
      if (pedigreelist.idwec(i, m) == randasfix.psfixcode(k)) {
        randasfix.asfixed(i) = true;
        break;
      }
  }
}

void Writer::normal_re() {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const bool ped = randsolns::pedigree_based(irand);
  const bool inbr = ped && randsolns::relationships_known(irand);
  const bool named = randasfix.psfixrand.allocated() && randasfix.psfixrand(irand);
  const bool asfix = ped && randasfix.asfixed.allocated() && (named || has_fixed_level_entries(irand));
  const bool aom = options.aomran;
  const bool principal = options.principal;
  const bool rrcovs = !principal && covs.open;
  // The code of level l, its inbreeding into f and its diagonal of the
  // relationship matrix into d (where known) and its mark ("fix" for a
  // level fitted as fixed).
  auto level_of = [&](std::int32_t l, double& f, double& d, std::string& stars) {
    stars = "   ";
    if (!ped) return levels.rn_codes(l, irand, 1);
    if (inbr) randsolns::own_relationship(irand, iped, l, f, d);
    if (asfix && randasfix.asfixed(l)) stars = "fix";
    return pedigreelist.idwec(l, iped);
  };
  // The plain lines (no outlier statistics, transformed solutions, error
  // variances or covariance records) of many levels are formed by a team,
  // a block of levels per thread at a time, and written in the order of
  // the levels.
  const int team = team_for_work(static_cast<double>(nlev) * krfit, solution_lines_per_thread);
  if (team > 1 && !aom && !principal && !rrcovs && !solutions.solserrors) {
    constexpr std::int32_t per_block = 8192;
    const std::int32_t nblocks = (nlev + per_block - 1) / per_block;
    const std::int32_t per_round = 8 * team;
    struct alignas(64) Lines {  // a cache line of its own: formed side by side
      std::string text;
      std::int32_t zeros = 0;
    };
    std::vector<Lines> blocks(static_cast<std::size_t>(per_round));
    for (std::int32_t r0 = 0; r0 < nblocks; r0 += per_round) {
      const std::int32_t rn = std::min(per_round, nblocks - r0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (std::int32_t b = 0; b < rn; ++b) {
        std::string& text = blocks[static_cast<std::size_t>(b)].text;
        std::int32_t& nz = blocks[static_cast<std::size_t>(b)].zeros;
        text.clear();
        nz = 0;
        const std::int32_t l0 = (r0 + b) * per_block + 1, l1 = std::min(nlev, l0 + per_block - 1);
        for (std::int32_t l = l0; l <= l1; ++l) {
          std::string stars;
          double f = ff, d = sii;
          const std::int32_t code = level_of(l, f, d, stars);
          const std::int32_t ieq0 = rn_start + (l - 1) * krfit;
          for (std::int32_t k = 1; k <= krfit; ++k) {
            const std::int32_t ieq = orders.ieqnew(ieq0 + k);
            const double x = ieq >= 1 ? solutions.solsave(ieq) : 0.0;
            if (x == 0.0) ++nz;
            text += randsolns::solution_line(1, l, code, k, ieq, irand, x, f, d, 0.0, tdia(k), 0.0, stars);
          }
        }
      }
      for (std::int32_t b = 0; b < rn; ++b) {
        sol.put(blocks[static_cast<std::size_t>(b)].text);
        nzero += blocks[static_cast<std::size_t>(b)].zeros;
      }
    }
    if (inbr && nlev > 0) randsolns::own_relationship(irand, iped, nlev, ff, sii);
    return;
  }
  // L^-1 for the statistics on the scale of the traits.
  base::Mat<double> linv("rnsol linv"), tblock("rnsol tblock");
  base::Mat<double> record_gu("rnsol record gu"), record_tii("rnsol record tii");
  if (aom && trait_scale) {
    linv.assign(krfit, krfit, 0.0);
    tblock.assign(krfit, krfit, 0.0);
    for (std::int32_t j = 1; j <= krfit; ++j)
      for (std::int32_t i = 1; i <= krfit; ++i) linv(i, j) = hh(i, j);
    int nn = krfit, info = 0, lwork = std::max(64 * krfit, 1);
    std::vector<int> ipiv(static_cast<std::size_t>(krfit));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgetrf_(&nn, &nn, linv.data(), &nn, ipiv.data(), &info);
    if (info == 0) dgetri_(&nn, linv.data(), &nn, ipiv.data(), work.data(), &lwork, &info);
    // A factor with a column at zero (a row at zero of the matrix) has no
    // inverse, nor has the matrix: the terms come from the records then.
    if (info != 0 && outlier_terms_from_records())
      outlier_terms_by_records(full_factor, irand, record_gu, record_tii);
    else if (info != 0)
      throw ProgrammedStop("The factor of the covariance matrix of \"" +
                           std::string(base::trim_right(model.krandom(irand))) +
                           "\" at the estimates is singular: no outlier statistics on the scale of the traits");
    tr_gu.assign(1, krfit, 0.0);
    tr_tii.assign(1, krfit, 0.0);
    tr_stat.assign(1, krfit, 0.0);
  }
  for (std::int32_t l = 1; l <= nlev; ++l) {
    std::string stars;
    const std::int32_t code = level_of(l, ff, sii, stars);
    if (aom && trait_scale && record_gu.allocated()) {
      for (std::int32_t k = 1; k <= krfit; ++k) {
        const double g = record_gu(k, l), t = record_tii(k, l);
        tr_gu(k) = g;
        tr_tii(k) = t;
        tr_stat(k) = t > numbers.zero ? g / std::sqrt(t) : 0.0;
      }
    } else if (aom && trait_scale) {
      calc_tblock(full_factor, irand, l, krfit, tblock);
      for (std::int32_t k = 1; k <= krfit; ++k) {
        double g = 0.0, t = 0.0;
        for (std::int32_t i = 1; i <= krfit; ++i) {
          g += linv(i, k) * solutions.uv(i, l);
          for (std::int32_t j = 1; j <= krfit; ++j) t += linv(i, k) * tblock(i, j) * linv(j, k);
        }
        tr_gu(k) = g;
        tr_tii(k) = t;
        tr_stat(k) = t > numbers.zero ? g / std::sqrt(t) : 0.0;
      }
    } else if (aom) {
      calc_tdiag(full_factor, irand, l, krfit, tdia);
    }
    const std::int32_t ieq0 = rn_start + (l - 1) * krfit;
    double gu = 0.0, aomstat = 0.0;
    for (std::int32_t k = 1; k <= krfit; ++k) {
      const std::int32_t ieq = orders.ieqnew(ieq0 + k);
      const double x = ieq >= 1 ? solutions.solsave(ieq) : 0.0;
      if (x == 0.0 && !trait_scale) ++nzero;
      aomstat = 0.0;
      if (aom) {
        gu = solutions.uv(k, l);
        if (tdia(k) > numbers.zero) aomstat = gu / std::sqrt(tdia(k));  // an inverse variance
      }
      if (!trait_scale) {
        std::string line = randsolns::solution_line(1, l, code, k, ieq, irand, x, ff, sii, gu, tdia(k), aomstat, stars);
        // (The iterative and single-step solvers keep its equation, of
        // zeros, in their numbering.)
        if ((ieq < 1 || options.solvitonly) && absorbed_group(irand, (l - 1) * krfit + k))
          line.insert(line.size() - 1, "  **");
        sol.put(line);
      }
      if (principal) {
        solpc(k) = x;
        if (solutions.solserrors) cc(k, k) = ieq >= 1 ? solutions.solerrs(ieq) : 0.0;
      }
    }
    if (principal)
      transformed_lines(l, code, ieq0, gu, aomstat, stars);
    else if (rrcovs)
      covariance_record(l, code, ieq0);
  }
}

// The PEQ effect, which has no equations: its predictions from the
// residuals of each subject's records, on the scale of the traits.
void Writer::peq_re() {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  for (std::int32_t l = 1; l <= nlev; ++l) {
    const std::int32_t code = levels.rn_codes(l, irand, 1);
    for (std::int32_t k = 1; k <= kkfit; ++k) {
      const double x = peq_sol(k, l);
      if (x == 0.0) ++nzero;
      solutions.serrpc = peq_pev(k, l);
      const std::string line = randsolns::solution_line(1, l, code, k, 0, irand, x, 0.0, 1.0, 0.0, 0.0, 0.0, "   ");
      sol.put(line);
      if (trans.open) trans.put(line);
    }
  }
  solutions.serrpc = 0.0;
}

// The level's solutions on the scale of the traits, L times the principal
// components, with the prediction error variances L C L' when the inverse
// of the coefficient matrix is at hand (0 otherwise).
void Writer::transformed_lines(std::int32_t l, std::int32_t code, std::int32_t ieq0, double gu, double aomstat,
                               const std::string& stars) {
  const std::vector<double>* kept =
      static_cast<std::size_t>(irand) < pev_blocks.size() && !pev_blocks[static_cast<std::size_t>(irand)].empty()
          ? &pev_blocks[static_cast<std::size_t>(irand)]
          : nullptr;
  // (A level of one equation takes its variance from the diagonal of
  // C^-1 kept with the solutions, cc(1, 1): with the outlier statistics the
  // factor of the equations replaces the inverse before the lines are
  // written, and the levels of a random effect of order 1 beside a matrix
  // with a row at zero stood with errors of 0 and accuracies of 1.)
  const bool with_pev = solutions.solserrors && (inverse_held() || kept || krfit == 1);
  if (krfit >= 2 && with_pev) {
    const std::size_t b = static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(krfit * krfit);
    for (std::int32_t k = 1; k <= krfit; ++k) {
      const std::int32_t ieq = orders.ieqnew(ieq0 + k);
      for (std::int32_t j = k + 1; j <= krfit; ++j) {
        const std::int32_t jeq = orders.ieqnew(ieq0 + j);
        double x = 0.0;
        if (inverse_held()) {
          if (ieq >= 1 && jeq >= 1) get_lhselm(x, ieq, jeq);
        } else {
          x = (*kept)[b + static_cast<std::size_t>((j - 1) * krfit + (k - 1))];
        }
        cc(k, j) = x;
        cc(j, k) = x;
      }
    }
  }
  const bool trait_statistics = trait_scale && options.aomran && tr_gu.allocated();
  // A genetic group whose every column of the factor the fixed effects
  // absorb (left out of the equations, u = T w = 0): 0 on the scale of the
  // traits too, marked ** as a level set to zero.
  bool left_out = krfit >= 1;
  for (std::int32_t j = 1; j <= krfit && left_out; ++j) left_out = absorbed_group(irand, (l - 1) * krfit + j);
  // Levels treated as fixed on the traits' scale beside the factor form
  // (traits_scale_groups): a group's level holds the group's effects on the
  // scale of the traits, and an animal's effect is a + Q g, T w plus its
  // groups' proportions times their effects, of prediction error variance
  // T C_ww T' + 2 T C_wg q + q' C_gg q (the pattern of the equations holds
  // every pair of an animal and its groups: traits_scale_group_blocks).
  const std::int32_t ngroups = traits_scale_groups(irand);
  const TraitsScaleShares& rf = traits_scale_shares(irand);
  const bool group_level = ngroups > 0 && rf.group_of_level(l) > 0;
  const auto group_equation = [&](std::int32_t g, std::int32_t k) {
    return orders.ieqnew(rn_start + (rf.level_of_group(g) - 1) * krfit + k);
  };
  const auto inverse_element = [&](std::int32_t i, std::int32_t j) {
    double x = 0.0;
    if (i >= 1 && j >= 1) get_lhselm(x, i, j);
    return x;
  };
  for (std::int32_t k = 1; k <= kkfit; ++k) {
    solutions.serrpc = 0.0;
    double x = 0.0;
    if (group_level) {
      x = solpc(k);
    } else {
      for (std::int32_t j = 1; j <= krfit; ++j) x += hh(k, j) * solpc(j);
    }
    const bool animal_of_groups = ngroups > 0 && !group_level;
    const base::index_t first = animal_of_groups ? rf.share_start(l) : 0;
    const base::index_t last = animal_of_groups ? rf.share_start(l + 1) : 0;
    for (base::index_t s = first; s < last; ++s) {
      const std::int32_t e = group_equation(rf.share_group(s), k);
      if (e >= 1) x += rf.share_value(s) * solutions.solsave(e);
    }
    const double prior = sii * reduced_variance(k);
    if (with_pev && group_level) {
      solutions.serrpc = cc(k, k);
    } else if (with_pev) {
      double v = 0.0;
      for (std::int32_t i = 1; i <= krfit; ++i)
        for (std::int32_t j = 1; j <= krfit; ++j) v += hh(k, i) * cc(j, i) * hh(k, j);
      if (animal_of_groups) {
        if (!inverse_held()) internal_fault("transformed_lines: groups on the traits' scale without the inverse");
        for (base::index_t s = first; s < last; ++s) {
          const double share = rf.share_value(s);
          const std::int32_t e = group_equation(rf.share_group(s), k);
          if (e < 1) continue;
          for (std::int32_t j = 1; j <= krfit; ++j)
            v += 2.0 * share * hh(k, j) * inverse_element(orders.ieqnew(ieq0 + j), e);
          for (base::index_t t = first; t < last; ++t)
            v += share * rf.share_value(t) * inverse_element(e, group_equation(rf.share_group(t), k));
        }
      }
      solutions.serrpc = v;
    }
    if (trait_scale && x == 0.0) ++nzero;
    const std::int32_t own = left_out ? -1 : 0;
    std::string line =
        trait_statistics
            ? randsolns::solution_line(11, l, code, k, own, irand, x, ff, prior, tr_gu(k), tr_tii(k), tr_stat(k), stars)
            : randsolns::solution_line(11, l, code, k, own, irand, x, ff, prior, gu, 0.0, aomstat, stars);
    if (left_out) line.insert(line.size() - 1, "  **");
    trait_lines().put(line);
  }
  // A random regression fitted on the factor of its matrix (reduced rank,
  // or the log scale of a diagonal matrix): the prediction error
  // covariances L C L' of its coefficients, on the scale of the lines just
  // written, the upper triangle by rows.
  if (covs.open && with_pev) {
    if (ccc.size() < kkfit * (kkfit + 1) / 2) ccc.assign(1, kkfit * (kkfit + 1) / 2, 0.0);
    ccc.fill(0.0);
    std::int32_t n = 0;
    for (std::int32_t k = 1; k <= kkfit; ++k)
      for (std::int32_t j = k; j <= kkfit; ++j) {
        double v = 0.0;
        for (std::int32_t i = 1; i <= krfit; ++i) {
          double ci = 0.0;
          for (std::int32_t m = 1; m <= krfit; ++m) ci += cc(i, m) * hh(j, m);
          v += hh(k, i) * ci;
        }
        ccc(++n) = v;
      }
    std::int32_t e = 0;
    put_covariances(l, code, n, [&](std::int32_t, std::int32_t) { return ccc(++e); });
  }
}

// One record of RRCovars_<effect>.dat: the level's code, its number and n
// values, ten to a line ("(i15,i9,(10g16.8))"): value(k, j) of the pairs
// k <= j of the level's coefficients in turn (the upper triangle by rows,
// standard units), in the units of the traits of their rows. Written in
// pieces of whole lines as the values come: the record of a marker effect
// holds the square of its markers over two, which no store of the writer
// holds whole. The fields are those base::Format writes (a value that is not
// finite through it).
template <class Value>
void Writer::put_covariances(std::int32_t l, std::int32_t code, std::int32_t n, Value&& value) {
  static const base::Format field("(g16.8)");
  std::vector<double> unit(static_cast<std::size_t>(std::max(kkfit, 0)) + 1, 1.0);
  for (std::int32_t k = 1; k <= kkfit; ++k) unit[static_cast<std::size_t>(k)] = row_unit(irand, k);
  std::string text;
  fast_fields::put_i(text, code, 15);
  fast_fields::put_i(text, l, 9);
  std::int32_t e = 0, on_line = 0;
  for (std::int32_t k = 1; k <= kkfit && e < n; ++k)
    for (std::int32_t j = k; j <= kkfit && e < n; ++j, ++e) {
      if (on_line == 10) {
        text.push_back('\n');
        on_line = 0;
        if (text.size() >= (std::size_t{1} << 18)) {
          covs.put(text);
          text.clear();
        }
      }
      const double v = value(k, j) * unit[static_cast<std::size_t>(k)] * unit[static_cast<std::size_t>(j)];
      if (std::isfinite(v))
        fast_fields::put_g(text, v, 16, 8);
      else
        text += field(v).substr(0, 16);
      ++on_line;
    }
  text.push_back('\n');
  covs.put(text);
}

// The prediction error covariances among the regression coefficients of
// one level: the upper triangle by rows of their block of the inverse, from
// the store or, for a marker effect whose covariances come from elsewhere,
// from their source.
void Writer::covariance_record(std::int32_t l, std::int32_t code, std::int32_t ieq0) {
  const std::int32_t n = kkfit * (kkfit + 1) / 2;
  if (marker != nullptr && marker->irand == irand && marker->row) {
    const double* row = nullptr;
    std::int32_t in_hand = 0;
    put_covariances(l, code, n, [&](std::int32_t k, std::int32_t j) {
      if (in_hand != k) {
        row = marker->row((l - 1) * krfit + k);
        in_hand = k;
      }
      return row[j - k];
    });
    return;
  }
  std::vector<std::int32_t> eq(static_cast<std::size_t>(std::max(kkfit, 0)) + 1, 0);
  for (std::int32_t k = 1; k <= kkfit; ++k) eq[static_cast<std::size_t>(k)] = orders.ieqnew(ieq0 + k);
  put_covariances(l, code, n, [&](std::int32_t k, std::int32_t j) {
    const std::int32_t ieq = eq[static_cast<std::size_t>(k)], jeq = eq[static_cast<std::size_t>(j)];
    double x = 0.0;
    if (ieq >= 1 && jeq >= 1) get_lhselm(x, ieq, jeq);
    return x;
  });
}

// The marker effect of a single-step run: the SNP effects, and per animal
// its own solution or, for a genotyped animal, its genotypes times the SNP
// effects.
void Writer::marker_re() {
  const std::string stars_n = "N  ", stars_g = "G  ";
  const bool principal = options.principal;
  const std::int32_t nsnp = mems.nsnp;
  const bool genotypes = singlestep.nanim22 >= 1;
  const bool typed = singlestep.itvec.allocated();
  ff = 0.0;
  sii = 1.0;
  solutions.serrpc = 0.0;
  // Nothing in this version fills the genotype matrix or places the SNP
  // equations: reading them would write the solutions of other equations.
  if (genotypes && (nsnp < 1 || !mems.xmm2.allocated() || mems.kkmark < 1))
    throw ProgrammedStop("Marker-effect solutions need the genotype matrix and the SNP equations, which this version "
                         "does not set up\n\"solutions of genotyped animals through marker effects\" is not yet "
                         "available in this version of TARSIL");
  const double gu = 0.0, aomstat = 0.0;
  // No outlier statistics on the scale of the traits for marker lines:
  // those of an earlier effect are not carried over.
  if (tr_gu.allocated()) {
    tr_gu.deallocate();
    tr_tii.deallocate();
    tr_stat.deallocate();
  }
  if (genotypes) {
    Sink snp, snp_tr;
    snp.start("RnSoln_MarkerEffects.dat");
    if (options.rnsol_head) snp.put(wline.substr(0, 42) + "\n");
    if (principal && !trait_scale) {
      snp_tr.start("RnSoln_MarkerEffects-tr.dat");
      if (options.rnsol_head) snp_tr.put(wline.substr(0, 42) + "\n");
    }
    Sink& snp_traits = trait_scale ? snp : snp_tr;
    for (std::int32_t s = 1; s <= nsnp; ++s) {
      for (std::int32_t k = 1; k <= krfit; ++k) {
        const std::int32_t e = mems.kkmark + (k - 1) * nsnp + s;
        const double x = solutions.solsave(e) * mems.xmm2_fac;
        if (!trait_scale)
          snp.put(randsolns::solution_line(13, s, -s, k, e, irand, x, 0.0, 1.0, gu, tdia(k), aomstat, "   "));
        if (principal) solpc(k) = x;
      }
      if (principal)
        for (std::int32_t k = 1; k <= kkfit; ++k) {
          double x = 0.0;
          for (std::int32_t j = 1; j <= krfit; ++j) x += hh(k, j) * solpc(j);
          snp_traits.put(randsolns::solution_line(131, s, -s, k, 0, irand, x, 0.0, 1.0, gu, 0.0, aomstat, "   "));
        }
    }
    snp.finish();
    snp_tr.finish();
  }
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const bool ped = randsolns::pedigree_based(irand);
  const bool inbr = ped && randsolns::relationships_known(irand);
  if (genotypes) mems.tvec.allocate(1, nsnp);
  for (std::int32_t i = 1; i <= nlev; ++i) {
    const std::int32_t code = ped ? pedigreelist.idwec(i, iped) : levels.rn_codes(i, irand, 1);
    if (inbr) randsolns::own_relationship(irand, iped, i, ff, sii);
    const bool genotyped = genotypes && typed && i <= singlestep.itvec.ubound() && singlestep.itvec(i) != 1;
    const std::string& stars = genotyped ? stars_g : stars_n;
    if (!genotyped) {
      for (std::int32_t k = 1; k <= krfit; ++k) {
        const std::int32_t e = orders.ieqnew(rn_start + (i - 1) * krfit + k);
        const double x = e >= 1 ? solutions.solsave(e) : 0.0;
        if (x == 0.0 && !trait_scale) ++nzero;
        if (!trait_scale)
          sol.put(randsolns::solution_line(1, i, code, k, e, irand, x, ff, sii, gu, tdia(k), aomstat, stars));
        if (principal) {
          solpc(k) = x;
          if (solutions.solserrors) cc(k, k) = e >= 1 ? solutions.solerrs(e) : 0.0;
        }
      }
      // An animal's own equations: its values on the scale of the traits
      // with their error variances, and the error covariances of the
      // coefficients of a random regression, as for any random effect.
      if (principal)
        transformed_lines(i, code, rn_start + (i - 1) * krfit, gu, aomstat, stars);
      else if (covs.open)
        covariance_record(i, code, rn_start + (i - 1) * krfit);
      continue;
    } else {
      const std::int32_t g = singlestep.ieqkk(i);
      for (std::int32_t s = 1; s <= nsnp; ++s) mems.tvec(s) = mems.xmm2(g, s);
      for (std::int32_t k = 1; k <= krfit; ++k) {
        const std::int32_t e = mems.kkmark + (k - 1) * nsnp + 1;
        double x = 0.0;
        for (std::int32_t s = 1; s <= nsnp; ++s) x += mems.tvec(s) * solutions.solsave(e + s - 1);
        if (!trait_scale)
          sol.put(randsolns::solution_line(1, i, code, k, e, irand, x, ff, sii, gu, tdia(k), aomstat, stars));
        if (principal) solpc(k) = x;
      }
    }
    if (principal)
      for (std::int32_t k = 1; k <= kkfit; ++k) {
        double x = 0.0;
        for (std::int32_t j = 1; j <= krfit; ++j) x += hh(k, j) * solpc(j);
        trait_lines().put(
            randsolns::solution_line(11, i, code, k, 0, irand, x, ff, sii * reduced_variance(k), gu, 0.0, aomstat, stars));
      }
  }
  if (mems.tvec.allocated()) mems.tvec.deallocate();
}

// The pair of a factor-analytic structure (factors in effect irand - 1,
// specific effects in irand) joined per level and trait.
void Writer::ffa_model() {
  const std::int32_t f = irand - 1, s = irand;
  const std::string fname(base::trim_right(model.krandom(f))), sname(base::trim_right(model.krandom(s)));
  if (fname.substr(std::min<std::size_t>(1, fname.size())) != sname.substr(std::min<std::size_t>(1, sname.size())) ||
      model.kkfit(s) != model.kkfit(f) || model.kovrnd(s) != model.kovrnd(f) ||
      levels.rn_nlev(s, 1) != levels.rn_nlev(f, 1))
    return;
  // The loadings of the factors are kept only for reduced-rank fits.
  if (!hh1_set[static_cast<std::size_t>(f)])
    throw ProgrammedStop("The combined solutions of the factor-analytic pair \"" + fname + "\" and \"" + sname +
                         "\" need the loadings of the factors, which are kept only for reduced-rank (PC) fits\n"
                         "\"factor-analytic combined solutions without principal components\" is not yet "
                         "available in this version of TARSIL");
  static const base::Format fmt("(i8,i14,i3,9g16.6)");
  sol.start("RnSoln_" + fname.substr(0, 1) + "+" + sname + "-tr.dat");
  for (std::int32_t k = 1; k <= model.kkfit(s); ++k) tt(k) = std::sqrt(std::max(model.cov(k, s), 0.0));
  hh = hh1[static_cast<std::size_t>(f)];
  std::int32_t fcount = mudmap.rn_start(f), scount = mudmap.rn_start(s);
  const bool ped = randsolns::pedigree_based(s);
  if (ped) iped = pedigreelist.iranno(s);
  for (std::int32_t i = 1; i <= levels.rn_nlev(s, 1); ++i) {
    const std::int32_t code = ped ? pedigreelist.idwec(i, iped) : levels.rn_codes(i, s, 1);
    ss.fill(0.0);
    for (std::int32_t k = 1; k <= model.krfit(f); ++k) {
      const std::int32_t e = orders.ieqnew(++fcount);
      if (e >= 1) ss(k) = solutions.solsave(e);
    }
    for (std::int32_t k = 1; k <= model.kkfit(f); ++k) {
      double x = 0.0;
      for (std::int32_t j = 1; j <= model.krfit(f); ++j) x += hh(k, j) * ss(j);
      ss2(k) = x;
    }
    for (std::int32_t k = 1; k <= model.kkfit(s); ++k) {
      const std::int32_t e = orders.ieqnew(++scount);
      const double b = e >= 1 ? solutions.solsave(e) : 0.0;
      tt2(k) = b * tt(k);
      // The values on the scale of the traits in their units (the factors
      // and the standardised specific effects have none).
      const double u = row_unit(s, k);
      sol.put(fmt(i, code, k, (ss2(k) + tt2(k)) * u, ss2(k) * u, tt2(k) * u, ss(k), b));
    }
  }
  sol.finish();
}

// The blocks of C^-1 among the equations of each level, while the inverse
// is in the store.
void Writer::keep_pev_blocks() {
  pev_blocks.assign(static_cast<std::size_t>(numbers.krand) + 1, {});
  for (std::int32_t r = 1; r <= numbers.krand; ++r) {
    if ((model.semiprnd.allocated() && model.semiprnd(r) != 0) || peq::is_peq(r)) continue;
    const std::int32_t q = model.krfit(r), nlev = levels.rn_nlev(r, 1), start = mudmap.rn_start(r);
    if (q < 2) continue;
    std::vector<double>& b = pev_blocks[static_cast<std::size_t>(r)];
    b.assign(static_cast<std::size_t>(nlev) * static_cast<std::size_t>(q * q), 0.0);
    for (std::int32_t l = 1; l <= nlev; ++l)
      for (std::int32_t j = 1; j <= q; ++j)
        for (std::int32_t k = 1; k <= q; ++k) {
          const std::int32_t ieq = orders.ieqnew(start + (l - 1) * q + k), jeq = orders.ieqnew(start + (l - 1) * q + j);
          double x = 0.0;
          if (ieq >= 1 && jeq >= 1) get_lhselm(x, ieq, jeq);
          b[static_cast<std::size_t>(l - 1) * static_cast<std::size_t>(q * q) + static_cast<std::size_t>((j - 1) * q + (k - 1))] = x;
        }
  }
}

}  // namespace

void write_randsolns(const MarkerCovariances& marker) {
  const std::int32_t mfit = std::max<std::int32_t>(numbers.mfit, 1);
  Writer w(mfit, options.principal ? mfit : 1);
  w.marker = &marker;
  w.hh1.assign(static_cast<std::size_t>(numbers.krand) + 1, base::Mat<double>{"hh1"});
  w.hh1_set.assign(static_cast<std::size_t>(numbers.krand) + 1, false);
  if (options.pedigrees && !options.siremodel) randsolns::get_inbreed();
  keep_sire_model_diagonals();
  // The solutions on the scale of the traits of a run on the log scale of
  // a diagonal matrix, and the PEQ effect, take their prediction error
  // variances from the inverse of the coefficient matrix at the estimates.
  if (solutions.solserrors && !inverse_held() && (options.principal_not_asked || residualvars.peq_model))
    invert_for_solerrors();
  // The PEQ effect before the factor for the outlier statistics replaces
  // the inverse.
  if (residualvars.peq_model && residualvars.krndpeq >= 1 && residualvars.krndpeq <= numbers.krand)
    peq::peq_predictions(solutions.solserrors, w.peq_sol, w.peq_pev);
  if (options.aomran && options.principal && solutions.solserrors && inverse_held()) w.keep_pev_blocks();
  if (options.aomran) {
    // The outlier statistics work on the factor of the equations at the
    // estimates, whatever the store holds now.
    densemme.how_factor = densemme.dense_pack ? "dpptrf" : "dpotrf";
    if (likelihoods.current.allocated()) likelihoods.current.fill(0.0);
    full_factor = false;
    bool refactor = false, found = false, invalid = false;
    double logl = 0.0, m2logl = 0.0;
    setget_cfactor(estimates.parvec, estimates.nparm, -1, refactor, false, true, found, invalid, logl, m2logl);
  }
  // The parameters of the random effects follow those of the residual
  // matrix and of a random effect carried by the residuals (PEQ), which
  // lie at their own place (that effect's solutions need no factor).
  std::int32_t ipar = estimates.nrparm;
  estimates.mestep = 1;
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (model.semiprnd.allocated() && model.semiprnd(irand) != 0) continue;
    const bool asfix = (randasfix.psfixrand.allocated() && randasfix.psfixrand(irand)) ||
                       (randsolns::pedigree_based(irand) && has_fixed_level_entries(irand));
    if (asfix) flag_asfix(irand);
    w.irand = irand;
    const std::string name(base::trim_right(model.krandom(irand)));
    w.sol.start("RnSoln_" + name + ".dat");
    w.wline = randsolns::heading_line(irand);
    if (randsolns::pedigree_based(irand)) w.iped = pedigreelist.iranno(irand);
    if (options.rnsol_head) w.sol.put(w.wline + "\n");
    w.trait_scale = options.principal && options.principal_not_asked;
    const bool peq_effect = peq::is_peq(irand);
    if (options.principal && !peq_effect) {
      if (!w.trait_scale) {
        w.trans.start("RnSoln_" + name + "-tr.dat");
        if (options.rnsol_head) w.trans.put(w.wline + "\n");
      }
      w.hh.fill(0.0);
      bool bad = false;
      parvec2covs(estimates.parvec, irand, ipar, mfit, w.hh, bad);
      if (options.fa_model) {
        w.hh1[static_cast<std::size_t>(irand)] = w.hh;
        w.hh1_set[static_cast<std::size_t>(irand)] = true;
      }
      // The coefficients of a random regression on the scale of their
      // matrix have their error covariances from the inverse or from the
      // blocks of it kept for the outlier statistics.
      const bool kept = static_cast<std::size_t>(irand) < w.pev_blocks.size() &&
                        !w.pev_blocks[static_cast<std::size_t>(irand)].empty();
      if (options.randreg && solutions.solserrors && model.kkfit(irand) > 1 && (inverse_held() || kept))
        w.covs.start("RRCovars_" + name + ".dat");
    } else if (options.principal && !w.trait_scale) {
      // The PEQ effect has no coefficients: its predictions are on the
      // scale of the traits, and the file of the trait-scale solutions
      // that every effect of a reduced-rank analysis has holds them too.
      w.trans.start("RnSoln_" + name + "-tr.dat");
      if (options.rnsol_head) w.trans.put(w.wline + "\n");
    } else if (options.randreg && solutions.solserrors && model.kkfit(irand) > 1 && inverse_held() && !peq_effect) {
      w.covs.start("RRCovars_" + name + ".dat");
    }
    w.rn_start = mudmap.rn_start(irand);
    w.kkfit = model.kkfit(irand);
    w.krfit = model.krfit(irand);
    w.nzero = 0;
    w.ff = 0.0;
    w.sii = 1.0;
    if (options.aomran) {
      solutions.uv.allocate(w.krfit, levels.rn_nlev(irand, 1));
      solutions.uv.fill(0.0);
      aom_numerator(irand);
    }
    if (peq_effect)
      w.peq_re();
    else if (irand == singlestep.krndmark)
      w.marker_re();
    else
      w.normal_re();
    const std::int32_t neq = w.krfit * levels.rn_nlev(irand, 1);
    std::cout << base::format_of("(i4,2x,a,i8,a,i8,a)")(irand, base::pad(name, 20), neq, " equations,", w.nzero,
                                                        " of them zero");
    w.sol.finish();
    w.trans.finish();
    w.covs.finish();
    if (options.fa_model && irand >= 2 && model.diagonal(irand)) w.ffa_model();
    if (randasfix.asfixed.allocated()) randasfix.asfixed.deallocate();
    if (options.aomran) solutions.uv.deallocate();
  }
}

// The iterative-solution mode with paired effects: effect 2m written for
// the levels of effect 2m - 1 (m = 1..numbers.isweet) from one walk
// through the pair's equations, level by level; the remaining effects
// alone. No standard errors, transformed files or outlier statistics.
void write_randsweet() {
  keep_sire_model_diagonals();
  const std::string blanks = "   ";
  auto summary = [](std::int32_t r, std::int32_t nz) {
    std::cout << base::format_of("(i4,2x,a,i8,a,i8,a)")(r, base::pad(base::trim_right(model.krandom(r)), 20),
                                                        model.krfit(r) * levels.rn_nlev(r, 1), " equations,", nz,
                                                        " of them zero");
  };
  auto file_of = [](std::int32_t r) { return "RnSoln_" + std::string(base::trim_right(model.krandom(r))) + ".dat"; };
  std::int32_t single_from = 1;
  for (std::int32_t a = 1; a <= 2 * numbers.isweet - 1; a += 2) {
    const std::int32_t b = a + 1;
    if (b > numbers.krand)
      throw ProgrammedStop("The solutions of paired effects need " + std::to_string(2 * numbers.isweet) +
                           " random effects; the model has " + std::to_string(numbers.krand));
    Sink fa, fb;
    fa.start(file_of(a));
    fb.start(file_of(b));
    std::int32_t ieq = mudmap.rn_start(a), za = 0, zb = 0;
    double ff = 0.0, sii = 1.0, ff_b = 0.0, sii_b = 1.0;
    const bool ped = randsolns::pedigree_based(a);
    const std::int32_t iped = pedigreelist.iranno.allocated() ? pedigreelist.iranno(a) : 0;
    const bool inbr = ped && randsolns::relationships_known(a);
    // The second effect of the pair takes its own relationships where it
    // has the first one's animals.
    const bool own_b = inbr && randsolns::pedigree_based(b) && pedigreelist.iranno(b) == iped;
    for (std::int32_t l = 1; l <= levels.rn_nlev(a, 1); ++l) {
      std::int32_t code = 0;
      if (ped) {
        code = pedigreelist.idwec(l, iped);
        if (inbr) randsolns::own_relationship(a, iped, l, ff, sii);
        ff_b = ff;
        sii_b = sii;
        if (own_b) randsolns::own_relationship(b, iped, l, ff_b, sii_b);
      } else {
        code = levels.rn_codes(l, a, 1);
      }
      for (std::int32_t k = 1; k <= model.krfit(a); ++k) {
        const std::int32_t e = orders.ieqnew(++ieq);
        const double x = e >= 1 ? solutions.solsave(e) : 0.0;
        if (x == 0.0) ++za;
        fa.put(randsolns::solution_line(1, l, code, k, e, a, x, ff, sii, 0.0, 0.0, 0.0, blanks));
      }
      for (std::int32_t k = 1; k <= model.krfit(b); ++k) {
        const std::int32_t e = orders.ieqnew(++ieq);
        const double x = e >= 1 ? solutions.solsave(e) : 0.0;
        if (x == 0.0) ++zb;
        fb.put(randsolns::solution_line(2, l, code, k, e, b, x, ff_b, sii_b, 0.0, 0.0, 0.0, blanks));
      }
    }
    summary(a, za);
    summary(b, zb);
    fa.finish();
    fb.finish();
    single_from = b + 1;
  }
  for (std::int32_t r = single_from; r <= numbers.krand; ++r) {
    Sink f;
    f.start(file_of(r));
    std::int32_t ieq = mudmap.rn_start(r), nz = 0;
    for (std::int32_t l = 1; l <= levels.rn_nlev(r, 1); ++l) {
      const std::int32_t code = levels.rn_codes(l, r, 1);
      for (std::int32_t k = 1; k <= model.krfit(r); ++k) {
        const std::int32_t e = orders.ieqnew(++ieq);
        const double x = e >= 1 ? solutions.solsave(e) : 0.0;
        if (x == 0.0) ++nz;
        f.put(randsolns::solution_line(1, l, code, k, e, r, x, 0.0, 1.0, 0.0, 0.0, 0.0, blanks));
      }
    }
    summary(r, nz);
    f.finish();
  }
}

}  // namespace tarsil
