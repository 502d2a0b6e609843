// State block pxempc: what the parameter-expanded EM steps keep between
// iterates (fields used so far).
#pragma once

namespace tarsil {

struct PxempcBlock {
  // The equations were ordered again: the PX-EM step collects its
  // fixed-effect equation numbers anew.
  bool redo_fxnos = false;
};

inline PxempcBlock pxempc;

}  // namespace tarsil
