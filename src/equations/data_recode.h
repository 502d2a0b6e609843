// Recoding of the data into equation numbers.
#pragma once

namespace tarsil {

// Second pass over the data: writes recoded1.bin and recoded2.bin.
void data_recode();

}  // namespace tarsil
