// The parameter-file reader on whole files as they come with the program:
// the example analysis and a bivariate random-regression set-up with a
// starting-values file. (Read in-process: the main program hands over to the
// reader once run control is in place.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "run_tarsil.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil::testing {
namespace {

// Moves the whole process to a folder for the life of the object, as the reader is given bare file
// names. The tests declare it after their TempDir, so it is destroyed first and the old folder is
// current again before the TempDir goes.
struct InFolder {
  explicit InFolder(const std::filesystem::path& p) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~InFolder() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

TEST(ParameterFile, ExampleAnalysisIsReadWhole) {
  TempDir dir;
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")));
  InFolder in(dir.path());
  // These blocks are globals shared by the tests run in this process, so they are set back to
  // their defaults before the reader fills them.
  options = OptionsBlock{};
  options.batchrun = true;
  filenames = FilenamesBlock{};
  filenames.parfile = "gryphon.par";
  ::testing::internal::CaptureStdout();
  // EXPECT rather than ASSERT: after a throw the test still goes on to the next line, which ends
  // the capture of stdout.
  EXPECT_NO_THROW(read_parfile());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(filenames.datfile, "gryphon.dat");
  EXPECT_EQ(filenames.pedfile, "gryphon.ped");
  EXPECT_EQ(datafile.ndatcol(1), 6);
  EXPECT_EQ(numbers.nrand(1), 1);
  EXPECT_EQ(numbers.krand, 1);
  EXPECT_DOUBLE_EQ(model.cov(1, 1), 3.0);
  EXPECT_EQ(datafile.missvalue(1), -99);
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 4.0);
}

TEST(ParameterFile, BivariateRandomRegressionWithStartingValuesFile) {
  TempDir dir;
  dir.write("rr.par", R"(RUNOP --batch
COMMENT test-day yields of two lactations
DATA td.dat
TR1 cow
TR1 dim
TR1 herdtd 800
TR1 yield
TR2 cow
TR2 dim
TR2 herdtd 800
TR2 yield
END
PED cows.ped
ANA MRR 2
MODEL
FIX herdtd
COV dim(4,LEG)
RAN cow(3,LEG) NRM
RAN pe(3,LEG)
RRC dim(5-305)
TR yield1 1 -9
TR yield2 2 -9
END
STARTING rr.start
VAR residual HET 2 dim
VAR cow 6 DIA
VAR pe 6 DIA
)");
  // The + carries a record on to the next line, so class 2 has the values 11, 3 and 13. Each
  // matrix of order 6 (3 coefficients for 2 traits) has one line of six variances, as DIA needs no
  // covariances.
  dir.write("rr.start", R"(# class 1 and 2 of the residual
5 150 10 2 12
151 305 11 +
3 13
# cow
1 1 1 1 1 1
# pe
2 2 2 2 2 2
)");
  InFolder in(dir.path());
  options = OptionsBlock{};
  options.batchrun = true;
  filenames = FilenamesBlock{};
  filenames.parfile = "rr.par";
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(read_parfile());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(options.randreg);
  EXPECT_EQ(numbers.nq, 2);
  EXPECT_EQ(model.rr_resteps, 2);
  // The second class starts at 151, the first number on its line.
  EXPECT_EQ(model.me_range(1, 2), 151);
  // The residual classes lie one after the other in column 0: 10, 2, 12, then 11, 3, 13. The fifth
  // value is the covariance of class 2.
  EXPECT_DOUBLE_EQ(model.cov(5, 0), 3.0);
  EXPECT_DOUBLE_EQ(model.cov(6, 1), 1.0);
  EXPECT_DOUBLE_EQ(model.cov(6, 2), 2.0);
  EXPECT_TRUE(model.diagonal(1) && model.diagonal(2));
  EXPECT_EQ(datafile.rrc_maxval, 305);
}

TEST(ParameterFile, ProgramReadsTheFileAndGoesOnToTheModel) {
  TempDir dir;
  dir.write("gryphon.par", read_file(source_path("examples/gryphon.par")));
  // The program goes on past the reader, so the data and pedigree files have to be there too.
  dir.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  RunResult r = run_tarsil(dir.path(), {"--batch", "gryphon.par"});
  EXPECT_TRUE(ended_normally(r));
  EXPECT_EQ(r.out.find("ERROR reading parameter file"), std::string::npos) << r.out;
}

TEST(ParameterFile, ProgramStopsOnAFaultyFileWithTheMessageAndTheLine) {
  TempDir dir;
  std::string par = read_file(source_path("examples/gryphon.par"));
  // The 9 is the length of "FIX byear". If the example no longer held that text, find would give
  // npos and replace would throw.
  par.replace(par.find("FIX byear"), 9, "FIX byear 1x");
  // Two faults in one file: the message expected is that of the FIX line, which comes first.
  dir.write("bad.par", par + "SPECIAL\nNOSUCHOPTION\nEND\n");
  dir.write("gryphon.dat", read_file(source_path("examples/gryphon.dat")));
  dir.write("gryphon.ped", read_file(source_path("examples/gryphon.ped")));
  RunResult r = run_tarsil(dir.path(), {"--batch", "bad.par"});
  // Univariate: an item after the name is no trait number of the one
  // trait, nor is the SPECIAL word an option: both are refused.
  EXPECT_TRUE(stopped_with(r, "***** ERROR reading parameter file : \"1x\" on the FIX line: a word it does not take"));
  // Built afresh from the example, as par still holds the faulty FIX line, which would stop the
  // run before SPECIAL.
  dir.write("bad.par", read_file(source_path("examples/gryphon.par")) + "SPECIAL\nNOSUCHOPTION\nEND\n");
  r = run_tarsil(dir.path(), {"--batch", "bad.par"});
  EXPECT_TRUE(stopped_with(r, "***** ERROR reading parameter file : SPECIAL: unknown option \"NOSUCHOPTION\""));

  // par has the "1x" but not the SPECIAL block, which was added only to the written copy. With two
  // traits the word after the name is read as a trait number, hence the other message.
  par.replace(par.find("ANALYSIS UNI"), 12, "ANALYSIS MUV 2");
  dir.write("bad.par", par);
  r = run_tarsil(dir.path(), {"--batch", "bad.par"});
  EXPECT_TRUE(stopped_with(r, "***** ERROR reading parameter file : Trait no.: not an integer \"1x\""));
  EXPECT_NE(r.out.find("Current line : \"FIX byear 1x\""), std::string::npos) << r.out;
  EXPECT_NE(dir.read("TARSIL.log").find("ERROR reading parameter file"), std::string::npos);
}

}  // namespace
}  // namespace tarsil::testing
