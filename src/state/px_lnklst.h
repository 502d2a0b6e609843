// State block px_lnklst: second linked-list store of the equations (fields used so far).
#pragma once

#include <cstdint>

namespace tarsil {

struct PxLnklstBlock {
  bool dense_mme2 = false;        // the second linked-list matrix is held dense
  std::int32_t npxlnk = 200000;   // capacity of the second linked list
  std::int32_t mzhz = 0;          // capacity of the lists of the whole equations (set_mzhz)
};

inline PxLnklstBlock px_lnklst;

}  // namespace tarsil
