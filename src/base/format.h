// Fixed layouts: an interpreter of Fortran FORMAT strings.
//
// A format is parsed once into a Format object and applied to a list of
// items; the result is the text of the records it writes, each record
// ending with '\n'. Invalid formats (also formats built at run time or given
// by the user) stop the run with a message, never crash.
//
//   static const base::Format f("(1x,a,t45,1h=,i10)");
//   out << f("No. of animals in pedigree", n);
//
// Items: integers, reals, texts, logicals, and spans of numbers. An integer
// under F, E, ES, EN or D is written as a double, an integer, logical or
// text under G as under I, L or A (as Fortran does), a real under I rounded
// to the nearest integer; any other pairing stops the run with a message.
//
// One rule differs from Fortran's: an exponent of three digits under E, D,
// ES, EN or G without an exponent width keeps its letter (0.1000E+101, not
// 0.1000+101), so that every reader of the files takes the number for what
// it is; it takes the field's leading blank, or its optional leading zero,
// or the field is filled with asterisks.
//
// Spans of numbers expand into one item per element:
//   out << base::Format("(10f8.3)")(std::span<const double>(v.begin(), v.end()));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsil::base {

// One value handed to a format.
class FmtArg {
 public:
  enum class Kind { integer, real, text, logical, reals, integers, integers64 };

  FmtArg(int v) : kind_(Kind::integer), i_(v) {}
  FmtArg(long v) : kind_(Kind::integer), i_(v) {}
  FmtArg(long long v) : kind_(Kind::integer), i_(v) {}
  FmtArg(unsigned v) : kind_(Kind::integer), i_(v) {}
  FmtArg(unsigned long v) : kind_(Kind::integer), i_(static_cast<long long>(v)) {}
  FmtArg(unsigned long long v) : kind_(Kind::integer), i_(static_cast<long long>(v)) {}
  FmtArg(double v) : kind_(Kind::real), d_(v) {}
  FmtArg(float v) : kind_(Kind::real), d_(v) {}
  FmtArg(bool v) : kind_(Kind::logical), b_(v) {}
  FmtArg(const char* v) : kind_(Kind::text), s_(v) {}
  FmtArg(std::string_view v) : kind_(Kind::text), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::text), s_(v) {}
  FmtArg(std::span<const double> v) : kind_(Kind::reals), rd_(v) {}
  FmtArg(std::span<double> v) : kind_(Kind::reals), rd_(v) {}
  FmtArg(std::span<const std::int32_t> v) : kind_(Kind::integers), ri_(v) {}
  FmtArg(std::span<std::int32_t> v) : kind_(Kind::integers), ri_(v) {}
  FmtArg(std::span<const std::int64_t> v) : kind_(Kind::integers64), rl_(v) {}

  Kind kind() const { return kind_; }
  long long integer() const { return i_; }
  double real() const { return d_; }
  std::string_view text() const { return s_; }
  bool logical() const { return b_; }
  std::span<const double> reals() const { return rd_; }
  std::span<const std::int32_t> integers() const { return ri_; }
  std::span<const std::int64_t> integers64() const { return rl_; }

 private:
  Kind kind_;
  long long i_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  std::span<const double> rd_;
  std::span<const std::int32_t> ri_;
  std::span<const std::int64_t> rl_;
};

class Format {
 public:
  // Parses text, e.g. "(i4,(t7, 6g13.5))". Stops the run with
  // "Invalid format ..." naming the format and the fault.
  explicit Format(std::string_view text);
  ~Format();
  Format(const Format&);
  Format& operator=(const Format&);
  Format(Format&&) noexcept;
  Format& operator=(Format&&) noexcept;

  const std::string& text() const;

  // The records written for the items, each ending with '\n'.
  std::string write(std::span<const FmtArg> items) const;
  std::string write(std::initializer_list<FmtArg> items) const {
    return write(std::span<const FmtArg>(items.begin(), items.size()));
  }
  void write(std::ostream& os, std::span<const FmtArg> items) const;

  template <class... A>
  std::string operator()(const A&... a) const {
    if constexpr (sizeof...(A) == 0) {
      return write(std::span<const FmtArg>());
    } else {
      const FmtArg args[] = {FmtArg(a)...};
      return write(std::span<const FmtArg>(args, sizeof...(A)));
    }
  }

 private:
  struct Program;
  std::unique_ptr<Program> program_;
};

// The parsed form of a format text, parsed on first use and kept.
const Format& format_of(std::string_view text);

// List-directed output of one record: a leading blank, the items separated
// by blanks, reals in the shortest form that reads back exactly, logicals as
// T or F; ends with '\n'.
std::string list_directed(std::span<const FmtArg> items);
template <class... A>
std::string list_line(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return list_directed(std::span<const FmtArg>());
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return list_directed(std::span<const FmtArg>(args, sizeof...(A)));
  }
}

}  // namespace tarsil::base
