// Collection of the run options and their reconciliation with the model.
#pragma once

namespace tarsil {

// Collects the run options from the defaults, RunOptions, the parameter
// file's RUNOP line and the command line. Called with the log open; returns
// with the log closed.
void runoptions();

// Fix-ups of the options once the parameter file has been read.
void tweak_options();

// Fix-ups of the options before the likelihood set-up.
void tweak_more();

}  // namespace tarsil
