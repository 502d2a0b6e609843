// Collection of the run options.
#pragma once

namespace tarsil {

// The command-line arguments as the program received them (argument 0 is
// the program's name). The main program stores them before the run options
// are collected.
void store_command_line(int argc, char** argv);

namespace runoptions {

// Collects the run options from the defaults, RunOptions, the parameter
// file's RUNOP line and the command line. Called with the log open; returns
// with the log closed.
void runoptions();

}  // namespace runoptions

}  // namespace tarsil
