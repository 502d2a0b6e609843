// The memory of a marker-effects run (--snpb), in-process under a memory
// limit the test sets: the stores of 20,000 markers (the dense equations
// and the matrices of the order squared of the markers, about 22 GB) are
// refused as soon as the model block gives the markers, before any of them
// is taken, with the memory refusal (status 2) naming the marker effect,
// its line and what it takes; a run that went on grew by gigabytes before
// a later array or the system stopped it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../equations/reset_state.h"
#include "base/memory.h"
#include "base/stops.h"
#include "main/tarsil.h"
#include "scratch_dir.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

// The resident memory of this process now, in bytes (0 when the system
// does not say): the count of pages the system gives, times the size of a
// page of this machine.
std::uint64_t resident_now() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ScratchDirTest, TheStoresOfTwentyThousandMarkersAreRefusedBeforeTheyAreTaken) {
  reset_all_state();
  const int m = 20000, n = 5;
  std::ostringstream par, dat, baf;
  par << "DATA snp.dat\nanimal " << n << "\nsnp 1\nsex 2\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\n"
      << "RAN snp(" << m << ",USR) IDE\nRRC animal\nSUBJ animal\nTR y\nEND\nVAR snp " << m << " DIA\n";
  for (int k = 0; k < m; ++k) par << "0.01" << ((k + 1) % 20 == 0 ? "\n" : " ");
  par << "VAR residual 1 HOM\n1.0\nSPECIAL\nMARKER snp " << m << "\nEND\n";
  for (int a = 1; a <= n; ++a) {
    dat << a << " 1 " << 1 + a % 2 << " " << 10 + a << "\n";
    for (int k = 0; k < m; ++k) baf << ((a + k) % 3) - 1 << (k + 1 < m ? " " : "\n");
  }
  std::ofstream("snp.par") << par.str();
  std::ofstream("snp.dat") << dat.str();
  std::ofstream("animal_USR20000.baf") << baf.str();
  std::vector<std::string> args = {"tarsil", "--snpb", "--batch", "snp.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const std::uint64_t before = resident_now();
  base::set_memory_available_for_tests(std::uint64_t{4} << 30);
  const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  const std::uint64_t after = resident_now();
  base::set_memory_available_for_tests(std::nullopt);
  ASSERT_TRUE(run.internal_fault) << run.stop << run.out;
  EXPECT_NE(run.stop.find("Not enough memory for the marker effect \"snp\" of 20000 coefficients (RAN snp on line 10 "
                          "of \"snp.par\"), the dense equations and the matrices of the order squared (give fewer "
                          "markers)"),
            std::string::npos)
      << run.stop;
  // What the run would hold: at least the dense equations of its markers,
  // 8 x 20000^2 bytes.
  EXPECT_NE(as_one_line(run.out).find("Marker effect \"snp\" of 20000 coefficients (RAN snp on line 10 of \"snp.par\"): "
                                      "the run holds about "),
            std::string::npos)
      << run.out;
  // None of the stores taken: the starting values' store is zero pages but
  // for its 20,000 values.
  EXPECT_LT(after, before + (std::uint64_t{256} << 20)) << before << " " << after;
  reset_all_state();
}

}  // namespace
}  // namespace tarsil::testing
