// The copy of the screen: standard output and standard error get the same
// bytes as without it, and the sink gets every piece of them in the order
// written, from any thread, except what a thread writes under ScreenOnly.
#include "base/screen_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace tarsil::testing
