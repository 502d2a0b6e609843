// Set-up of the parameter-expanded EM steps.
#pragma once

namespace tarsil {

// Sets up the equations and recoded data of the PX-EM steps.
void pxem_setup();

// What a parameter-expanded EM phase keeps of the data part of the
// equations at each assembly (sparse.keep_data_part): the diagonal
// (sparse.fdia) and, with sparse equations, the elements that are not zero;
// with dense equations the data part above the diagonal. em_algorithm sets
// it at the start of an expanded phase and gives it up when the phase
// drops the expansion or ends. Nothing for reduced-rank models, whose
// regression has full-rank equations of its own.
void set_f4px();

}  // namespace tarsil
