// Pieces shared by the two solvers of the single-step equations (the SSOR
// solver of s1pcg.cpp and the block-preconditioned solver of s1blox.cpp):
// BLAS shorthands, the clock, screen lines and the three stores.
#pragma once

#include <cstdint>
#include <string>

namespace tarsil {
struct SolveitsBlock;
}

namespace tarsil::s1pcg {

double dot(std::int32_t n, const double* x, const double* y);
void axpy(std::int32_t n, double a, const double* x, double* y);
// Wall-clock seconds since the start of the run.
double wall_seconds();
// Shows t as line 1 of the message buffer (screen, trimmed, and log).
void show(std::string t);
// The genetic-group block exists; equation i lies in it / in the genotyped
// block; the equation before the sub-block of genotyped equation i.
bool groups();
bool in_group(std::int32_t i);
bool in_geno(std::int32_t i);
std::int32_t sub_offset(std::int32_t i);
// The stored diagonal of equation i (in the store that holds it).
double& diagonal(std::int32_t i);
// Rows of a panel of the sweeps over a genotyped sub-block; the first
// local row of the panel holding local row q; its number of rows up to
// local row qmax; the products with the rows before the panel (forward,
// into w) and after it (backward, subtracted from y).
inline constexpr std::int32_t kPanel = 512;
std::int32_t panel_start(std::int32_t q);
std::int32_t panel_rows(std::int32_t q0, std::int32_t qmax);
void panel_before(std::int32_t sb, std::int32_t q0, std::int32_t qmax, const double* x, double* w);
void panel_after(std::int32_t sb, std::int32_t q0, std::int32_t qmax, const double* x, double* y);
// Stops the run when the diagonal of equation i is not a number.
void refuse_nan_diagonal(std::int32_t i, double d);

// The steps of the conjugate gradients in s (solveits): true when the
// curvature d'Md leaves no step (zero or not finite), the iterations then
// ended as converged when the preconditioned residual tau1 is zero; the
// step x += alpha d with the figures of the criteria (devsq = d'd,
// solsq = x'x, conver = alpha sqrt(devsq / solsq), 0 while x is 0), true
// when one is met; the line of the iterate every prniter iterates.
bool no_step_left(SolveitsBlock& s, double curv, double tau1);
bool step(SolveitsBlock& s, std::int32_t n, double alpha, const double* d, double* x);
void show_iterate(const SolveitsBlock& s, double alpha);

}  // namespace tarsil::s1pcg
