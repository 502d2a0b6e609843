// Option fix-ups: the run options reconciled with the model once it is
// known. tweak_options runs right after the parameter file has been read,
// tweak_more before the likelihood is set up. Their main task is the choice
// of the maximiser: unless the user fixed it (options.pxai_set), the
// default road (PX-EM rounds, then AI-REML) gives way to plain EM, pure
// AI-REML or a penalised search where the model calls for it.
#pragma once

namespace tarsil {

// Fix-ups after the parameter file; messages go to standard output, doubtful
// combinations are warned about with a pause (trz_caution).
void tweak_options();

// Fix-ups before the likelihood set-up; messages go through the message
// buffer to the screen and the log.
void tweak_more();

// After the model mapping, in SNP-BLUP runs (--snpb): refuses a marker
// effect whose markers the data do not give. The genotypes are the
// user-supplied functions of a random regression (basis USR, one line of
// genotypes per value of its control variable), as many as the MARKER
// line's number of markers; any other marker effect would be solved as a
// plain effect under the marker's name.
void check_marker_effect();

namespace tweaks {
// Internal routine of tweak_more: makes pure AI-REML the maximiser after
// the message in line 1 of the message buffer has been shown, and derives
// the parameters again.
void force_aireml();
}  // namespace tweaks

}  // namespace tarsil
