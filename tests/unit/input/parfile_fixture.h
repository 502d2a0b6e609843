// Reads parameter-file texts in-process, in a fresh folder, for the tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "main/runoptions.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/haploblup.h"
#include "state/hhinverse.h"
#include "state/mems.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/plpool.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace tarsil::testing {

struct ReadResult {
  bool stopped = false;
  bool internal_fault = false;  // the stop was an InternalFault
  std::string stop_text;        // text of the ProgrammedStop
  std::string out;              // standard output
};

inline ::testing::AssertionResult is_refusal(const ReadResult& r, const std::string& text) {
  return is_refusal(r.stopped, r.internal_fault, r.stop_text, r.out, text);
}

// Writes par as tarsil.par (and the other files) into a fresh folder and
// reads it with read_parfile. Run options start from their defaults, in a
// batch run, changed by `setup` when given.
template <class Setup>
ReadResult read_par_with(const std::string& par, const std::map<std::string, std::string>& files,
                         Setup setup) {
  TempDir dir;
  dir.write("tarsil.par", par);
  for (const auto& [name, text] : files) dir.write(name, text);
  InFolder in(dir.path());
  // The blocks of the special options, whose arrays the reader creates
  // once per run, start afresh for each read, with the run's defaults.
  plpool = PlpoolBlock{};
  penalties = PenaltiesBlock{};
  penpac = PenpacBlock{};
  weightedanal = WeightedanalBlock{};
  socialeffects = SocialeffectsBlock{};
  geninverse = GeninverseBlock{};
  ggibbs = GgibbsBlock{};
  singlestep = SinglestepBlock{};
  hhinverse = HhinverseBlock{};
  mems = MemsBlock{};
  haploblup = HaploblupBlock{};
  snp_analyses = SnpAnalysesBlock{};
  runopts::set_defaults();
  options = OptionsBlock{};
  options.batchrun = true;
  setup();
  filenames = FilenamesBlock{};
  ReadResult r;
  ::testing::internal::CaptureStdout();
  try {
    read_parfile();
  } catch (const ProgrammedStop& e) {
    r.stopped = true;
    r.internal_fault = dynamic_cast<const InternalFault*>(&e) != nullptr;
    r.stop_text = e.text();
  }
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

inline ReadResult read_par(const std::string& par, const std::map<std::string, std::string>& files = {}) {
  return read_par_with(par, files, [] {});
}

}  // namespace tarsil::testing
