// Renumbering of the recoded data in the new equation order.
#pragma once

namespace tarsil {

// recoded2.bin becomes recoded3.bin in the new order.
void new_eqnnos();

}  // namespace tarsil
