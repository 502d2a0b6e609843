// Frames of the summary result files.
#include "in_run_dir.h"

namespace tarsil::testing {
namespace {

using Frames = InRunDir;

TEST_F(Frames, HeadingHasTheFrameWidthChosenByTheOptions) {
  EXPECT_EQ(version_date(), "17-07-2017");
  // With both switches on the width is 146, as for wider alone: wider takes precedence over
  // wide_output.
  const struct {
    bool wide, wider;
    std::size_t width;
  } cases[] = {{false, false, 78}, {true, false, 112}, {false, true, 146}, {true, true, 146}};
  for (const auto& c : cases) {
    options.wide_output = c.wide;
    options.wider = c.wider;
    std::ostringstream out;
    // The third argument is the length of the title in use: 16 covers "Summary of model", so the
    // 74 blanks behind it must not show up in lines[2].
    write_trzhead(out, "Summary of model" + std::string(74, ' '), 16);
    auto lines = split_lines(out.str());
    ASSERT_EQ(lines.size(), 5u);
    // The parts before the last run of '=' take 27 + 39 + 8 = 74 characters, so that run alone
    // absorbs the width: 4, 38 or 72 signs.
    EXPECT_EQ(lines[0], "======= Version 17-07-2017 " + std::string(39, '=') + " **QJ** " + std::string(c.width - 74, '='));
    EXPECT_EQ(lines[0].size(), c.width);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "        Program TARSIL: Summary of model");
    EXPECT_EQ(lines[3], std::string(c.width, '='));
    EXPECT_EQ(lines[4], "");
  }
  std::ostringstream out;
  write_trzhead(out, "ignored", 0);
  EXPECT_EQ(split_lines(out.str())[2], "        Program TARSIL: ");
}

TEST_F(Frames, InputFilesBlock) {
  model.analysis = "UNI";
  filenames.datfile = "mydata.dat";
  filenames.pedfile = "ped.txt";
  filenames.parfile = "run.par";
  std::ostringstream plain;
  // pedfile is set, but its line stays out while options.pedigrees is off.
  write_trzfiles(plain);
  EXPECT_EQ(plain.str(),
            " Analysis type          :   \"UNI\"\n"
            " Data file              :   \"mydata.dat\"\n"
            " Parameter file         :   \"run.par\"\n"
            "\n");

  options.comment = true;
  model.commentline = "Example run";
  options.pedigrees = true;
  options.siremodel = true;
  std::ostringstream full;
  write_trzfiles(full);
  auto lines = split_lines(full.str());
  // The plain block's four lines, plus the comment, the blank after it and the pedigree line.
  ASSERT_EQ(lines.size(), 7u);
  // The 11 characters of the comment are padded to 75, after one leading blank.
  EXPECT_EQ(lines[0], " Example run" + std::string(64, ' '));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[4], " Pedigree file          :   \"ped.txt\"   SIREMODEL");
  EXPECT_EQ(lines[4].find(':'), 24u);
  EXPECT_EQ(lines[4].find('"'), 28u);
}

TEST_F(Frames, ClosingLineAndClose) {
  // Day, month and hour are zero-filled; 8 + 13 + 28 + 10 + 10 + 5 + 4 gives the 78 checked next.
  EXPECT_EQ(trzbottom_line(2024, 3, 3, 9, 5),
            std::string(8, '=') + " end of file " + std::string(28, '=') + "03-03-2024" + std::string(10, '=') +
                "09:05" + std::string(4, '='));
  EXPECT_EQ(trzbottom_line(2024, 3, 3, 9, 5).size(), 78u);
  options.wider = true;
  EXPECT_EQ(trzbottom_line(2025, 12, 31, 23, 59).size(), 146u);

  std::ofstream file("Summary.out");
  file << "body\n";
  // The call closes the stream itself, so the text is on disk before it is read back.
  write_trzbottom(file);
  EXPECT_FALSE(file.is_open());
  auto lines = split_lines(dir_.read("Summary.out"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 146u);
  // No date is passed in, so only the fixed 8 + 13 characters are compared.
  EXPECT_EQ(lines[1].substr(0, 21), "======== end of file ");
}

}  // namespace
}  // namespace tarsil::testing
