// The gryphon example written into a test's folder, each of its three files
// passed through an edit of its text (none: as it stands).
#pragma once

#include <functional>
#include <string>

#include "run_tarsil.h"

namespace tarsil::testing {

struct GryphonEdits {
  std::function<std::string(const std::string&)> par{}, dat{}, ped{};
};

inline void gryphon_into(const TempDir& dir, const GryphonEdits& e = {}) {
  const auto put = [&](const char* name, const std::function<std::string(const std::string&)>& edit) {
    const std::string text = read_file(source_path(std::string("examples/") + name));
    dir.write(name, edit ? edit(text) : text);
  };
  put("gryphon.par", e.par);
  put("gryphon.dat", e.dat);
  put("gryphon.ped", e.ped);
}

}  // namespace tarsil::testing
