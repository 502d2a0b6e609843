// The random-effect solution files RnSoln_<effect>.dat: one line per level
// and coefficient with the level's identity, the solution and, when the
// prediction error variances are known, the standard error and the
// accuracy; pedigree-based effects add the inbreeding coefficient in per
// cent. One summary line per effect goes to standard output.
#include "output/write_randsolns.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "linalg/qjroutines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/singlestep.h"
#include "state/solutions.h"

namespace tarsil {

namespace randsolns {

bool pedigree_based(std::int32_t irand) { return model.kovrnd(irand) == "NRM" || model.kovrnd(irand) == "SEX"; }

std::string heading_line(std::int32_t irand) {
  std::string w(121, ' ');
  auto put = [&](std::int32_t p, const std::string& s) {
    for (std::size_t i = 0; i < s.size() && p - 1 + static_cast<std::int32_t>(i) <= 120; ++i)
      w[static_cast<std::size_t>(p - 1) + i] = s[i];
  };
  put(1, " Run No.   Original ID Tr     Solution   ");
  std::int32_t p = 42;
  if (solutions.solserrors) {
    put(p, "     St.Error   ");
    p += 16;
    put(p, "  xxxxxx");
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

double accuracy_of(double pev, double ff, double sigma2) {
  const double denom = (1.0 + ff) * sigma2;
  // A variance of 0 (or F = -1) leaves nothing to scale by: the accuracy is
  // then written as 0.
  if (!(denom > 0.0)) return 0.0;
  const double r = 1.0 - pev / denom;
  return r > 0.0 ? std::sqrt(r) : r;
}

std::string solution_line(std::int32_t iunit, std::int32_t irun, std::int32_t iorig, std::int32_t itr,
                          std::int32_t ieq, std::int32_t irand, double sol, double ff, double gu, double tii,
                          double aomstat, const std::string& stars) {
  static const base::Format fmt1("(i8,i14,i3,2g16.6,2f8.3,1x,a,2g16.6,f12.5)");
  static const base::Format fmt1a("(i8,i14,i3,2g16.6,f8.3,i4)");
  static const base::Format fmt3("(i8,i14,i3, g16.6, f8.3,1x,a,2g16.6,f12.5)");
  static const base::Format fmt4("(i8,i14,i3,2g16.6, f8.3,     2g16.6,f12.5)");
  static const base::Format fmt5("(i8,i14,i3, g16.6,2g16.6,f12.5)");
  const bool ped = pedigree_based(irand);
  const bool aom = options.aomran;
  if (solutions.solserrors) {
    double pev = 0.0;
    if (ieq >= 1)
      pev = solutions.solerrs(ieq);
    else if (iunit == 11)
      pev = solutions.serrpc;
    double sigma2 = 0.0;
    if (options.principal && iunit != 11) {
      sigma2 = 1.0;
    } else if (model.diagonal(irand)) {
      sigma2 = model.cov(itr, irand);
    } else {
      sigma2 = model.cov(ihmii(itr, model.kkfit(irand)), irand);
    }
    double acc = accuracy_of(pev, ff, sigma2);
    const double se = pev > 0.0 ? std::sqrt(pev) : pev;
    if (model.kovrnd(irand) == "GIN") acc = 0.0;
    if (ped && aom) return fmt1(irun, iorig, itr, sol, se, acc, 100.0 * ff, stars, tii, gu, aomstat);
    if (ped) return fmt1(irun, iorig, itr, sol, se, acc, 100.0 * ff, stars);
    if (aom) return fmt4(irun, iorig, itr, sol, se, acc, tii, gu, aomstat);
    if (singlestep.itvec.allocated()) return fmt1a(irun, iorig, itr, sol, se, acc, singlestep.itvec(irun));
    return fmt1(irun, iorig, itr, sol, se, acc);
  }
  if (ped && aom) return fmt3(irun, iorig, itr, sol, 100.0 * ff, stars, tii, gu, aomstat);
  if (ped && iorig < 0) return fmt3(irun, -iorig, itr, sol);
  if (ped) return fmt3(irun, iorig, itr, sol, 100.0 * ff, stars);
  if (aom) return fmt5(irun, iorig, itr, sol, tii, gu, aomstat);
  return fmt5(irun, iorig, itr, sol);
}

void get_inbreed() {
  if (nnrminverse.inbrset.allocated() && nnrminverse.inbrset.size() > 0 &&
      nnrminverse.inbrset(nnrminverse.inbrset.lbound()))
    return;
  const std::string fname(base::trim_right(filenames.inbrdfile));
  std::error_code ec;
  if (!std::filesystem::exists(fname, ec)) {
    std::cout << " Cannot find file with inbreeding coefficients\n"
              << " Inbreeding coefficients may be shown as zero\n";
    return;
  }
  const char* zero_note = " ... all inbreeding coefficients will be shown as zero\n";
  const std::int32_t rows = nnrminverse.inbreed.allocated() ? nnrminverse.inbreed.rows() : 0;
  const std::int32_t cols = nnrminverse.inbreed.allocated() ? nnrminverse.inbreed.cols() : 0;
  base::RecordReader in(fname);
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
    std::cout << " Mismatch: pedigree file/ inbreed file ?\n"
              << "           pedigree file .par  : \"" << base::trim_right(filenames.pedfile) << "\"\n"
              << "           ped.file for inbreed: \"" << base::trim_right(stored) << "\"\n"
              << zero_note;
    return;
  }
  if (read_ok && (n != rows || (!options.sigam && m != cols))) {
    std::cout << " Mismatch: dimension for \"inbreed\"?\n" << base::list_line("  .       dimension 1: ", n, rows);
    if (!options.sigam) std::cout << base::list_line("  .       dimension 2: ", m, cols);
    std::cout << zero_note;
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
  std::cout << " Read error for  \"" << fname << "\"\n" << zero_note;
}

}  // namespace randsolns

namespace {

[[noreturn]] void not_yet(const char* what) {
  throw ProgrammedStop(std::string("\"") + what + "\" is not yet available in this version of TARSIL");
}

std::ofstream open_output(const std::string& name) {
  std::ofstream f(name, std::ios::out | std::ios::trunc);
  if (!f) throw ProgrammedStop("Cannot open the file \"" + name + "\" for writing");
  return f;
}

// The body of one ordinary random effect.
void normal_re(std::ofstream& out, std::int32_t irand, std::int32_t& nzero) {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  const std::int32_t krfit = model.krfit(irand);
  const std::int32_t rn_start = mudmap.rn_start(irand);
  const bool ped = randsolns::pedigree_based(irand);
  const std::int32_t iped = ped ? pedigreelist.iranno(irand) : 0;
  double ff = 0.0;
  const bool inbr = ped && !options.siremodel && nnrminverse.inbreed.allocated();
  std::string text;
  for (std::int32_t l = 1; l <= nlev; ++l) {
    std::string stars = "   ";
    std::int32_t code = 0;
    if (ped) {
      code = pedigreelist.idwec(l, iped);
      if (inbr) ff = nnrminverse.inbreed(l, iped);
      if (randasfix.psfixrand.allocated() && randasfix.psfixrand(irand) && randasfix.asfixed.allocated() &&
          randasfix.asfixed(l))
        stars = "fix";
    } else {
      code = levels.rn_codes(l, irand, 1);
    }
    const std::int32_t ieq0 = rn_start + (l - 1) * krfit;
    for (std::int32_t k = 1; k <= krfit; ++k) {
      const std::int32_t ieq = orders.ieqnew(ieq0 + k);
      const double sol = ieq >= 1 ? solutions.solsave(ieq) : 0.0;
      if (sol == 0.0) ++nzero;
      text += randsolns::solution_line(1, l, code, k, ieq, irand, sol, ff, 0.0, 0.0, 0.0, stars);
    }
    if (text.size() > (1u << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
}

}  // namespace

void write_randsolns() {
  if (options.aomran) not_yet("AOM-RAN outlier statistics of random effects");
  if (options.principal) not_yet("solutions of reduced-rank random effects");
  if (singlestep.krndmark > 0) not_yet("marker-effect solutions");
  if (options.pedigrees && !options.siremodel) randsolns::get_inbreed();
  for (std::int32_t irand = 1; irand <= numbers.krand; ++irand) {
    if (model.semiprnd.allocated() && model.semiprnd(irand) != 0) continue;
    if (randasfix.psfixrand.allocated() && randasfix.psfixrand(irand)) not_yet("flag_asfix");
    const std::string name(base::trim_right(model.krandom(irand)));
    std::ofstream out = open_output("RnSoln_" + name + ".dat");
    if (options.rnsol_head) out << randsolns::heading_line(irand) << "\n";
    if (options.randreg && solutions.solserrors && model.kkfit(irand) > 1 && likelihoods.current.allocated() && likelihoods.current.size() > 0 &&
        likelihoods.current(likelihoods.current.lbound()) == -999.99)
      not_yet("RRCovars coefficient covariances");
    std::int32_t nzero = 0;
    normal_re(out, irand, nzero);
    const std::int32_t neq = model.krfit(irand) * levels.rn_nlev(irand, 1);
    std::cout << base::format_of("(i4,2x,a,i8,2x,a,i8)")(irand, base::pad(name, 20), neq, "zero soln.s", nzero);
    out.close();
    if (options.fa_model && irand >= 2 && model.diagonal(irand)) not_yet("ffa_model");
  }
}

}  // namespace tarsil
