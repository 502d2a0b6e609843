// Set-up of the parameter-expanded EM steps.
#pragma once

namespace tarsil {

// Sets up the equations and recoded data of the PX-EM steps.
void pxem_setup();

}  // namespace tarsil
