// The memory of a marker-effects run (--snpb), in-process under a memory
// limit the test sets. What the run says its equations take, before it
// takes them, is the sum of their stores as the layouts give them (worked
// here from the layouts themselves): on the road of the markers a triangle
// by tiles of 256 (512 past 16,384 equations) and a batch of the records'
// columns; on the road of the records the records' columns, their
// covariance matrix by tiles, the products of the other equations with the
// markers and their block, and 256 rows of the markers' covariances. Under
// a limit just below that sum the run is refused at that check (status 2,
// naming the equations and what to give); just above it the run goes on and
// ends normally. At 20,000 and 32,767 markers the equations of the markers
// (1.53 and 4.06 GB) are refused under limits of 1 and 4 GB before any of
// them is taken, and the model block's line says what they take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../equations/reset_state.h"
#include "base/memory.h"
#include "base/stops.h"
#include "main/tarsil.h"
#include "modes/snp/snp_blup.h"
#include "scratch_dir.h"
#include "text_files.h"

namespace tarsil::testing {
namespace {

using snpblup_internal::Road;

// The resident memory of this process now, in bytes (0 when the system
// does not say): the count of pages the system gives, times the size of a
// page of this machine.
std::uint64_t resident_now() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The files of m markers on n animals with a record each (genotypes -1, 0
// and 1), in the working folder.
void write_markers(int m, int n) {
  std::ostringstream par, dat, baf;
  par << "DATA snp.dat\nanimal " << n << "\nsnp 1\nsex 2\ny\nEND\nANALYSIS RR\nMODEL\nFIX sex\n"
      << "RAN snp(" << m << ",USR) IDE\nRRC animal\nSUBJ animal\nTR y\nEND\nVAR snp " << m << " DIA\n";
  for (int k = 0; k < m; ++k) par << "0.01" << ((k + 1) % 15 == 0 || k + 1 == m ? "\n" : " ");
  par << "VAR residual 1 HOM\n1.0\nSPECIAL\nMARKER snp " << m << "\nEND\n";
  for (int a = 1; a <= n; ++a) {
    dat << a << " 1 " << 1 + a % 2 << " " << 10 + a << "\n";
    for (int k = 0; k < m; ++k) baf << ((a + k) % 3) - 1 << (k + 1 < m ? " " : "\n");
  }
  std::ofstream("snp.par") << par.str();
  std::ofstream("snp.dat") << dat.str();
  std::ofstream("animal_USR" + std::to_string(m) + ".baf") << baf.str();
}

// The reals of a lower triangle of order n held by tile columns.
std::uint64_t tiled_reals(std::int64_t n) {
  const std::int64_t b = n <= 16384 ? 256 : 512;
  std::uint64_t s = 0;
  for (std::int64_t j0 = 0; j0 < n; j0 += b) s += static_cast<std::uint64_t>(std::min(b, n - j0) * (n - j0));
  return s;
}

// The bytes of each road for neq equations, of them the markers the last,
// and nrec records (the other equations neq - markers).
std::uint64_t markers_road(std::int64_t neq, std::int64_t nrec) {
  return 8 * (tiled_reals(neq) + static_cast<std::uint64_t>(std::min<std::int64_t>(nrec, 256) * (neq + 1)));
}
std::uint64_t records_road(std::int64_t neq, std::int64_t markers, std::int64_t nrec) {
  const std::int64_t p = neq - markers;
  return 8 * static_cast<std::uint64_t>(nrec * (neq + 1) + static_cast<std::int64_t>(tiled_reals(nrec)) +
                                        2 * p * markers + p * p + std::min<std::int64_t>(256, markers) * markers);
}

// The program in-process on snp.par, made to take road, with bytes
// available beyond what it holds (none: no limit).
Outcome run_markers(Road road, std::optional<std::uint64_t> bytes) {
  reset_all_state();
  snpblup_internal::road_for_tests = road;
  std::vector<std::string> args = {"tarsil", "--snpb", "--batch", "snp.par"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // What an earlier run freed goes back to the system first: the limit
  // counts from what the run holds as it reads it.
  base::give_back_free_memory();
  base::set_memory_available_for_tests(bytes);
  const Outcome run = capture([&] { tarsil_program(static_cast<int>(argv.size()), argv.data()); });
  base::set_memory_available_for_tests(std::nullopt);
  snpblup_internal::road_for_tests = Road::chosen;
  reset_all_state();
  return run;
}

// The size the line "Dense mixed model equations: ..." gives the
// equations, in bytes (said in MB or GB with one or two decimals).
double said_bytes(const std::string& out, const std::string& before) {
  const std::string text = as_one_line(out);
  const std::size_t at = text.find(before);
  if (at == std::string::npos) return -1.0;
  std::istringstream line(text.substr(at + before.size()));
  double x = 0.0;
  std::string unit;
  line >> x >> unit;
  return x * (unit == "GB" ? 1073741824.0 : unit == "MB" ? 1048576.0 : 0.0);
}

TEST_F(ScratchDirTest, TheSizeSaidIsTheSumOfTheStoresAndTheCheckHoldsToIt) {
  // 1,000 markers (1,002 equations with the two sex levels): on 500
  // animals the equations of the markers hold less, on 5 those of the
  // records.
  struct Case {
    int animals;
    std::string road;  // the words before the size on the line
    std::uint64_t sum;
    std::string remedy;
  };
  const std::string head = "Dense mixed model equations: 1002 equations, 1000 of them the markers of the marker effect "
                           "\"snp\" (RAN snp on line 10 of \"snp.par\")";
  for (const Case& c : {Case{500, "; in a triangle, ", markers_road(1002, 500), "in a triangle (give fewer markers)"},
                        Case{5, "; solved by the equations of its 5 records, ", records_road(1002, 1000, 5),
                             "solved by the equations of the 5 records (give fewer records)"}}) {
    SCOPED_TRACE(c.road);
    write_markers(1000, c.animals);
    const Outcome fits = run_markers(Road::chosen, c.sum + (std::uint64_t{16} << 20));
    ASSERT_TRUE(fits.normal_end) << fits.stop << fits.out;
    const double said = said_bytes(fits.out, head + c.road);
    // One decimal of a megabyte.
    EXPECT_NEAR(said, static_cast<double>(c.sum), 0.05 * 1048576.0) << fits.out;
    // A megabyte short of the sum: refused at the check.
    const Outcome refused = run_markers(Road::chosen, c.sum - (std::uint64_t{1} << 20));
    ASSERT_TRUE(refused.internal_fault) << refused.stop << refused.out;
    EXPECT_NE(as_one_line(refused.stop).find("Not enough memory for the dense mixed model equations of 1002 equations, "
                                             "1000 of them the markers of the marker effect \"snp\" (RAN snp on line "
                                             "10 of \"snp.par\"), " + c.remedy),
              std::string::npos)
        << refused.stop;
    EXPECT_EQ(said_bytes(refused.out, head + c.road), said);
  }
}

// Large orders: the line of the model block, and the equations of the
// markers refused before any of them is taken.
TEST_F(ScratchDirTest, TheEquationsOfManyMarkersAreRefusedBeforeTheyAreTaken) {
  struct Case {
    int markers;
    std::uint64_t limit;
    std::string size;  // of the equations of the markers alone, as the model block's line says it
  };
  for (const Case& c : {Case{20000, std::uint64_t{1} << 30, "1.57 GB"}, Case{32767, std::uint64_t{4} << 30, "4.12 GB"}}) {
    SCOPED_TRACE(c.markers);
    write_markers(c.markers, 5);
    const std::string m = std::to_string(c.markers);
    const std::uint64_t before = resident_now();
    const Outcome run = run_markers(Road::markers, c.limit);
    const std::uint64_t after = resident_now();
    ASSERT_TRUE(run.internal_fault) << run.stop << run.out;
    const std::string out = as_one_line(run.out);
    // The equations of the markers alone, and their batch of columns.
    const double alone = static_cast<double>(markers_road(c.markers, 256)) / 1073741824.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", alone);
    EXPECT_EQ(text, c.size);
    EXPECT_NE(out.find("Marker effect \"snp\" of " + m + " coefficients (RAN snp on line 10 of \"snp.par\"): its "
                       "equations take about " + c.size + ", a triangle of the order of the markers"),
              std::string::npos)
        << run.out;
    const double said = said_bytes(run.out, "the marker effect \"snp\" (RAN snp on line 10 of \"snp.par\"); in a triangle, ");
    EXPECT_NEAR(said, static_cast<double>(markers_road(c.markers + 2, 5)), 0.005 * 1073741824.0) << run.out;
    EXPECT_GT(said, static_cast<double>(c.limit));
    EXPECT_NE(as_one_line(run.stop).find("Not enough memory for the dense mixed model equations of " +
                                         std::to_string(c.markers + 2) + " equations, " + m +
                                         " of them the markers of the marker effect \"snp\" (RAN snp on line 10 of "
                                         "\"snp.par\"), in a triangle (give fewer markers)"),
              std::string::npos)
        << run.stop;
    // None of the store taken.
    EXPECT_LT(after, before + (std::uint64_t{256} << 20)) << before << " " << after;
  }
}

}  // namespace
}  // namespace tarsil::testing
