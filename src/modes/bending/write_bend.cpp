// The results of one tuning factor: the screen lines, the summary in
// PenEstimates.dat, the record of PenCanEigvalues.dat, the block of
// PenBestPoints.dat that validation reads back, and the best point of the
// factor.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/text.h"
#include "covariances/covparams.h"
#include "covariances/given_rank.h"
#include "linalg/qjroutines.h"
#include "modes/bending/bending.h"
#include "output/covmat_report.h"
#include "services/trzroutines.h"
#include "services/tuning_factor.h"
#include "state/penfiles.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace tarsil {

namespace write_bend_internal {

// Covariances of row i with 1..i and correlations with i+1..n.
void write_sig(std::ostream& out, CovArray& sig, std::int32_t k, const std::string& heading,
               const base::Format& row) {
  out << heading << '\n';
  const std::int32_t n = model.kkfit(k);
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = i + 1; j <= n; ++j) {
      const double p = sig(i, i, k) * sig(j, j, k);
      sig(j, i, k) = p > 0.0 ? sig(j, i, k) / std::sqrt(p) : 0.0;
    }
    base::Vec<double> v(n, "write_sig row");
    for (std::int32_t j = 1; j <= n; ++j) v(j) = sig(j, i, k);
    out << row(i, std::span<const double>(v.ptr(1), static_cast<std::size_t>(n)));
  }
}

std::string line78(const std::string& s) {
  std::string t = s;
  t.resize(78, ' ');
  return t;
}

// The canonical eigenvalues of the estimates, where they are known.
struct CanonicalEigenvalues {
  base::Vec<double> eig;
  bool known = false;
};

// From the parameters of the best point where they are canonical, else
// from its covariance matrices at the order of the first random effect,
// when the matrix it is set against has the same order.
CanonicalEigenvalues estimated_eigenvalues() {
  const PenaltiesBlock& pe = penalties;
  const std::int32_t q = numbers.mfit;
  CanonicalEigenvalues r;
  r.eig.allocate(std::max(q, 1));
  r.eig.fill(-1.0);
  if (numbers.krand >= 1 && base::same_text(estimates.para_form(1), "CanonDec")) {
    base::Mat<double> t1(q, q, "tt1"), t2(q, q, "tt2"), t3(q, q, "tt3");
    base::Vec<double> best(estimates.parbest.lbound(), estimates.parbest.ubound(), "write_bend point");
    for (std::int64_t i = best.lbound(); i <= best.ubound(); ++i) best(i) = estimates.parbest(i);
    bool failed = false;
    parvec2canon(pe.can_form, best, r.eig, t1, t2, t3, failed);
    r.known = !failed;
  }
  if (!r.known && numbers.krand >= 1) {
    const std::int32_t other = options.randreg ? 2 : 0;
    const std::int32_t n = model.kkfit(1);
    if (other <= numbers.krand && model.kkfit(other) == n && n <= q) {
      base::Vec<double> best(estimates.parbest);
      base::Mat<double> covs("write_bend matrices");
      point_matrices(best, covs);
      const std::int64_t kk = static_cast<std::int64_t>(n) * (n + 1) / 2;
      base::Vec<double> g(1, kk, "write_bend G"), e(1, kk, "write_bend E");
      for (std::int64_t i = 1; i <= kk; ++i) {
        g(i) = covs(i, 1);
        e(i) = covs(i, other);
      }
      base::Mat<double> hh(n, n, "write_bend T");
      base::Vec<double> ev(n, "write_bend eigenvalues");
      // (Matrices held by their factors, of a penalty taken by their
      // elements: the eigenvalues as they are, 0 at a matrix of lower rank,
      // not on the bounds of the canonical decomposition.)
      const bool as_they_are = given_point_in_factor_form() && penalty_carried_in_factor_form();
      const double low = penalties.ceig_min, upp = penalties.ceig_max;
      if (as_they_are) {
        penalties.ceig_min = 0.0;
        penalties.ceig_max = 1.0;
      }
      get_caneig(n, g, e, hh, ev);
      penalties.ceig_min = low;
      penalties.ceig_max = upp;
      for (std::int32_t k = 1; k <= n; ++k) r.eig(k) = ev(k);
      r.known = true;
    }
  }
  return r;
}

// The record of the factor in the file of canonical eigenvalues.
void eigen_record_line(std::int32_t iq, double ptune, double xlike_pen, double xlike_unpen, bool eigen_listed,
                       bool known, std::span<const double> eigs) {
  const PenaltiesBlock& pe = penalties;
  base::TextOutFile out(penfiles.bendfile1, base::TextOutFile::Mode::append);
  // The factor in f9.3, or with more digits where those do not hold it.
  std::string head = base::format_of("(i3)")(iq);
  head.pop_back();
  out << head << tuning_factor_field(ptune, 9, 3);
  if (eigen_listed && known)
    out << base::format_of("(2f16.3,(10f8.4))")(xlike_pen, xlike_unpen, eigs);
  else if (eigen_listed)
    out << base::format_of("(2f16.3)")(xlike_pen, xlike_unpen);
  else if (pe.xlikup0 != 0.0)
    out << base::format_of("(3f16.3)")(xlike_pen, xlike_unpen, xlike_unpen - pe.xlikup0);
  else
    out << base::format_of("(2f16.3)")(xlike_pen, xlike_unpen);
  out.commit();
}

// The block for validation: the log likelihoods and scale, then the number
// of values of every matrix record (so that a block written for another
// model is recognised), then the matrix records.
void validation_block(double ptune, double xlike_pen, double xlike_unpen) {
  const PenaltiesBlock& pe = penalties;
  std::ostringstream records;
  writebestpoint(0, -23, &records);
  base::TextOutFile out(penfiles.bendfile3, base::TextOutFile::Mode::append);
  std::string sizes;
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    sizes.append(" ").append(std::to_string(bestpoint_record_size(k)));
  std::string head = base::list_line(ptune, xlike_pen, xlike_unpen, pe.penscale);
  head.pop_back();
  out << head << sizes << '\n' << records.str();
  out.commit();
}

// The best point of the factor in a file of its own.
void own_best_point(double ptune, double xlike_pen, double xlike_unpen) {
  const std::string tau = tuning_factor_text(ptune, 10, 3);
  std::string own(base::trim_right(filenames.bestfile));
  own.append(".tau=").append(tau);
  if (ptune < 1000.0 && own.size() <= 30) {
    std::ostringstream records;
    writebestpoint(0, -23, &records);
    base::TextOutFile out(own);
    out << base::list_line(ptune, xlike_pen, xlike_unpen) << records.str();
    out.commit();
  } else if (ptune < 1000.0) {
    ScreenAndLog() << " The best point of this tuning factor is not written to a file of its own: its name \"" << own
                   << "\" would be longer than 30 characters\n";
  }
}

// The estimates in the units of the traits (the residual matrices of a
// random regression with them: the likelihood forms those afresh), the
// covariances and correlations of each matrix.
void estimates_in_user_units(std::ostream& out) {
  UserCovariances user = [] {
    CovArray standard("write_bend sig");
    alloc_sig(standard);
    covvec2sig(standard);
    return sig_to_user(standard);
  }();
  CovArray& sig = user.sig;
  std::string layout = "(i4,(t7, 6g13.5))";
  if (options.wide_output) layout.replace(8, 2, options.wider ? "14" : " 8");
  const base::Format& row = base::format_of(layout);
  const std::string res_heading = line78("Estimates of residual covariances & correlations ");
  if (options.randreg) {
    out << res_heading << '\n';
    const std::int32_t n = model.kkfit(0);
    for (std::int32_t c = 1; c <= model.rr_resteps; ++c) {
      if (base::same_text(model.rr_resvar.substr(0, 3), "HET"))
        out << base::format_of("(1x,a,i4,3x,a,2i8)")("Class no.", c, "Range", model.me_range(1, c),
                                                     model.me_range(2, c));
      else
        out << base::format_of("(1x,a,i4)")("Class no.", c);
      for (std::int32_t i = 1; i <= n; ++i) {
        base::Vec<double> v(i, "class row");
        for (std::int32_t j = 1; j <= i; ++j) v(j) = user.residual_steps(ihmssf(i, j, n), c);
        out << row(i, std::span<const double>(v.ptr(1), static_cast<std::size_t>(i)));
      }
    }
  } else {
    write_sig(out, sig, 0, res_heading, row);
  }
  for (std::int32_t k = 1; k <= numbers.krand; ++k) {
    std::string name(1, '"');
    name.append(base::trim_right(model.krandom(k))).append("\"  ");
    std::string h = base::format_of("(a,i3,3x,a)")("Estimates for RE", k, name);
    while (!h.empty() && h.back() == '\n') h.pop_back();
    write_sig(out, sig, k, line78(h), row);
  }
}

}  // namespace write_bend_internal

void write_bend(std::int32_t iq, double ptune, double xlike_pen, double xlike_unpen, bool eigen_record) {
  using namespace write_bend_internal;
  const PenaltiesBlock& pe = penalties;
  const bool caneig = base::same_text(pe.penchoice, "CANEIG");
  // The penalties on canonical eigenvalues list the eigenvalues of each
  // factor's estimates.
  const bool eigen_listed = caneig || base::same_text(pe.penchoice, "KANEIG");
  const std::int32_t kq = numbers.krand >= 1 ? model.kkfit(1) : 0;
  const CanonicalEigenvalues ce = estimated_eigenvalues();
  const bool known = ce.known;
  const std::string not_formed = " (not formed: the matrices differ in order)\n";
  const std::span<const double> eigs(ce.eig.ptr(1), static_cast<std::size_t>(std::max(kq, 0)));

  const base::Format& a1 = base::format_of("(a,f20.10)");
  const base::Format& a2 = base::format_of("(a,2f20.10)");
  std::cout << "Tuning factor     = " << tuning_factor_field(ptune, 20, 10) << "\n"
            << a1("Scaling factor    = ", pe.penscale)
            << a1("Penalized log L   = ", xlike_pen);
  if (pe.xlikup0 != 0.0)
    std::cout << a2("Unpenalized log L = ", xlike_unpen, xlike_unpen - pe.xlikup0);
  else
    std::cout << a1("Unpenalized log L = ", xlike_unpen);
  if (eigen_listed)
    std::cout << "Estimates of canonical eigenvalues\n" << (known ? base::format_of("(8f10.6)")(eigs) : not_formed);

  if (eigen_record) eigen_record_line(iq, ptune, xlike_pen, xlike_unpen, eigen_listed, known, eigs);
  validation_block(ptune, xlike_pen, xlike_unpen);
  own_best_point(ptune, xlike_pen, xlike_unpen);

  base::TextOutFile out(penfiles.bendfile2, base::TextOutFile::Mode::append);
  out << "\n" << std::string(78, '*') << "\n";
  // The factor in f20.10, or with more digits where those do not hold it.
  out << "Tuning factor     = " << tuning_factor_field(ptune, 20, 10);
  if (caneig)
    out << base::format_of("(f20.10,4x,a)")(pe.penscale, pe.pen_form);
  else
    out << base::format_of("(f20.10)")(pe.penscale);
  if (caneig && base::same_text(pe.pen_form, "BETAORDS"))
    out << a2("Range for lambdas = ", pe.lambda_upp, pe.lambda_low);
  // An estimation that did not converge is marked where its results stand.
  if (maximise.unconverged)
    out << " *** Estimation ended WITHOUT CONVERGENCE"
        << (maximise.unconv_reason.empty() ? std::string() : ": " + maximise.unconv_reason) << "\n";
  out << a1("Penalized log L   = ", xlike_pen);
  // The change from the unpenalised maximum where there is one.
  if (pe.xlikup0 != 0.0)
    out << a2("Unpenalized log L = ", xlike_unpen, xlike_unpen - pe.xlikup0);
  else
    out << a1("Unpenalized log L = ", xlike_unpen);
  if (pe.xlikup0 != 0.0) out << a1("Maximum log L     = ", pe.xlikup0);
  out << "Estimates of canonical eigenvalues \n";
  if (known)
    out << base::format_of("(8f10.6)")(eigs);
  else
    out << not_formed;
  estimates_in_user_units(out);
  out.commit();
}

}  // namespace tarsil
