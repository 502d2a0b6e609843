// Sampling of covariance matrices from the average-information matrix.
#pragma once

#include "base/array.h"

namespace tarsil {

// The units of the traits of a run that reads no records (--best,
// --sample, --samplecov, a target from BestPoint): the phenotypic variance
// of each trait in BestPoint, read as the file holds it (every unit still
// 1) and said in the log. Returns the covariance components of the point
// as the file gives them (laid out as estimates.covvec); a mode then reads
// the point again, into standard units.
base::Vec<double> units_from_bestpoint();

// Draws samples of the covariance matrices. Ends the run.
void sample_aimatrix();

}  // namespace tarsil
