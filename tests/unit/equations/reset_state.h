// Every state block back to its start (the helper lives with the shared
// test support, where the test programs' main uses it too).
#pragma once

#include "../../support/reset_state.h"
