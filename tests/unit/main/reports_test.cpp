// Allocation, addressing and LAPACK reports.
#include "in_run_dir.h"
#include "state/eigendec.h"

namespace tarsil::testing {
namespace {

using Reports = InRunDir;

// Status 0 means the allocation worked. Without the details option the call prints nothing, leaves
// the line already in the shared message buffer alone and does not create TARSIL.log.
TEST_F(Reports, SuccessfulAllocationIsSilentUnlessDetails) {
  errorlines.errl.put(1, "kept");
  const std::int32_t dims[] = {10, 20};
  Outcome r = capture([&] { trz_noalloc(0, "XHX", 3, 2, dims); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out, "");
  // The stored text reads back with a blank in front of it, so five characters are compared for
  // the four letters put in.
  EXPECT_EQ(errorlines.errl(1).substr(0, 5), " kept");
  EXPECT_FALSE(dir_.exists("TARSIL.log"));

  options.details = true;
  // The third argument is the length of the name: with 3, the report shows XHX and drops the YZ
  // behind it.
  r = capture([&] { trz_noalloc(0, "XHXYZ", 3, 2, dims); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out, " Success - allocated array  : \"XHX\"\n");
  EXPECT_EQ(errorlines.errl(1), std::string(120, ' '));
}

TEST_F(Reports, FailedAllocationReportsSizeDimensionsCodeAndHint) {
  errorlines.errl.put(3, "stale line");
  const std::int32_t dims[] = {50000, 50000};
  Outcome r = capture([&] { trz_noalloc(12, "bmat", 4, 2, dims); });
  EXPECT_INTERNAL_FAULT(r, " Does your computer have enough RAM ??");
  EXPECT_EQ(r.stop, "exit \"TARSIL\"");
  // 50000 x 50000 is 2.5e9 elements, more than a 32-bit integer holds, so the product has to be
  // formed in a wider type. At 8 bytes each that is 2e10 bytes, or 18.6 when divided by 2^30.
  const std::vector<std::string> expected = {
      "",
      "   ... size required        :   2500000000. elements       18.6GB (R*8)",
      "",
      "   ... individual dimensions:       50000",
      "   ... individual dimensions:       50000",
      " Error code is:                        12",
      " Does your computer have enough RAM ??",
  };
  EXPECT_EQ(split_lines(r.out), expected);
  auto log = log_lines();
  ASSERT_EQ(log.size(), 9u);  // stamp, seven lines, stop line
  EXPECT_EQ(log[8], " Programmed (error) stop for \"TARSIL\" encountered");
}

TEST_F(Reports, HintFollowsTheStatusAndOneDimensionHasNoDimensionLine) {
  const struct {
    std::int32_t status;
    const char* hint;
  } cases[] = {
      {151, " Has this array been allocated before?"},
      {179, " Array size may exceed addressable memory?"},
      {-1, " Does your computer have enough RAM ??"},
      {1, " Does your computer have enough RAM ??"},
  };
  const std::int32_t dims[] = {1000};
  for (const auto& c : cases) {
    Outcome r = capture([&] { trz_noalloc(c.status, "IVCOL", 5, 1, dims); });
    EXPECT_INTERNAL_FAULT(r, c.hint);
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << c.status;
    // The code is right-justified in 12 columns: 151 gets nine blanks in front and -1 gets ten.
    // With one dimension the code line moves up to index 3, directly after the size and a blank
    // line.
    EXPECT_EQ(lines[3], " Error code is:              " + std::string(12 - std::to_string(c.status).size(), ' ') +
                            std::to_string(c.status));
    EXPECT_EQ(lines[4], c.hint);
  }
}

TEST_F(Reports, ManyDimensionsStayWithinTheBuffer) {
  std::vector<std::int32_t> dims(400, 1);
  Outcome r = capture([&] { trz_noalloc(5, "many", 4, 400, dims); });
  EXPECT_INTERNAL_FAULT(r, " Does your computer have enough RAM ??");
  auto lines = split_lines(r.out);
  // Three lines come before the dimensions and two after them, so 125 lines leave room for 120 of
  // the 400 extents. The code and the hint must still come out as the last two lines.
  ASSERT_EQ(lines.size(), 125u);
  EXPECT_EQ(lines[123], " Error code is:                         5");
  EXPECT_EQ(lines[124], " Does your computer have enough RAM ??");
}

TEST_F(Reports, TryAllocAnnouncesSizeAndExtents) {
  const std::int32_t one[] = {123456};
  Outcome r = capture([&] { trz_tryalloc("RAWDATxx", 6, 1, one); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{
                                    " Will try to allocate large array: \"RAWDAT\" next",
                                    "   ... size required             :       123456. elements",
                                }));
  const std::int32_t two[] = {300, 200};
  r = capture([&] { trz_tryalloc("PX-ZHZ", 6, 2, two); });
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "   ... individual dimensions     :         300         200");
  EXPECT_EQ(errorlines.errl(3), std::string(120, ' '));
}

TEST_F(Reports, AddressingLimitReportReturns) {
  Outcome r = capture([] { i4limit(0, 3.0e9); });
  EXPECT_FALSE(r.stopped);
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " Allocate vector: INTEGER*4 addressing limit exceeded");
  EXPECT_NE(lines[1].find("... maximum feasible is 2^31 - 1          ="), std::string::npos);
  EXPECT_NE(lines[1].find("2147483647"), std::string::npos);
  // A non-zero first argument adds two lines. 65535 is the largest n for which n(n+1)/2 stays
  // within 2^31 - 1 (2147450880), and 70000 gives about 2.45e9.
  r = capture([] { i4limit(70000, 2.45e9); });
  lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find("65535"), std::string::npos);
  EXPECT_NE(lines[4].find("70000"), std::string::npos);
  EXPECT_FALSE(log_is_open());
}

TEST_F(Reports, LapackFailureStopsOrSwitchesScheme) {
  Outcome r = capture([] { lapack_rank(-4, 6, "FACTORxyz", 6, "DPOTRF", false); });
  EXPECT_EQ(r.stop, "exit \"TARSIL\"");
  EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{
                                    "The mixed model equations could not be factorised (LAPACK error code -4)",
                                    "... (coefficient) matrix must be positive definite",
                                }));

  options.supernode = true;
  // The last argument selects the outcome: false stops the run as above, true returns after
  // changing the options, so that switch2old is set and supernode is cleared.
  r = capture([] { lapack_rank(17, 6, "GGSFCT", 6, "DPOTRF", true); });
  EXPECT_FALSE(r.stopped);
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "The block of the sparse equations is not positive definite: no positive pivot in row 17");
  EXPECT_EQ(lines[2], "... switching to the factorisation column by column");
  EXPECT_EQ(lines[3], "... this matrix is factorised column by column, as run option --old would do");
  EXPECT_TRUE(options.switch2old);
  EXPECT_FALSE(options.supernode);
}

TEST_F(Reports, EigenWorkSpaceIsKeptForTheSameOrder) {
  alloc_eig(3);
  ASSERT_EQ(eigendec.eig.size(), 3);
  eigendec.eig(2) = 5.0;
  eigendec.vv(3, 3) = 7.0;
  // Asking for the same order again must keep the contents, which the two marker values show.
  // Another order resizes both arrays, and an order of 0 or below leaves the eigenvalues empty.
  alloc_eig(3);
  EXPECT_EQ(eigendec.eig(2), 5.0);
  EXPECT_EQ(eigendec.vv(3, 3), 7.0);
  alloc_eig(4);
  EXPECT_EQ(eigendec.eig.size(), 4);
  EXPECT_EQ(eigendec.vv.rows(), 4);
  EXPECT_EQ(eigendec.vv.cols(), 4);
  alloc_eig(0);
  EXPECT_EQ(eigendec.eig.size(), 0);
  alloc_eig(-2);
  EXPECT_EQ(eigendec.eig.size(), 0);
}

}  // namespace
}  // namespace tarsil::testing
