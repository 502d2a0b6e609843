#include "base/stops.h"

namespace tarsil {

namespace {

// Whether the exception being handled, if any, is a failed allocation.
bool handling_out_of_memory() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    std::rethrow_exception(current);
  } catch (const OutOfMemory&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

ProgrammedStop::ProgrammedStop(std::string text, int status)
    : text_(std::move(text)), status_(status == 0 ? refusal_status : status) {
  if (status_ != out_of_memory_status && handling_out_of_memory()) status_ = out_of_memory_status;
}

}  // namespace tarsil
