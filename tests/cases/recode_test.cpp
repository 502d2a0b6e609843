// Runs of the program through the recoding of the data on the gryphon
// example: the recoded files and the equations of the first subjects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/records.h"
#include "case_models.h"
#include "example_checks.h"
#include "run_tarsil.h"

namespace tarsil::testing {
namespace {

TEST(RecodeRun, GryphonSubjectsRecodedIntoTheTwoFiles) {
  TempDir dir;
  dir.write("g.par", gryphon_ide_par);
  dir.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
  // A first run leaves files that the second overwrites from their start.
  EXPECT_TRUE(ended_normally(run_tarsil(dir.path(), {"--batch", "g.par"})));
  const RunResult r = run_tarsil(dir.path(), {"--batch", "g.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_NE(r.out.find("No. of \"subjects\" in data        = 854"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No. of combinations of records   = 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No. of effect codes per subject  = 3"), std::string::npos) << r.out;
  // One record per subject: recoded1.bin holds per subject the value, the
  // three equation positions and the animal's level, each a framed record.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "recoded1.bin"), 854u * (16 + 20 + 12));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "recoded2.bin"), 854u * (8 + 16));

  // The first records: 226 (sex 1, year 968), 227 (sex 1, year 968),
  // 228 (sex 2, year 970, the second year): the animals are levels 1, 2, 3.
  base::RecordReader in1((dir.path() / "recoded1.bin").string());
  base::RecordReader in2((dir.path() / "recoded2.bin").string());
  const std::vector<std::vector<std::int32_t>> lists = {{1, 3, 37}, {1, 3, 38}, {2, 4, 39}};
  const std::vector<double> values = {10.77, 9.3, 3.98};
  std::vector<double> ys;
  for (std::size_t s = 0; s < 3; ++s) {
    double y = 0;
    std::vector<std::int32_t> ieqnr(3), iraand(1), jvec(3);
    std::int32_t nr = 0;
    in1.read(y);
    in1.read(ieqnr);
    in1.read(iraand);
    in2.read(nr, jvec);
    ys.push_back(y);
    EXPECT_EQ(nr, 3);
    EXPECT_EQ(jvec, lists[s]) << "subject " << s + 1;
    EXPECT_EQ(ieqnr, (std::vector<std::int32_t>{1, 2, 3}));  // sex, year, animal
    EXPECT_EQ(iraand[0], static_cast<std::int32_t>(s) + 1);
  }
  // Values are centred on the trait mean of the first scan, in the unit of
  // the trait the log gives.
  const double unit = logged_trait_scales(dir.read("TARSIL.log"), 1)[0];
  EXPECT_NEAR((ys[1] - ys[0]) * unit, values[1] - values[0], 1e-12);
  EXPECT_NEAR((ys[2] - ys[0]) * unit, values[2] - values[0], 1e-12);
}

}  // namespace
}  // namespace tarsil::testing
