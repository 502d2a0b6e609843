// A seeded generator of small cases over the features of the manual, and
// the covering table that puts every pair of features the manual allows
// together into at least one case.
#pragma once

#include <string>
#include <vector>

#include "reference/reference_model.h"

namespace tarsil::testing::reference {

enum class Feature {
  two_traits,         // two traits on one line, missing values in both
  three_traits,       // three traits, missing values in three patterns
  trait_lines,        // two traits, one trait a data line (models of their own)
  pe_ide,             // repeated records, a permanent environment without relationships
  pe_peq,             // repeated records of several traits, PEQ with RPTCOV TSELECT
  maternal,           // a maternal genetic effect correlated with the direct one (of its own matrix with groups_fixed)
  litter,             // a second random effect (litter, IDE)
  nested_cov,         // a covariable nested within the herd
  poly_cov,           // a quadratic covariable about its mean
  legendre_cov,       // Legendre polynomials of a covariable
  interaction,        // the interaction of two fixed factors
  residual_classes,   // residual variance by class (HET)
  groups_fixed,       // genetic groups as pseudo-animals treated as fixed (PSEUDOFIX)
  groups_explicit,    // genetic groups fitted explicitly (GENGROUPS)
  xlinked,            // an X-linked effect beside the autosomal one
  user_inverse,       // a random effect with a user-supplied inverse (GIN)
  reduced_rank,       // the genetic matrix at reduced rank (PC)
  weights,            // residual variances scaled by a weight column
  random_regression,  // random regression of one trait on Legendre polynomials
  mrr_one_line,       // random regression of two traits, both on one data line
  mrr_trait_lines,    // random regression of two traits, one trait a data line
  held_matrix,        // a covariance matrix held at its values (FIXVAR)
  sire_model,         // a sire model with maternal grandsires
  log_diagonal,       // a diagonal matrix estimated on the log scale (DIA)
  large_scale,        // records in units that give variances of 1e6
  small_scale,        // records in units that give variances of 1e-6
  count
};

const char* feature_name(Feature f);
std::vector<Feature> all_features();

// Whether the manual allows the two features in one model (and the
// generator builds them together).
bool allowed_together(Feature a, Feature b);
// Pairs the manual refuses, with the text of the refusal.
struct RefusedPair {
  Feature a, b;
  std::string message;
};
std::vector<RefusedPair> refused_pairs();

// A set of features that can stand in one case (every pair allowed).
bool allowed_set(const std::vector<Feature>& features);
// Sets of features, each allowed, that together hold every allowed pair;
// greedy, fixed by the seed.
std::vector<std::vector<Feature>> covering_sets(unsigned seed);

// The generated case: the description at its starting values, and the
// generating values of the matrices (in the order of point()).
struct GeneratedCase {
  Description description;
  std::vector<Dense> truth;
};
// Throws std::invalid_argument when a feature asked for cannot be
// realised beside the others: no feature is dropped silently.
// unit_of_records above 0 gives the unit of the records (and the square
// root of the scale of every variance) in place of large_scale/small_scale.
GeneratedCase generate(const std::vector<Feature>& features, unsigned seed, double unit_of_records = 0);

// The features a description estimates, read back from it: the structures
// and options of its random effects and matrices (an effect's matrix not
// held), its fixed part, residual, groups and unit.
std::vector<Feature> features_of(const Description& d);

}  // namespace tarsil::testing::reference
