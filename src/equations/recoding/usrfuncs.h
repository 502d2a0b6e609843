// User-defined basis functions of covariables.
#pragma once

#include <cstdint>

namespace tarsil {

// Reads the user basis file of every covariable name of type "USR".
void setup_usrfuncs();
// Row of code among the distinct values of covariable j of trait iq; stops
// the run when the code is not among them.
std::int32_t usrf_runno(std::int32_t code, std::int32_t j, std::int32_t iq);

}  // namespace tarsil
