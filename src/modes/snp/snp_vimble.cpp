// The SNP analysis run: one factorisation of the equations without the SNP
// covariables, then QTL after QTL the completed factor and the estimates
// of its SNP equations.
#include "modes/snp/snp_vimble.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/input_files.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/randomcovs.h"
#include "covariances/residualcovs.h"
#include "equations/assembly/buildmmm.h"
#include "equations/assembly/mmmrows.h"
#include "equations/dense/dense_equations.h"
#include "estimation/likelihood/factorise.h"
#include "input/data/datfile.h"
#include "linalg/blas_lapack.h"
#include "linalg/qjroutines.h"
#include "services/trzroutines.h"
#include "equations/numbering/equation_units.h"
#include "state/datafile.h"
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"

namespace tarsil {

namespace snpvimble {

namespace {

// The most QTLs that share one pass over the recoded data.
constexpr double qtl_batch = 32;

// One fitted SNP equation: a value, or a mark when it has none.
enum class Fit { ok, dropped, fail };

struct Results {
  std::vector<double> soln, serr, tvec;
  std::vector<Fit> fit;
  void resize(std::int32_t nn) {
    soln.assign(static_cast<std::size_t>(nn), 0.0);
    serr.assign(static_cast<std::size_t>(nn), 0.0);
    tvec.assign(static_cast<std::size_t>(nn), 0.0);
    fit.assign(static_cast<std::size_t>(nn), Fit::ok);
  }
};

// A number field of 16 columns with 6 significant digits, or the mark of
// an equation without an estimate in the same width.
std::string field(double v, Fit f) {
  if (f == Fit::dropped) return base::format_of("(a16)")("dropped").substr(0, 16);
  if (f == Fit::fail) return base::format_of("(a16)")("fail").substr(0, 16);
  return base::format_of("(g16.6)")(v).substr(0, 16);
}

// The fields of equations [e1, e2] (0-based): estimates, then standard
// errors, then t-values; then 3 blanks, the label, 2 blanks and the note.
std::string result_line(const Results& r, std::size_t e1, std::size_t e2, const std::string& label,
                        const std::string* note) {
  std::string line;
  for (std::size_t e = e1; e <= e2; ++e) line += field(r.soln[e], r.fit[e]);
  for (std::size_t e = e1; e <= e2; ++e) line += field(r.serr[e], r.fit[e]);
  for (std::size_t e = e1; e <= e2; ++e) line += field(r.tvec[e], r.fit[e]);
  line += "   " + label;
  if (note) line += "  " + *note;
  return line + "\n";
}

void model_checks() {
  if (geneticgroups.gengroups) {
    if (options.verbose) {
      errorlines.errl.put(1, "NEW: Updated to allow for explicit genetic groups");
      write_errlines(1, 1, false);
    }
    return;
  }
  if (options.principal || options.randreg) {
    errorlines.errl.put(1, "No PC or random regression models for --tolp");
    write_errlines(1, 1, true);
  }
  if (options.clones) {
    for (std::int32_t t = 1; t <= numbers.nq; ++t)
      if (!model.subject_set(t)) {
        errorlines.errl.put(1, "\"Clones\" with --tolp needs SUBJ specifier in model");
        write_errlines(1, 1, true);
      }
  }
}

void choose_file() {
  SnpAnalysesBlock& s = snp_analyses;
  const std::string f1(base::trim_right(filenames.qtlfrqfile)), f2(base::trim_right(filenames.qtlfrqfile2));
  s.qtlreal = false;
  // A file without a single count would end the run with no SNP fitted.
  auto refuse_empty = [](const std::string& name) {
    require_regular_input(name);
    base::TextInputFile in(name);
    char c = 0;
    while (in.get(c))
      if (!std::isspace(static_cast<unsigned char>(c))) return;
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" holds no allele counts");
    errorlines.errl.put(2, "      give a line of counts per SNP covariable of each SNP (run option --tolp)");
    write_errlines(1, 2, true);
  };
  if (std::filesystem::is_regular_file(f1)) {
    refuse_empty(f1);
    return;
  }
  if (std::filesystem::is_regular_file(f2)) {
    s.qtlreal = true;
    refuse_empty(f2);
    return;
  }
  errorlines.errl.put(1, "Need input file \"" + f1 + "\" or \"" + f2 + "\"");
  errorlines.errl.put(2, " - neither seems to exist in the working directory!");
  write_errlines(1, 2, true);
}

// The SNP equations' entries of the sparse store are set apart before the
// factorisation (unit diagonal, no couplings), so that whatever the data
// file holds in the SNP covariable columns cannot make it fail: L11 does
// not depend on them, and every QTL brings its own rows.
void neutralise_snp_rows() {
  const SnpAnalysesBlock& s = snp_analyses;
  for (std::int32_t c = 1; c <= s.nsrow2; ++c) {
    std::int32_t ksub = sparse.ixvec2(c);
    for (std::int64_t p = sparse.ixvec1(c); p < sparse.ixvec1(c + 1); ++p) {
      const std::int32_t r = sparse.ixsub(ksub++);
      if (c > s.nsrow1 || (r > s.nsrow1 && r <= s.nsrow2)) sparse.xspars(p) = 0.0;
    }
  }
  for (std::int32_t c = s.nsrow1 + 1; c <= s.nsrow2; ++c) sparse.dia(c) = 1.0;
}

// Builds and factorises the equations without SNPs (sparse store); when
// the supernodal scheme gives up on them (leaving no complete factor),
// builds them again and factorises them by columns.
void sparse_factor() {
  for (const bool by_columns : {false, true}) {
    bool redo = false;
    build_mmm(redo);
    if (redo) throw ProgrammedStop("tolp: redo");
    neutralise_snp_rows();
    if (options.fudge_diags)
      for (double& d : sparse.dia) d += numbers.fudge_factor;
    double detc = 0.0, ypy = 0.0;
    bool invalid = false;
    factorise_mmm(detc, ypy, invalid, by_columns);
    if (invalid) throw ProgrammedStop("snp: factor");
    if (!options.switch2old) return;
    options.switch2old = false;
  }
}

// The unit of each SNP equation (rows nsrow1 + 1 .. nsrow2, entry 0 the
// first): that of the trait of its covariable. The equations are in
// standard units, the files in the units of the traits.
std::vector<double> snp_units() {
  const SnpAnalysesBlock& s = snp_analyses;
  std::vector<double> unit(static_cast<std::size_t>(std::max(s.nsrow2 - s.nsrow1, 0)), 1.0);
  const std::vector<double> by_equation = equation_units();
  if (by_equation.empty()) return unit;
  for (std::int32_t i = 1; i <= s.mskip; ++i) {
    const std::int32_t old = mmequations.cv_minus + i, row = orders.ieqnew(old);
    if (row > s.nsrow1 && row <= s.nsrow2) unit[static_cast<std::size_t>(row - s.nsrow1 - 1)] = unit_at(by_equation, old);
  }
  return unit;
}

// The records of the traits do not match the lines of the data file: the
// allele counts follow the subjects of the data line by line, each line one
// record of a trait. Names the file, the first line without a trait to
// analyse, and what to change.
[[noreturn]] void records_not_lines(std::int64_t records) {
  const std::string file(base::trim_right(filenames.datfile));
  const std::int64_t lines = datafile.ndatrec;
  std::string first;
  if (records < lines) {
    const std::int32_t mcol = datfile_mcol();
    base::Vec<double> dvec("dvec");
    dvec.allocate(std::max(mcol, 1));
    const bool countskip = options.countskip;
    options.countskip = false;
    std::int32_t nrec = 0, nsub = 0;
    open_datfile(58);
    for (;;) {
      std::int32_t iq = 1;
      bool llskip = false, endfil = false;
      getrec_dvec(dvec, mcol, 58, nrec, nsub, iq, llskip, endfil);
      if (endfil) break;
      if (!llskip) continue;
      first = datfile_record_place();
      break;
    }
    close_datfile(58);
    options.countskip = countskip;
  }
  auto& errl = errorlines.errl;
  errl.put(1, "Sum of no.s of records /= no. of lines in data file");
  errl.put(2, "... SNP analysis (--tolp): data file \"" + file + "\" has " + std::to_string(lines) +
                  " lines, and its traits " + std::to_string(records) + " records to analyse");
  if (records < lines) {
    errl.put(3, "... every line must hold a record of a trait to analyse (the allele counts follow the lines):");
    errl.put(4, "... " + (first.empty() ? std::string("a line") : first) +
                    " holds none (its trait has the missing-value code, or it is passed over)");
    errl.put(5, "... remove such lines from \"" + file + "\", or give the trait a value there");
  } else {
    errl.put(3, "... a line holds the records of several traits: the SNP analysis takes one record a line,");
    errl.put(4, "... give the data one trait a line (the trait number first) for the SNP analysis");
  }
  write_errlines(1, records < lines ? 5 : 4, true);
  throw ProgrammedStop("exit \"TARSIL\"");  // not reached: write_errlines stops
}

}  // namespace

}  // namespace snpvimble

void snp_vimble() {
  using namespace snpvimble;
  SnpAnalysesBlock& s = snp_analyses;
  model_checks();
  s.mrec = 0;
  for (std::int32_t t = 1; t <= numbers.nq; ++t) s.mrec += means.nrec(t);
  if (!options.dat_incore && s.mrec != datafile.ndatrec) records_not_lines(s.mrec);
  choose_file();
  bool invalid = false;
  rinverse(estimates.parvec, estimates.nparm, 0, invalid);
  if (!invalid) {
    std::int32_t currnd = 0;
    g_inverse(estimates.parvec, estimates.nparm, 0, currnd, invalid);
  }
  if (invalid) throw ProgrammedStop("invalid var");
  const std::int32_t n1 = s.nsrow1, n2 = s.nsrow2, nn = n2 - n1;
  base::Vec<double> t1vec{"t1vec"};
  reported_alloc("T1VEC", {n1}, [&] { t1vec.allocate(1, std::max(n1, 0)); });
  t1vec.fill(0.0);
  if (options.dense_mme) {
    build_dense();
    if (base::trim_right(densemme.how_factor) != "dpotrf") throw ProgrammedStop("tolpdense");
    base::Mat<double>& z = densemme.zhzfull;
    if (options.fudge_diags)
      for (std::int32_t i = 1; i <= numbers.nsrow; ++i) z(i, i) += numbers.fudge_factor;
    int n = n1, lda = static_cast<int>(z.ld()), info = 0;
    if (n > 0) dpotrf_("L", &n, z.data(), &lda, &info, 1);
    if (info != 0) lapack_rank(info, 6, "FACTOR", 6, "DPOTRF", false);
    for (std::int32_t i = 1; i <= n1; ++i) t1vec(i) = sparse.xrhs(i);
    const int one = 1;
    if (n > 0) dtrsv_("L", "N", "N", &n, z.data(), &lda, t1vec.data(), &one, 1, 1, 1);
  } else {
    sparse_factor();
    for (std::int32_t i = 1; i <= n1; ++i) {
      const double r = sparse.xrhs(i);
      if (r == 0.0) continue;
      if (!(sparse.dia(i) >= numbers.zero)) {
        errorlines.errl.set(1, base::list_line("Calculating t1: small diag in L11", i, sparse.dia(i)));
        write_errlines(1, 1, true);
      }
      const double xx = r / sparse.dia(i);
      std::int32_t ksub = sparse.ixvec2(i);
      for (std::int64_t p = sparse.ixvec1(i); p < sparse.ixvec1(i + 1); ++p) {
        const std::int32_t row = sparse.ixsub(ksub++);
        if (row <= n1) sparse.xrhs(row) -= xx * sparse.xspars(p);
      }
      t1vec(i) = xx;
    }
  }

  reported_alloc("XDENSE", {n2, nn}, [&] {
    s.xdense.deallocate();
    s.xdense.allocate(1, std::max(n2, 1), n1 + 1, std::max(n2, n1 + 1));
  });
  alloc_qhq(numbers.maxnr);
  errorlines.errl.put(1, "Starting loop over QTL ...");
  write_errlines(1, 1, false);
  s.mqtl = 0;
  setup_allelcounts();
  const int in1 = n1, one = 1;
  auto dot_t1 = [&](std::int32_t col) { return n1 > 0 ? ddot_(&in1, t1vec.data(), &one, &s.xdense(1, col), &one) : 0.0; };
  auto dot_cols = [&](std::int32_t a, std::int32_t b) {
    return n1 > 0 ? ddot_(&in1, &s.xdense(1, a), &one, &s.xdense(1, b), &one) : 0.0;
  };
  const std::string solfile(base::trim_right(filenames.qtlsolnfile));
  const std::string covfile(base::trim_right(filenames.qtlcovsfile));
  Results res;
  res.resize(std::max(nn, 1));
  const std::vector<double> unit = snp_units();
  auto unit_of = [&](std::int32_t e) { return unit_at(unit, e - 1); };  // SNP equation e = 1 .. nn
  // QTLs in batches that share a pass over the recoded data and a sweep of
  // the factor; the rows of a batch take at most about 256 MB.
  const double per_qtl = 8.0 * std::max(n2, 1) * std::max(nn, 1);
  const std::size_t batch_max =
      static_cast<std::size_t>(std::clamp(256.0 * 1024 * 1024 / per_qtl, 1.0, static_cast<double>(qtl_batch)));
  std::vector<QtlRows> batch(batch_max);
  std::vector<QtlLabel> labels(batch_max);
  BatchRows rows;
  // Both files are extended run after run. This run's lines go after the
  // older ones into one temporary file each, put in place whole after the
  // last QTL, or after the QTLs before one that the reader refuses.
  base::TextOutFile solutions(solfile, base::TextOutFile::Mode::append);
  std::optional<base::TextOutFile> covariances;
  if (s.tolpcovs && nn >= 1) covariances.emplace(covfile, base::TextOutFile::Mode::append);
  auto put_files_in_place = [&] {
    solutions.commit();
    if (covariances) covariances->commit();
  };
  // Fits the batch's QTLs in turn with fit(label), each with its rows in
  // snp_analyses.xdense and its right-hand sides in sparse.xrhs. A QTL the
  // reader refuses ends the run after the QTLs before it are fitted.
  auto each_qtl = [&](auto&& fit) {
    bool last = false;
    while (!last) {
      const std::int32_t before = s.mqtl;
      std::size_t nb = 0;
      std::exception_ptr refused;
      for (; nb < batch_max; ++nb) {
        s.mqtl = before + static_cast<std::int32_t>(nb);  // the reader's messages count the QTLs before
        std::int32_t nread = 0;
        try {
          get_allelcounts(s.nqtl, nread, labels[nb]);
        } catch (const ProgrammedStop&) {
          refused = std::current_exception();
        }
        if (refused || nread < 1) {
          last = true;
          break;
        }
        if (s.qtlreal)
          batch[nb].rqtl = s.rqtl;
        else
          batch[nb].iqtl = s.iqtl;
      }
      s.mqtl = before;
      if (nb < batch.size()) batch.resize(nb);
      if (nb > 0) {
        build_mmm_parts(batch, rows);
        complete_cholfact_batch(rows);
      }
      for (std::size_t b = 0; b < nb; ++b) {
        ++s.mqtl;
        take_qtl_rows(rows, b);
        for (std::int32_t i = n1 + 1; i <= n2; ++i) sparse.xrhs(i) = batch[b].rhs[static_cast<std::size_t>(i - n1 - 1)];
        fit(labels[b]);
      }
      solutions.check();
      if (covariances) covariances->check();
      if (refused) {
        put_files_in_place();
        std::rethrow_exception(refused);
      }
    }
  };
  if (nn == 1) {
    const std::int32_t e = n2;
    each_qtl([&](const QtlLabel& label) {
      const double d = s.xdense(e, e) - dot_cols(e, e);
      s.xdense(e, e) = d;
      base::TextOutFile& out = solutions;
      const std::string name(base::trim_right(label.name));
      const double u = unit_of(1);
      if (d > numbers.zero) {
        res.soln[0] = (sparse.xrhs(e) - dot_t1(e)) / d;
        res.serr[0] = std::sqrt(1.0 / d);
        res.tvec[0] = res.soln[0] / res.serr[0];
        res.soln[0] *= u;
        res.serr[0] *= u;
        res.fit[0] = Fit::ok;
        if (options.verbose)
          std::cout << " u =" << base::format_of("(g13.5)")(res.soln[0]).substr(0, 13) << "se ="
                    << base::format_of("(g13.5)")(res.serr[0]).substr(0, 13) << "t ="
                    << base::format_of("(g13.5)")(res.tvec[0]).substr(0, 13) << "  " << name << "  " << label.note
                    << "\n";
      } else if (d >= -numbers.zero) {
        const double diag = options.dense_mme ? densemme.zhzfull(e, e) : sparse.dia(e);
        errorlines.errl.set(1, base::list_line("L22 less than \"zero\"", diag, numbers.zero, sparse.xrhs(e)));
        errorlines.errl.put(2, "Estimate(s) & s.e. set to 0.d0 for " + label.name);
        write_errlines(1, 2, false);
        res.soln[0] = res.serr[0] = res.tvec[0] = 0.0;
        res.fit[0] = Fit::ok;
      } else {
        // A negative pivot: the equations with this SNP are not positive
        // definite, and it has no standard error.
        errorlines.errl.set(1, base::list_line("L22 negative", d, "for", name));
        errorlines.errl.put(2, "no estimate for this SNP: the equations with it are not positive definite");
        write_errlines(1, 2, false);
        res.fit[0] = Fit::fail;
      }
      out << result_line(res, 0, 0, name, &label.note);
      // With one SNP equation the inverse of the reduced coefficient is
      // 1/d, the square of the standard error (0 where there is none).
      if (covariances)
        *covariances << base::format_of("(g16.6)")(d > numbers.zero ? u * u / d : 0.0).substr(0, 16) + "   " + name +
                            "\n";
      if (s.mqtl % 1000 == 0) std::cout << base::list_line("at marker", s.mqtl);
    });
  } else if (nn > 1) {
    base::Vec<double> www{"www"};
    base::Mat<double> hh{"hh"};
    try {
      www.allocate(1, static_cast<std::int64_t>(nn) * (nn + 1) / 2);
      hh.allocate(1, nn, 1, nn);
    } catch (const ProgrammedStop&) {
      throw ProgrammedStop("alloc xwww");
    }
    res.resize(nn);
    each_qtl([&](const QtlLabel& label) {
      for (std::int32_t i = n1 + 1; i <= n2; ++i)
        for (std::int32_t j = n1 + 1; j <= i; ++j) s.xdense(i, j) -= dot_cols(i, j);
      for (std::int32_t i = n1 + 1; i <= n2; ++i) sparse.xrhs(i) -= dot_t1(i);
      std::int64_t p = 0;
      for (std::int32_t i = 1; i <= nn; ++i)
        for (std::int32_t j = i; j <= nn; ++j) www(++p) = s.xdense(n1 + j, n1 + i);
      double logdet = 0.0;
      std::int32_t rank = 0;
      dqjxhf(www, logdet, numbers.zero, rank, nn, false);
      half2full(www, hh, nn, nn);
      for (std::int32_t e = 1; e <= nn; ++e) {
        const std::size_t k = static_cast<std::size_t>(e - 1);
        double sum = 0.0;
        bool any = false;
        for (std::int32_t q = 1; q <= nn; ++q) {
          sum += hh(q, e) * sparse.xrhs(n1 + q);
          any = any || hh(q, e) != 0.0;
        }
        res.soln[k] = sum;
        const double v = hh(e, e);
        if (!any) {
          res.fit[k] = Fit::dropped;  // left out by the generalised inverse
        } else if (!(v > 0.0)) {
          res.fit[k] = Fit::fail;
        } else {
          res.fit[k] = Fit::ok;
          res.serr[k] = std::sqrt(v);
          res.tvec[k] = res.soln[k] / res.serr[k];
        }
        res.soln[k] *= unit_of(e);
        res.serr[k] *= unit_of(e);
      }
      const std::string name(base::trim_right(label.name));
      base::TextOutFile& out = solutions;
      auto put = [&](const std::string& line) {
        if (options.verbose) std::cout << line;
        out << line;
      };
      if (s.nqtl == 1) {
        put(result_line(res, 0, static_cast<std::size_t>(nn - 1), name, &label.note));
      } else {
        const std::int32_t per = numbers.nq == 1 ? 1 : numbers.nq;
        for (std::int32_t k = 1; k <= s.nqtl; ++k) {
          const std::int32_t e1 = (k - 1) * per + 1, e2 = std::min(k * per, nn);
          if (e1 > nn) break;
          put(result_line(res, static_cast<std::size_t>(e1 - 1), static_cast<std::size_t>(e2 - 1),
                          name + "-" + std::to_string(k), &label.note));
        }
      }
      if (covariances) {
        base::TextOutFile& cov = *covariances;
        std::string line;
        for (std::int32_t i = 1, q = 0; i <= nn; ++i)
          for (std::int32_t j = i; j <= nn; ++j)
            line += base::format_of("(g16.6)")(www(++q) * unit_of(i) * unit_of(j)).substr(0, 16);
        line += "   " + name + "-" + std::to_string(s.nqtl > 1 ? s.nqtl : s.mqtl) + "\n";
        cov << line;
      }
      if (s.mqtl % 1000 == 0) std::cout << base::list_line("at analysis", s.mqtl);
    });
  }
  put_files_in_place();
  close_allelcounts();
  if (s.mqtl == 0) {
    errorlines.errl.put(1, "***** ERROR : no SNP read from \"" +
                               std::string(base::trim_right(s.qtlreal ? filenames.qtlfrqfile2 : filenames.qtlfrqfile)) +
                               "\": it holds no allele counts");
    errorlines.errl.put(2, "      give a line of counts per SNP covariable of each SNP (run option --tolp)");
    write_errlines(1, 2, true);
  }
  errorlines.errl.put(1, "");
  errorlines.errl.set(2, base::list_line("\"Vimble\":", s.mqtl, "cases for ", s.nqtl, " SNPs"));
  errorlines.errl.put(3, "Output file for estimates: \"" + solfile + "\"");
  std::int32_t nl = 3;
  if (s.tolpcovs && nn >= 1) {
    errorlines.errl.put(4, "Output file for covariances: \"" + covfile + "\"");
    nl = 4;
  }
  write_errlines(1, nl, false);
  tarsildone();
}

}  // namespace tarsil
