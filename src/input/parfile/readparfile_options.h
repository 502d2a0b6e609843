// Readers of the special options and of the POOL block that the parameter-file
// reader hands a line to. Each works on ppline.pline with the cursor
// ppline.i1/ppline.i2 on the option word, reads what it needs and returns, or
// stops the run.
#pragma once

namespace tarsil {

namespace readparfile {
void weighted_opts();   // SPECIAL WEIGHT
void vimble_opts();     // SPECIAL QTLEFF
void tuning_factors();  // SPECIAL PENALTY
void social_opts();     // SPECIAL SOCIAL
void get_bandwith();    // SPECIAL KERNEL
void get_gibbsopts();   // SPECIAL GIBBS
void s1step_opts();     // SPECIAL S1STEP, S2STEP
void hinverse_opts();   // SPECIAL HINV
void get_poolopts();    // the POOL block
}  // namespace readparfile

// SPECIAL MARKER (also called for the single-step option MARKE).
void get_markerinfo();

}  // namespace tarsil
