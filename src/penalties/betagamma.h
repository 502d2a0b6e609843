// Special functions of the Beta-type penalties: log gamma, digamma and
// trigamma, the gamma and beta functions, and the log density of an
// inverted Wishart distribution.
#pragma once

#include <cstdint>

namespace tarsil {

// Largest argument that ddlgama accepts, and the value it gives for an
// argument outside (0, ddlgama_xbig] (zero, negative, too large, NaN).
inline constexpr double ddlgama_xbig = 2.55e305;
inline constexpr double ddlgama_xinf = 1.79e308;

// ln Gamma(x) for 0 < x <= ddlgama_xbig, otherwise ddlgama_xinf. Callers
// test the domain themselves (lgamma_in_domain) and never use that value.
double ddlgama(double x);
inline bool lgamma_in_domain(double x) { return x > 0.0 && x <= ddlgama_xbig; }

// psi(x) = d ln Gamma(x) / dx and psi'(x) for x > 0; 0 otherwise (callers
// refuse arguments that are not positive before calling).
double digamma(double x);
double trigamma(double x);

// Gamma(x): 1e300 at the poles (0 and the negative integers). Arguments of
// magnitude 2^31 or more, and arguments that are not finite, give NaN.
void gamma(double x, double& ga);
// B(p, q) = Gamma(p) Gamma(q) / Gamma(p + q).
void beta(double p, double q, double& bt);
// Prints B(p, q), its logarithm and multiples of it on the screen.
void mbeta(std::int32_t n, double p, double q);

// ln of the density of an inverted Wishart distribution of order nq with df
// degrees of freedom and scale Psi at Sigma, from ln|Sigma|, ln|Psi| and
// tr(Psi Sigma^-1). Stops the run for df < nq.
double get_logiwd(std::int32_t nq, double df, double logdet_sigma, double logdet_psi, double trace_psi_siginv);

}  // namespace tarsil
