// Reads a parameter file and maps its model onto the data layout, in-process
// and in a fresh folder, for the tests of the model mapping.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/stops.h"
#include "input/mapping/model2mudmap.h"
#include "input/parfile/readparfile.h"
#include "parfile_fixture.h"
#include "run_tarsil.h"
#include "state/errorlines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/levels.h"
#include "state/mudmap.h"
#include "state/options.h"
#include "state/semiparam.h"
#include "state/singlestep.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace tarsil::testing {

struct MapResult {
  bool read_ok = false;         // the parameter file was read without a stop
  bool stopped = false;         // reading or mapping stopped the run
  bool internal_fault = false;  // the stop was an InternalFault
  std::string stop_text;        // text of the stop
  std::string out;              // standard output of reading and mapping
  std::string log;              // TARSIL.log
};

inline ::testing::AssertionResult is_refusal(const MapResult& r, const std::string& text) {
  return is_refusal(r.stopped, r.internal_fault, r.stop_text, r.out, text);
}

inline std::string rt(const std::string& s) {
  auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// setup runs before the file is read (run options), tweak after it and
// before the mapping (state that other readers would fill).
template <class Setup, class Tweak>
MapResult map_par_with(const std::string& par, Setup setup, Tweak tweak) {
  TempDir dir;
  dir.write("tarsil.par", par);
  dir.write("d.dat", "");
  dir.write("p.ped", "");
  InFolder in(dir.path());
  options = OptionsBlock{};
  options.batchrun = true;
  setup();
  filenames = FilenamesBlock{};
  // The blocks of one run start from their defaults.
  std::int32_t ibig = numbers.ibig;
  numbers = NumbersBlock{};
  numbers.ibig = ibig;
  model = ModelBlock{};
  datafile = DatafileBlock{};
  residualvars = ResidualvarsBlock{};
  geneticgroups = GeneticgroupsBlock{};
  randasfix = RandasfixBlock{};
  mudmap = MudmapBlock{};
  levels = LevelsBlock{};
  semiparam = SemiparamBlock{};
  weightedanal = WeightedanalBlock{};
  socialeffects = SocialeffectsBlock{};
  singlestep = SinglestepBlock{};
  errorlines.errl.clear();
  MapResult r;
  ::testing::internal::CaptureStdout();
  try {
    read_parfile();
    r.read_ok = true;
    tweak();
    model2mudmap();
  } catch (const ProgrammedStop& e) {
    r.stopped = true;
    r.internal_fault = dynamic_cast<const InternalFault*>(&e) != nullptr;
    r.stop_text = e.text();
  }
  r.out = ::testing::internal::GetCapturedStdout();
  std::ifstream log(dir.path() / "TARSIL.log");
  std::stringstream ss;
  ss << log.rdbuf();
  r.log = ss.str();
  return r;
}

inline MapResult map_par(const std::string& par) {
  return map_par_with(par, [] {}, [] {});
}

}  // namespace tarsil::testing
