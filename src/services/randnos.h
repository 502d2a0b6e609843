// The random-number generator of the program and the run's seeds.
//
// One combined multiplicative congruential generator (two components, moduli
// 2147483563 and 2147483399, multipliers 40014 and 40692) organised as 32
// virtual generators, each starting 2^50 values further along the combined
// stream than the one before; only generator 1 is ever drawn from. Every
// random number of a run comes from it, on the main thread. Its state is
// global; misuse writes its lines to standard output and stops the run.
//
// setup_randnos chooses the run's seeds (the file RandomSeeds, the clock, or
// the fixed seeds of --fixseeds), reports them, seeds and advances the
// generator and stores the pair reached for the next run.
#pragma once

#include <cstdint>

namespace tarsil {

// ---- The generator ----------------------------------------------------------

// Seeds all 32 generators from (seed1, seed2), seed1 in 1..2147483562 and
// seed2 in 1..2147483398, and restarts each at its start.
void setall(std::int32_t seed1, std::int32_t seed2);
// The next value (1..2147483562) of the current generator; the first draw of
// a run that was never seeded seeds with 1234567890, 123456789.
std::int32_t ignlgi();
// Uniform deviate in (0, 1), 4-byte real: ignlgi() * 2^-31.
float ranf();
// Integer uniformly distributed on low..high; low itself without a draw
// when low == high.
std::int32_t ignuin(std::int32_t low, std::int32_t high);
// Restarts the current generator; only mode -1 (its initial seeds) exists.
void initgn(std::int32_t isdtyp);
void setcgn(std::int32_t g);
void getcgn(std::int32_t& g);
// (a * s) mod m exactly in 32-bit arithmetic; needs 0 < a < m, 0 < s < m.
std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m);
void inrgcm();
bool qrgnin();
bool qrgnsn(bool value);
void rgnqsd(bool& flag);
// Standard normal deviate, 4-byte real, from uniform deviates of ranf
// (32 intervals of the half-normal, centre and tail by rejection).
float snorm();
// Standard exponential deviate, 4-byte real.
float sexpo();
// Standard gamma deviate of shape a > 0, 4-byte real (a normal deviate and
// rejection for a >= 1; rejection from uniform deviates below 1).
float sgamma(float a);
// Chi-square deviate with df degrees of freedom: twice a gamma deviate of
// shape df/2. df not positive (or NaN) writes its lines to standard output
// and stops the run.
float genchi(float df);

// Forgets every seed and the stored constants, as at the start of a run
// (tests only).
void reset_generator();

// ---- Seeds and wrappers -----------------------------------------------------

// The run's seeds: see the header comment. Writes two report lines to the
// screen and the log and rewrites RandomSeeds.
void setup_randnos();
void setseeds(std::int32_t seed1, std::int32_t seed2);
std::int32_t irandno(std::int32_t low, std::int32_t high);
std::int32_t irandlarge();
double uniform();
double stdnormal();
// genchi with df narrowed to a 4-byte real, the deviate widened.
double chisquare(double df);

// A second seed the generator accepts: a value of 2147483399 or more (the
// generator's integers reach 2147483562) is folded back into 1..164.
std::int32_t second_seed_in_range(std::int32_t seed2);

}  // namespace tarsil
