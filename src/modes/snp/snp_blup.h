// SNP-BLUP (run option --snpb): the effects of the markers and of the rest
// of the model at the covariance matrices of the run, without a store of
// the order squared of the markers beyond the triangle of the equations.
#pragma once

namespace tarsil {

// Solves the model with a marker effect (SPECIAL MARKER) whose matrix is
// diagonal, writes the solution files and ends the run. Where the equations
// of the records hold less than those of the markers (records fewer than
// about 0.4 of the markers) the run solves them (the marker effects and
// their prediction error covariances back from them), otherwise the
// equations of the markers and the rest of the model, held in a triangle by
// tiles (linalg/tile_triangle.h). A model this mode does not
// take (a full matrix of the markers, a reduced-rank fit, ...) goes on by
// the dense BLUP of the full store (denseblup).
void snp_blup();

namespace snpblup_internal {

// The road of the run: as the records and markers choose it, or (tests)
// the one asked for.
enum class Road { chosen, markers, records };
inline Road road_for_tests = Road::chosen;

}  // namespace snpblup_internal

}  // namespace tarsil
