// Reconciliation of the run options with the model.
#pragma once

namespace tarsil {

// Fix-ups of the options once the parameter file has been read.
void tweak_options();

// Fix-ups of the options before the likelihood set-up.
void tweak_more();

}  // namespace tarsil
