// State block px_lnklst: second linked-list store of the equations (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct px_lnklst_block {
  bool dense_mme2 = false;        // the second linked-list matrix is held dense
  std::int32_t npxlnk = 200000;   // capacity of the second linked list
};

inline px_lnklst_block px_lnklst;

}  // namespace tarsil
