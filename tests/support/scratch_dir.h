// Shared pieces of in-process tests: capturing how a routine ends, and a
// fixture that runs each test in a fresh working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "base/whole_files.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "state/errorlines.h"
#include "state/options.h"

namespace tarsil::testing {

// How a routine ended: its standard output, and the stop text after a
// programmed stop or the mark of a normal end. stopped is set by every
// stop; internal_fault tells a bound, allocation or "cannot happen" fault
// (InternalFault) from a refusal.
struct Outcome {
  std::string out;
  std::string stop;
  bool stopped = false;
  bool internal_fault = false;
  bool normal_end = false;
};

// Runs body, capturing standard output and how it ended.
template <class F>
Outcome capture(F&& body) {
  Outcome r;
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (const ProgrammedStop& s) {
    r.stopped = true;
    r.internal_fault = dynamic_cast<const InternalFault*>(&s) != nullptr;
    r.stop = s.text();
  } catch (const NormalEnd&) {
    r.normal_end = true;
  }
  std::cout.flush();
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

// A refusal: the routine stopped, not through an InternalFault, and text
// stands in the stop text or in what it wrote before it stopped (stops
// through the message buffer write their message to standard output and
// end with a fixed stop text).
inline ::testing::AssertionResult is_refusal(bool stopped, bool internal_fault, const std::string& stop,
                                             const std::string& out, const std::string& text) {
  if (!stopped) return ::testing::AssertionFailure() << "no stop; output:\n" << out;
  if (internal_fault) return ::testing::AssertionFailure() << "internal fault, not a refusal: " << stop;
  if (stop.find(text) == std::string::npos && out.find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "refused without \"" << text << "\"; stop text: \"" << stop
                                         << "\"; output:\n" << out;
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult is_refusal(const Outcome& r, const std::string& text) {
  return is_refusal(r.stopped, r.internal_fault, r.stop, r.out, text);
}

// The same for an InternalFault that a test provokes on purpose.
inline ::testing::AssertionResult is_internal_fault(const Outcome& r, const std::string& text) {
  if (!r.internal_fault) return ::testing::AssertionFailure() << "no internal fault; stop text: \"" << r.stop << "\"";
  if (r.stop.find(text) == std::string::npos && r.out.find(text) == std::string::npos)
    return ::testing::AssertionFailure() << "internal fault without \"" << text << "\": " << r.stop;
  return ::testing::AssertionSuccess();
}

// The outcome of a body that is expected to throw: refusal or fault.
#define EXPECT_REFUSAL(outcome, text) EXPECT_TRUE(::tarsil::testing::is_refusal((outcome), (text)))
#define ASSERT_REFUSAL(outcome, text) ASSERT_TRUE(::tarsil::testing::is_refusal((outcome), (text)))
#define EXPECT_INTERNAL_FAULT(outcome, text) EXPECT_TRUE(::tarsil::testing::is_internal_fault((outcome), (text)))

// Changes into a folder for the lifetime of the object.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Each test runs in a fresh empty directory (so the log and any files a
// routine writes land there), with the message buffer and the options at
// their start values. Fixtures that reset more blocks call these first.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    base::discard_staged();
    close_trzlog();
    errorlines = ErrorlinesBlock{};
    options = OptionsBlock{};
  }
  void TearDown() override {
    close_trzlog();
    base::discard_staged();
    std::filesystem::current_path(old_);
  }

  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace tarsil::testing
