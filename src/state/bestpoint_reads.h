// State block bestpoint_reads: what the run knows of the file of its best
// point (BestPoint) between its reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsil {

struct BestpointReadsBlock {
  // The better point of this model and data that the file held when the
  // estimation began (-1e36: none, or the run has reached it), the run's
  // own best point in the layout of the file while it stays below that
  // one, and whether the run has said so.
  double kept_logl = -1e36;
  std::string own_point;
  bool kept_said = false;
  // The kept log L is that of the point's matrices as this run evaluated
  // them (not the ten digits of line 1): a point below it by more than the
  // rounding of an evaluation is below it.
  bool kept_exact = false;
  // A continuation whose maximiser holds no row at zero (EM or PX-EM
  // rounds, Powell, the simplex, a limit given with --pivot) raised the rows
  // at zero of the point it read to the limit for small pivots: it starts
  // below the point the file keeps.
  bool rows_raised = false;
  // Whether the starting values of this run were read from the file, and
  // the lines they were read from.
  bool starting_values_read = false;
  // Whether they are instead the point this run's estimation reached,
  // handed over to the equations in the factor form (starting_values_read
  // set as well: the point is taken as a continuation takes the file's).
  bool starting_values_reached = false;
  std::vector<std::int64_t> record_lines;
  // Where the last read failed, for the messages: the file, its line and
  // what was found there.
  std::string failure_place;
  // The text this run last gave the file (written, or held in own_point)
  // and the log L of its point to the last bit: the file prints log L to
  // ten digits, and a read of the run's own text takes this value, so that
  // a rise below that rounding still counts.
  std::string written_text;
  double written_logl = -1e36;
  // The point of written_text as the run held it: its rows at zero (exact
  // zeros in the file) at the pivot the run evaluated them at. A read of
  // the run's own text parses this one, so that the run goes on from the
  // very point it held, to the last bit.
  std::string written_point;
};

inline BestpointReadsBlock bestpoint_reads;

}  // namespace tarsil
