// The list of estimates files of partial analyses (SubSetsList) and their
// weights, into the state block itsum.
#pragma once

namespace tarsil {

void get_filenames();

}  // namespace tarsil
