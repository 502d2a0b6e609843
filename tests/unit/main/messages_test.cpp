// Message buffer, log, stops, the normal end and pauses.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/mainframe.h"
#include "base/memory.h"
#include "in_run_dir.h"
#include "state/maximise.h"

namespace tarsil::testing {
namespace {

using Messages = InRunDir;

TEST_F(Messages, LinesGoTrimmedToTheScreenAndFullWidthToTheLog) {
  errorlines.errl.put(1, "first message");
  errorlines.errl.put(2, "");
  errorlines.errl.put(3, "third");
  Outcome r = capture([] { write_errlines(1, 3, false); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out, " first message\n\n third\n");
  auto log = log_lines();
  ASSERT_EQ(log.size(), 3u);  // no stamp line without a stop
  EXPECT_EQ(log[0], (" first message" + std::string(106, ' ')));
  EXPECT_EQ(log[1], std::string(120, ' '));
  EXPECT_EQ(log[2].size(), 120u);
  EXPECT_FALSE(log_is_open());
  for (int i = 1; i <= 125; ++i) ASSERT_EQ(errorlines.errl(i), std::string(120, ' ')) << i;
}

TEST_F(Messages, NegativeFirstLineWritesToTheLogOnly) {
  for (int i = 1; i <= 3; ++i) errorlines.errl.put(i, "line " + std::to_string(i));
  Outcome r = capture([] { write_errlines(-2, 3, false); });
  EXPECT_EQ(r.out, "");
  auto log = log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 7), " line 2");
  EXPECT_EQ(log[1].substr(0, 7), " line 3");
}

TEST_F(Messages, EmptyRangeOpensAndClosesTheLogAndBlanksTheBuffer) {
  errorlines.errl.put(7, "left over");
  Outcome r = capture([] { write_errlines(1, 0, false); });
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(dir_.exists("TARSIL.log"));
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(errorlines.errl(7), std::string(120, ' '));
}

TEST_F(Messages, ScreenOutputIgnoresSilentAndTerse) {
  options.silent = true;
  options.terse = true;
  errorlines.errl.put(1, "shown anyway");
  Outcome r = capture([] { write_errlines(1, 1, false); });
  EXPECT_EQ(r.out, " shown anyway\n");
}

TEST_F(Messages, StopWithTheLogClosedStampsLinesAndStopLine) {
  errorlines.errl.put(1, "something failed");
  errorlines.errl.put(2, "... and why");
  Outcome r = capture([] { write_errlines(1, 2, true); });
  EXPECT_REFUSAL(r, "exit \"TARSIL\"");
  EXPECT_EQ(r.out, " something failed\n ... and why\n");
  auto log = log_lines();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(has_shape(log[0], stamp_shape)) << log[0];
  EXPECT_EQ(log[1].size(), 120u);
  EXPECT_EQ(log[2].size(), 120u);
  EXPECT_EQ(log[3], " Programmed (error) stop for \"TARSIL\" encountered");
  EXPECT_FALSE(log_is_open());
}

TEST_F(Messages, VerboseStopShowsTheStopLineAndStopsWithExit) {
  options.verbose = true;
  errorlines.errl.put(1, "bad");
  Outcome r = capture([] { write_errlines(1, 1, true); });
  EXPECT_EQ(r.stop, "exit");
  EXPECT_EQ(r.out, " bad\n Programmed (error) stop for \"TARSIL\" encountered\n");
}

TEST_F(Messages, StopWithoutOpenLogLeavesNoStopLine) {
  Outcome r = capture([] { stoptarsil(); });
  EXPECT_EQ(r.stop, "exit \"TARSIL\"");
  EXPECT_FALSE(dir_.exists("TARSIL.log"));
}

TEST_F(Messages, BufferRefusesLinesOutsideItAndKeepsLongTexts) {
  MessageBuffer& errl = errorlines.errl;
  EXPECT_FALSE(errl.set(0, "zero"));
  EXPECT_FALSE(errl.set(126, "past the end"));
  EXPECT_FALSE(errl.put(-3, "negative"));
  EXPECT_EQ(errl(126), std::string(120, ' '));
  EXPECT_TRUE(errl.set(125, std::string(300, 'x') + "\n"));
  EXPECT_EQ(errl(125), std::string(300, 'x'));
  EXPECT_TRUE(errl.set(1, "record\n"));
  EXPECT_EQ(errl(1).substr(0, 7), "record ");

  // A range reaching past the buffer shows the 125 lines there are, the
  // last one wrapped into lines of 120: 120 + 117 + 63 characters.
  Outcome r = capture([] { write_errlines(1, 1000, false); });
  auto screen = split_lines(r.out);
  ASSERT_EQ(screen.size(), 127u);
  EXPECT_EQ(screen[124], std::string(120, 'x'));
  EXPECT_EQ(screen[125], "   " + std::string(117, 'x'));
  EXPECT_EQ(screen[126], "   " + std::string(63, 'x'));
  const auto log = log_lines();
  ASSERT_EQ(log.size(), 127u);
  for (const std::string& line : log) EXPECT_EQ(line.size(), 120u) << line;
  EXPECT_EQ(log[126], "   " + std::string(63, 'x') + std::string(54, ' '));
}

// Long texts through every road of the messages to the screen and the
// log: the message buffer (screen and log, the log alone, a stop), the
// parameter-file stop with its current line and hint, and the texts
// written as they stand (a warning of any width, a note of the log, a
// caution). Every word arrives in both, in order; the lines of the buffer
// are within its width.
TEST_F(Messages, LongTextsReachTheScreenAndTheLogWhole) {
  auto words = [](const std::string& tag, int n) {
    std::string t;
    for (int i = 1; i <= n; ++i) t += (i > 1 ? " " : "") + tag + std::to_string(i);
    return t;
  };
  // The words of text in the same order in got (blanks and line ends
  // between them in any number).
  auto holds_in_order = [](const std::string& got, const std::string& text) {
    std::istringstream want(text), have(got);
    std::string w, h;
    while (want >> w) {
      bool found = false;
      while (!found && have >> h) found = h == w;
      if (!found) return ::testing::AssertionFailure() << "\"" << w << "\" missing or out of order in\n" << got;
    }
    return ::testing::AssertionSuccess();
  };
  auto within_width = [](const std::vector<std::string>& lines, std::size_t width) {
    for (const std::string& l : lines)
      if (l.size() > width) return ::testing::AssertionFailure() << l.size() << " characters: " << l;
    return ::testing::AssertionSuccess();
  };
  const std::string a = words("a", 60), b = words("b", 45), c = words("c", 50);
  struct Road {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> texts;  // in the screen (unless log_only) and the log
    bool log_only = false;
    bool buffer = true;  // lines of the message buffer: within its width
  };
  const std::vector<Road> roads = {
      {"buffer", [&] {
         errorlines.errl.put(1, a);
         errorlines.errl.set(2, "   ... " + b);
         write_errlines(1, 2, false);
       }, {a, b}},
      {"buffer to the log alone", [&] {
         errorlines.errl.put(1, a);
         write_errlines(-1, 1, false);
       }, {a}, true},
      {"buffer and a stop", [&] {
         errorlines.errl.put(1, c);
         write_errlines(1, 1, true);
       }, {c}},
      {"parameter-file stop", [&] {
         ppline.pline = "VAR animal 2";
         ppline.pline.resize(90, ' ');
         errorlines.print_curline = true;
         rdpar_err(a, static_cast<std::int32_t>(a.size()), b + "\n" + c);
       }, {a, "\"VAR animal 2\"", b, c}},
      {"warning as it stands", [&] { screen_and_log(" " + a + "\n"); }, {a}, false, false},
      {"caution", [&] { trz_caution(b, c); }, {b, c}, false, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove(dir_.path() / "TARSIL.log");
    errorlines.print_curline = false;
    options.batchrun = true;
    const Outcome r = capture(road.write);
    const std::string log = log_text();
    for (const std::string& t : road.texts) {
      if (!road.log_only) {
        EXPECT_TRUE(holds_in_order(r.out, t));
      }
      EXPECT_TRUE(holds_in_order(log, t));
    }
    if (road.buffer) {
      EXPECT_TRUE(within_width(split_lines(r.out), 120));
      EXPECT_TRUE(within_width(split_lines(log), 120));
    }
  }
  // A note of the log, and on the screen with -v.
  options.verbose = true;
  std::filesystem::remove(dir_.path() / "TARSIL.log");
  const Outcome r = capture([&] { log_note(" " + a); });
  EXPECT_TRUE(holds_in_order(r.out, a));
  EXPECT_TRUE(holds_in_order(log_text(), a));
}

TEST_F(Messages, NotYetWritesItsFourLinesAndStops) {
  errorlines.errl.put(1, "overwritten");
  Outcome r = capture([] { trz_notyet(); });
  EXPECT_EQ(r.stop, "exit \"TARSIL\"");
  EXPECT_EQ(r.out,
            " *** TARSIL is work in progress !\n"
            " Unfortunately, the combination of features selected (model &\n"
            " run time options) for this run of TARSIL has not yet been\n"
            " fully tested or has not been implemented.\n");
  auto log = log_lines();
  ASSERT_EQ(log.size(), 6u);
  std::string third = " run time options) for this run of TARSIL has not yet been";
  third.resize(120, ' ');
  EXPECT_EQ(log[3], third);
}

class Pauses : public InRunDir {
 protected:
  void SetUp() override {
    InRunDir::SetUp();
    saved_ = std::cin.rdbuf();
  }
  void TearDown() override {
    std::cin.rdbuf(saved_);
    std::cin.clear();
    InRunDir::TearDown();
  }
  std::streambuf* saved_ = nullptr;
};

TEST_F(Pauses, BatchRunNeitherWritesNorReads) {
  options.batchrun = true;
  std::istringstream input("typed\n");
  std::cin.rdbuf(input.rdbuf());
  Outcome r = capture([] { trz_pause(); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(input.tellg(), 0);
}

TEST_F(Pauses, PauseReadsOneLineAndGoesOnAtTheEndOfInput) {
  std::istringstream input("first\nsecond\n");
  std::cin.rdbuf(input.rdbuf());
  Outcome r = capture([] { trz_pause(); });
  EXPECT_EQ(r.out, " *** Programmed \"pause\" ***\n");
  std::string rest;
  std::getline(input, rest);
  EXPECT_EQ(rest, "second");

  std::istringstream empty("");
  std::cin.rdbuf(empty.rdbuf());
  r = capture([] {
    trz_pause();
    trz_pause();  // input stays at its end: no hang
  });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.out, " *** Programmed \"pause\" ***\n *** Programmed \"pause\" ***\n");
}

// Standard input is a file here, whatever the test program was started
// from, and is given back afterwards.
TEST_F(Pauses, PauseWithoutTerminalGoesOnWithoutReading) {
  {
    std::ofstream typed("typed.txt");
    typed << "an answer\n";
  }
  const int file = open("typed.txt", O_RDONLY);
  ASSERT_GE(file, 0);
  const int own = dup(STDIN_FILENO);
  ASSERT_GE(own, 0);
  ASSERT_EQ(dup2(file, STDIN_FILENO), STDIN_FILENO);
  close(file);
  std::cin.rdbuf(saved_);
  ASSERT_EQ(isatty(STDIN_FILENO), 0);
  Outcome r = capture([] { trz_pause(); });
  const off_t after = lseek(STDIN_FILENO, 0, SEEK_CUR);
  dup2(own, STDIN_FILENO);
  close(own);
  EXPECT_EQ(r.out, " *** Programmed \"pause\" ***\n");
  EXPECT_EQ(after, 0);  // nothing read
}

// The caution names the feature and what the run does, on the screen and
// in the log, then pauses.
TEST_F(Pauses, CautionNamesTheFeatureOnTheScreenAndInTheLogThenPauses) {
  std::istringstream empty("");
  std::cin.rdbuf(empty.rdbuf());
  Outcome r = capture([] { trz_caution("feature X", "the run goes on with X"); });
  const std::vector<std::string> caution = {" *** TARSIL is work in progress !", "     Not fully tested: feature X",
                                            "     the run goes on with X", "     Proceed with CAUTION !"};
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < caution.size(); ++i) EXPECT_EQ(lines[i], caution[i]);
  EXPECT_EQ(lines[4], " *** Programmed \"pause\" ***");
  ASSERT_TRUE(dir_.exists("TARSIL.log"));
  const std::string log = dir_.read("TARSIL.log");
  std::string block;
  for (const std::string& l : caution) block += l + "\n";
  EXPECT_NE(log.find(block), std::string::npos) << log;
}

// Every end of a run, from any depth of calls, gives its exit status: 1 a
// refusal, 2 a failed allocation (also when its caller raises a tag of its
// own in its place), 3 an internal fault, as the manual lists them.
TEST_F(Messages, ExitStatusOfEveryEndFromAnyDepth) {
  auto deep = [](auto&& end) {
    std::function<void(int)> descend = [&](int depth) {
      if (depth == 0) end();
      descend(depth - 1);
    };
    descend(5);
  };
  struct Case {
    const char* what;
    std::function<void()> end;
    int status;
    const char* err;  // a text of standard error
  };
  // An allocation that the memory of the system cannot hold, and the tag
  // its caller raises in place of the allocator's stop.
  auto too_large = [] {
    base::set_memory_available_for_tests(std::uint64_t{1} << 20);
    base::Vec<double> v(std::int64_t{1} << 24, "work array");
  };
  auto tagged = [too_large] {
    try {
      too_large();
    } catch (const ProgrammedStop&) {
      internal_fault("alloc eig/vv");
    }
  };
  const std::vector<Case> cases = {
      {"stoptarsil", [] { stoptarsil(); }, 1, "exit"},
      {"write_errlines with stop", [] { write_errlines(1, 1, true); }, 1, "exit"},
      {"trz_notyet", [] { trz_notyet(); }, 1, "exit"},
      {"plain stop text", [] { throw ProgrammedStop("recompile thresh"); }, 1, "recompile thresh"},
      {"allocation tag", tagged, 2, "Not enough memory for the array \"work array\""},
      {"array beyond the memory", too_large, 2, "the system had 0.00 GB available"},
      {"allocation report", [] { trz_noalloc(1, "WORK", 4, 0, {}); }, 2, "exit"},
      {"escaped allocation failure", [] { throw std::bad_alloc(); }, 2, "not enough memory"},
      {"internal fault", [] { internal_fault("a table that disagrees with itself"); }, 3,
       "Internal error: a table that disagrees with itself"},
      {"array allocated twice", [] { trz_noalloc(alloc_already_allocated, "WORK", 4, 0, {}); }, 3, "exit"},
      {"escaped exception", [] { throw std::runtime_error("unexpected"); }, 3, "Internal error: unexpected"},
      {"not-yet step", [] { throw ProgrammedStop("\"read_parfile\" is not yet available"); }, 1, "not yet"},
  };
  for (const Case& c : cases) {
    int status = -1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    status = base::run_program([&] { deep(c.end); });
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    base::set_memory_available_for_tests(std::nullopt);
    EXPECT_EQ(status, c.status) << c.what << ": " << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": " << err;
  }
}

TEST_F(Messages, NormalEndFromAnyDepthExitsZero) {
  options.silent = true;
  std::function<void(int)> descend = [&](int depth) {
    if (depth == 0) tarsildone();
    descend(depth - 1);
  };
  ::testing::internal::CaptureStdout();
  const int status = base::run_program([&] { descend(7); });
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
}

// After an estimation that did not converge, the normal end (from any
// depth) writes its lines as ever and exits with the documented status of
// an unconverged run.
TEST_F(Messages, NormalEndAfterAnUnconvergedEstimationExitsWithItsOwnStatus) {
  options.silent = true;
  maximise.unconverged = true;
  std::function<void(int)> descend = [&](int depth) {
    if (depth == 0) tarsildone();
    descend(depth - 1);
  };
  ::testing::internal::CaptureStdout();
  const int status = base::run_program([&] { descend(3); });
  ::testing::internal::GetCapturedStdout();
  maximise.unconverged = false;
  EXPECT_EQ(status, unconverged_exit_status);
  // Its closing line says how it ended, not that it has finished.
  EXPECT_NE(log_text().find(" \"TARSIL\" ended without convergence !"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("has finished"), std::string::npos) << log_text();
}

TEST_F(Messages, NormalEndWritesTimingAndFinishedLines) {
  times.rate = 1000;
  times.prev = 0;
  // 2.7 s of processor time and 130.5 s on the system clock before the
  // end, and what the test itself takes until the end reads the clocks:
  // the whole seconds lie between those at the start and at the end of it.
  const double p0 = processor_seconds();
  const std::int32_t c0 = system_clock_count();
  times.tt00(1) = p0 - 2.7;
  times.tt00(2) = c0 - 130500;
  options.estimate = true;
  Outcome r = capture([] { tarsildone(); });
  const double p1 = processor_seconds();
  const std::int32_t c1 = system_clock_count();
  EXPECT_TRUE(r.normal_end);
  auto screen = split_lines(r.out);
  ASSERT_EQ(screen.size(), 2u);
  const std::string head = " Total time used (secs): CPU =", mid = "  Wall clock =";
  ASSERT_EQ(screen[0].size(), head.size() + 12 + mid.size() + 12) << screen[0];
  EXPECT_EQ(screen[0].substr(0, head.size()), head);
  EXPECT_EQ(screen[0].substr(head.size() + 12, mid.size()), mid);
  const long cpu = std::stol(screen[0].substr(head.size(), 12));
  const long sys = std::stol(screen[0].substr(head.size() + 12 + mid.size()));
  EXPECT_GE(cpu, 2) << screen[0];
  EXPECT_LE(cpu, static_cast<long>(std::floor(2.7 + (p1 - p0)))) << screen[0];
  EXPECT_GE(sys, 130) << screen[0];
  EXPECT_LE(sys, (130500L + (c1 - c0)) / 1000) << screen[0];
  EXPECT_TRUE(has_shape(screen[1], " \"TARSIL\" has finished !  ########  ")) << screen[1];
  auto log = log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(has_shape(log[0], stamp_shape));
  EXPECT_EQ(log[1], screen[0]);
  EXPECT_EQ(log[2], " \"TARSIL\" has finished !");
  EXPECT_EQ(dir_.read("Iterates"), screen[0] + "\n");
}

TEST_F(Messages, SilentNormalEndWritesOnlyTheLog) {
  options.silent = true;
  options.estimate = false;
  Outcome r = capture([] { tarsildone(); });
  EXPECT_TRUE(r.normal_end);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_lines().size(), 3u);
  EXPECT_FALSE(dir_.exists("Iterates"));
}

TEST(TimeStamp, BlanksOfMonthMinutesAndSecondsBecomeZeros) {
  EXPECT_EQ(time_stamp_text(2024, 3, 5, 9, 5, 7), "Date  5-03-2024  Time  9:05:07");
  EXPECT_EQ(time_stamp_text(2025, 11, 12, 10, 45, 0), "Date 12-11-2025  Time 10:45:00");
  EXPECT_EQ(time_stamp_text(2026, 1, 1, 0, 0, 9), "Date  1-01-2026  Time  0:00:09");
}

TEST_F(Messages, LogIsAppendedAndStampedOnlyWithPositiveUnit) {
  dir_.write("TARSIL.log", " earlier run\n");
  open_trzlog(-99);
  log_unit() << " no stamp\n";
  close_trzlog();
  open_trzlog(99);
  close_trzlog();
  auto log = log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], " earlier run");
  EXPECT_EQ(log[1], " no stamp");
  EXPECT_TRUE(has_shape(log[2], stamp_shape));
  EXPECT_INTERNAL_FAULT(capture([] { open_trzlog(6); }), "open_trzlog: unit 6 is not the log unit 99");
}

}  // namespace
}  // namespace tarsil::testing
