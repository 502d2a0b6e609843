// The copy of the screen: standard output and standard error get the same
// bytes as without it, and the sink gets every piece of them in the order
// written, from any thread, except what a thread writes under ScreenOnly.
#include "base/screen_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarsil::testing {
namespace {

std::string copied;
int flushes = 0;
void to_copy(std::string_view text) { copied.append(text); }
void count_flush() { ++flushes; }

// Puts string buffers in the place of the terminal for the test's span.
class ScreenCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copied.clear();
    flushes = 0;
    out_before_ = std::cout.rdbuf(out_.rdbuf());
    err_before_ = std::cerr.rdbuf(err_.rdbuf());
    base::start_screen_copy(to_copy, count_flush);
  }
  void TearDown() override {
    base::stop_screen_copy();
    std::cout.rdbuf(out_before_);
    std::cerr.rdbuf(err_before_);
  }
  std::ostringstream out_, err_;

 private:
  std::streambuf* out_before_ = nullptr;
  std::streambuf* err_before_ = nullptr;
};

TEST_F(ScreenCopyTest, BothStreamsReachTheScreenAsBeforeAndTheCopyInOrder) {
  std::cout << " Total no. of IDs =" << 1309 << '\n';
  std::cout.put('x').write("yz\n", 3);
  std::cout << std::endl;
  {
    const base::ScreenOnly screen_only;
    std::cout << " the log has this line in full width\n";
  }
  std::cerr << "exit \"TARSIL\"\n";
  std::cout << " after\n";
  EXPECT_EQ(out_.str(), " Total no. of IDs =1309\nxyz\n\n the log has this line in full width\n after\n");
  EXPECT_EQ(err_.str(), "exit \"TARSIL\"\n");
  EXPECT_EQ(copied, " Total no. of IDs =1309\nxyz\n\nexit \"TARSIL\"\n after\n");
  // std::endl, and standard error after each write.
  EXPECT_GE(flushes, 2);
  base::stop_screen_copy();
  std::cout << " not copied\n";
  EXPECT_EQ(copied.find("not copied"), std::string::npos);
  EXPECT_EQ(std::cout.rdbuf(), out_.rdbuf());
}

// Threads writing at once: the copy is the screen, piece for piece; a thread
// under ScreenOnly leaves only its own lines out.
TEST_F(ScreenCopyTest, ThreadsWriteOneAtATime) {
  constexpr int lines = 2000;
  std::vector<std::thread> team;
  for (int t = 0; t < 4; ++t)
    team.emplace_back([t] {
      for (int i = 0; i < lines; ++i) std::cout << " thread " << t << " line " << i << '\n';
    });
  for (std::thread& t : team) t.join();
  EXPECT_EQ(copied, out_.str());
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 4 * lines);

  copied.clear();
  std::thread quiet([] {
    const base::ScreenOnly screen_only;
    for (int i = 0; i < lines; ++i) std::cout << "q\n";
  });
  std::thread loud([] {
    for (int i = 0; i < lines; ++i) std::cout << "l\n";
  });
  quiet.join();
  loud.join();
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += "l\n";
  EXPECT_EQ(copied, expected);
}

// A screen that takes so many bytes and then refuses every write, as a pipe
// whose reader has gone does.
class ClosingScreen final : public std::streambuf {
 public:
  explicit ClosingScreen(std::size_t room) : room_(room) {}
  std::string shown;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto put = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    shown.append(s, static_cast<std::size_t>(put));
    room_ -= static_cast<std::size_t>(put);
    if (put < n) errno = EPIPE;
    return put;
  }
  int sync() override { return room_ > 0 ? 0 : -1; }

 private:
  std::size_t room_;
};

std::vector<std::pair<int, int>> closings;
void note_closing(int stream, int error_number) {
  closings.emplace_back(stream, error_number);
  copied += "<closed>\n";
}

// The screen closes in the middle of a write: the stream stays good, the
// copy gets every byte, the note once, at a line end of that write, and the
// screen nothing more; a write without a line end waits for one.
TEST(ScreenCopyClosing, TheCopyGoesOnAndSaysWhereTheScreenClosed) {
  copied.clear();
  closings.clear();
  ClosingScreen screen(12);
  std::ostringstream err;
  std::streambuf* const out_before = std::cout.rdbuf(&screen);
  std::streambuf* const err_before = std::cerr.rdbuf(err.rdbuf());
  base::start_screen_copy(to_copy, count_flush, note_closing);
  std::cout << " first line\n second";
  std::cout << " line";
  std::cout << " ends\n third" << std::flush;
  const bool good = std::cout.good();
  std::cout << " line\n";
  const bool still_good = std::cout.good();
  base::stop_screen_copy();
  std::cout.rdbuf(out_before);
  std::cerr.rdbuf(err_before);
  EXPECT_TRUE(good);
  EXPECT_TRUE(still_good);
  EXPECT_EQ(screen.shown, " first line\n");
  EXPECT_EQ(copied, " first line\n<closed>\n second line ends\n third line\n");
  EXPECT_EQ(closings, (std::vector<std::pair<int, int>>{{1, EPIPE}}));
  // A write that fails with no line end of its own: the note comes with the
  // next one.
  copied.clear();
  closings.clear();
  ClosingScreen full(3);
  std::cout.rdbuf(&full);
  base::start_screen_copy(to_copy, count_flush, note_closing);
  std::cout << " a line" << std::flush << " ends\n";
  base::stop_screen_copy();
  std::cout.rdbuf(out_before);
  EXPECT_EQ(copied, " a line ends\n<closed>\n");
}

}  // namespace
}  // namespace tarsil::testing
