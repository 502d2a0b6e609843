// The ways a run ends early: an error stop, an internal fault, a failed
// allocation and the normal end.
//
// No routine calls exit or abort. An error stop throws ProgrammedStop with
// the text that is to be shown; the normal end throws NormalEnd. Only the
// main frame (run_program) catches them and turns them into the exit status:
// 0 for a normal end, 4 (unconverged_status) for a normal end after an
// estimation that did not converge, 1 for an error stop (a refusal), 2 for
// a failed allocation, 3 for an internal fault or any other escaped
// exception.
//
// A ProgrammedStop is the program refusing what it was given (input, files,
// run options, a combination of features). An InternalFault is a stop for
// any other reason: an array index out of bounds, an unallocated or
// misshapen array, or a state that the program's own logic rules out. An
// OutOfMemory is the InternalFault of an allocation that failed or that the
// memory of the system cannot hold. Both are ProgrammedStops, so a run ends
// the same way (its text shown, a non-zero status), but tests can tell them
// apart: a refusal test that meets an InternalFault has found a fault, not
// a refusal.
//
// A stop raised while an OutOfMemory is being handled (the "alloc <name>"
// tags that callers raise in place of the allocator's stop) is itself a
// failed allocation: it takes the status of one.
#pragma once

#include <exception>
#include <string>

namespace tarsil {

// Exit statuses of the ends that are not a normal end.
inline constexpr int refusal_status = 1;
inline constexpr int out_of_memory_status = 2;
inline constexpr int internal_fault_status = 3;

class ProgrammedStop : public std::exception {
 public:
  explicit ProgrammedStop(std::string text, int status = refusal_status);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // Always non-zero: only the normal end exits with status 0.
  int status() const noexcept { return status_; }

 private:
  std::string text_;
  int status_;
};

class InternalFault : public ProgrammedStop {
 public:
  explicit InternalFault(std::string text, int status = internal_fault_status)
      : ProgrammedStop(std::move(text), status) {}
};

class OutOfMemory : public InternalFault {
 public:
  explicit OutOfMemory(std::string text) : InternalFault(std::move(text), out_of_memory_status) {}
};

// The stop for a state that cannot happen when the program is right (an
// array allocated twice, a table that disagrees with itself); raised while
// a failed allocation is handled, it is that failure. text says what is
// wrong.
[[noreturn]] inline void internal_fault(std::string text) { throw InternalFault(std::move(text)); }

// The exit status of a run whose estimation ended without meeting a
// convergence criterion: the run has written all its results (the best
// point found, from which a later run can continue), but it did not reach
// the maximum. Distinct from the error stop (1), a failed allocation (2)
// and an internal fault (3).
inline constexpr int unconverged_status = 4;

// The normal end: every output step of the run is done. Its status is 0,
// or unconverged_status when the estimation did not converge.
class NormalEnd : public std::exception {
 public:
  explicit NormalEnd(int status = 0) : status_(status) {}
  const char* what() const noexcept override { return "normal end"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace tarsil
