// The two ways a run ends early: an error stop and the normal end.
//
// No routine calls exit or abort. An error stop throws ProgrammedStop with
// the text that is to be shown; the normal end throws NormalEnd. Only the
// main frame (run_program) catches them and turns them into the exit status.
#pragma once

#include <exception>
#include <string>

namespace tarsil {

class ProgrammedStop : public std::exception {
 public:
  explicit ProgrammedStop(std::string text, int status = 1)
      : text_(std::move(text)), status_(status == 0 ? 1 : status) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // Always non-zero: only the normal end exits with status 0.
  int status() const noexcept { return status_; }

 private:
  std::string text_;
  int status_;
};

class NormalEnd : public std::exception {
 public:
  const char* what() const noexcept override { return "normal end"; }
};

}  // namespace tarsil
