// Placeholder until the interpreter lands: every use stops the run.
#include "base/format.h"

#include <ostream>

#include "base/stops.h"

namespace tarsil::base {

struct Format::Program {
  std::string text;
};

Format::Format(std::string_view text) : program_(std::make_unique<Program>(Program{std::string(text)})) {}
Format::~Format() = default;
Format::Format(const Format& o) : program_(std::make_unique<Program>(*o.program_)) {}
Format& Format::operator=(const Format& o) {
  program_ = std::make_unique<Program>(*o.program_);
  return *this;
}
Format::Format(Format&&) noexcept = default;
Format& Format::operator=(Format&&) noexcept = default;
const std::string& Format::text() const { return program_->text; }
std::string Format::write(std::span<const FmtArg>) const {
  throw ProgrammedStop("Fortran-style formatted output is not yet available");
}
void Format::write(std::ostream& os, std::span<const FmtArg> items) const { os << write(items); }
const Format& format_of(std::string_view text) {
  static thread_local Format f("");
  f = Format(text);
  return f;
}
std::string list_directed(std::span<const FmtArg>) {
  throw ProgrammedStop("list-directed output is not yet available");
}

}  // namespace tarsil::base
