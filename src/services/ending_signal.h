// The end of a run by a signal said on the screen and in the log: a run
// ended by SIGINT (Ctrl-C), SIGTERM (kill, a batch system at the end of a
// job) or SIGHUP (its terminal gone) writes, before it ends as the signal
// would have it,
//    *** The run was ended by the signal SIGTERM (a request to end it: kill, or a batch system)
//    ... "BestPoint" holds the best point of this run so far, log L = -1093.21345: give -c to go on from it
// then removes its temporary files and its lock (base/folder_lock.h).
#pragma once

#include <string>

namespace tarsil {

// From now on (the run holds the lock of its working folder) a signal
// that ends the run says so in the log log_path (absolute) and on the
// screen. Signals the user set to other handlers, or to be ignored, stay so.
void say_end_by_signal(const std::string& log_path);

// What the lines of the end by a signal say of "BestPoint": lines of
// text, each ended by a line end (cut to what the note holds).
void set_ending_note(const std::string& lines);

// The notes of "BestPoint" (name) for set_ending_note: before the run has
// written it (the file of an earlier run, or none), and once it has (the
// best point of this run, of log L logl, or with kept the better point of
// an earlier run of the same model and data, of log L kept_logl).
std::string bestpoint_note_unwritten(const std::string& name, bool exists);
std::string bestpoint_note(const std::string& name, double logl, bool kept, double kept_logl);

}  // namespace tarsil
