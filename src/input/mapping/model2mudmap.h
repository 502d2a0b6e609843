// Mapping of the model terms onto the data-file columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsil {

// Maps every model term of every trait onto data-file columns and effect
// tables (state blocks mudmap, model, numbers, levels, weightedanal,
// semiparam), numbers the random effects against their covariance matrices
// and sets the level limits of the data passes; a term that cannot be
// mapped stops the run.
void model2mudmap();

// The key of the model that the mapping leaves (model.model_key): a
// checksum of the data columns of every term of every trait, the
// covariance options, orders of fit and bases of the effects, the traits,
// their missing-value codes and the records a random regression takes, and
// what the SPECIAL block adds to the model (weights, levels fitted as
// fixed, ...). Not the names, the starting values or the run options. The
// best point carries it, so that a run that reads no data (--best,
// --sample) can tell a point of another model.
std::uint64_t model_key();

// The internal routines of model2mudmap live in the namespace mudmapping (a
// function and a namespace of the same name cannot stand side by side).
namespace mudmapping {

// Number of traits whose model is mapped term by term: 1 when all traits
// share one model, else the number of traits. Set by the driver before the
// trait columns are looked up; read by the random-effect mapping.
inline std::int32_t nqmap = 0;

// Column of the name aa among the data columns of trait sections itr1..itr2
// (first section, then first column, wins): icol is the column, itr the
// section. The effect carrying explicit genetic groups gives icol = -9 and
// itr = 1. A name that is not found stops the run.
void datposition(std::string_view aa, std::int32_t itr1, std::int32_t itr2, std::int32_t& icol,
                 std::int32_t& itr);

// Frames the nlines message lines in lines 2..nlines+1 of the message
// buffer with the heading and the closing request, shows them on the screen
// and in the log, and stops the run.
[[noreturn]] void model_error(std::int32_t nlines);

// Basis-type code of the three (upper-cased) letters opt of the
// random-regression term `term` with order of fit kfit: POL 0, LEG 1
// (sets options.legendre), BSP 2, EIG 4, ONE 8 (a warning when kfit is not
// 1), USR 9, IDE -1; any other letters stop the run.
void check_rropt(std::string_view opt, std::int32_t kfit, std::int32_t& irtyp, std::string_view term);

// Spline degree of the option character cc: "0" 0, "L" 1, "Q" 2, "C" 3, in
// either case (cc is upper-cased in place); any other character stops the run,
// naming the term of the model that gives the letter (when given) with the
// forms that would do.
std::int32_t spline_degree(char& cc, std::string_view term = {});

// Maps covariance matrix k, whose name holds no "+", onto the random
// effects of the mapped traits (or onto a penalised-spline covariable).
void random_regular(std::int32_t k);

// Maps covariance matrix k, whose name holds a "+" at position p, onto its
// two correlated random effects.
void random_sigam(std::int32_t k, std::int32_t p);

// Recognises a factor-analytic pair of adjacent random effects and sets
// options.fa_model.
void check4fa_model();

}  // namespace mudmapping
}  // namespace tarsil
