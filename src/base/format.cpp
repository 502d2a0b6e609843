// Fixed layouts: the interpreter of Fortran FORMAT texts, and list-directed
// output.
//
// A format text is parsed once into a flat list of instructions (groups are
// a begin/end pair that know each other's index); writing walks that list
// with the items, so a record costs little more than converting its numbers.
// Numbers are converted with std::to_chars, which rounds the exact binary
// value correctly (ties to even), digit for digit as the Fortran run-time
// does; the layout rules (widths, optional leading zero, exponent forms,
// asterisks) are applied on the digits.
//
// Items whose type does not match the descriptor:
//   - an integer under F, E, ES, EN or D is written as a double;
//   - an integer under G is written as under Iw (G0: I0), a logical under G
//     as under Lw (G0: L1), a text under G as under Aw (G0: A), as Fortran
//     itself does;
//   - a real under I is rounded to the nearest integer (halves away from
//     zero); asterisks if it is not finite or out of the integer range;
//   - any other pairing (a text under I, a number under A or L, ...) stops
//     the run with a message naming the format and the item.
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>

#include "base/stops.h"

namespace tarsil::base {

namespace format {

// Limits that keep every format, also one typed by a user, cheap to run.
constexpr long long max_count = 100000000;   // repeat counts
constexpr long long max_width = 10000;       // widths, digits, positions
constexpr int max_depth = 50;                // nesting of groups
constexpr double max_expansion = 1.0e7;      // size of a group without data

enum class Op : std::uint8_t {
  group_begin,   // rep; d = index of the matching end
  group_end,     // d = index of the matching begin
  data,          // edit, rep, w, d, e
  literal,       // w = offset in the literal pool, d = length
  skip,          // nX, TRn: w = n
  tab,           // Tn: w = n
  tab_left,      // TLn: w = n
  slash,         // rep
  colon,
  scale,         // kP: w = k
  sign_plus,     // SP
  sign_default,  // S, SS
};

enum class Edit : std::uint8_t { i, f, e, d, es, en, g, l, a };

struct Ins {
  Op op;
  Edit edit = Edit::i;
  bool has_w = false;
  bool has_d = false;
  std::int32_t rep = 1;
  std::int32_t w = 0;
  std::int32_t d = 0;
  std::int32_t e = 0;  // exponent digits (0: default)
};

const char* edit_name(Edit e) {
  switch (e) {
    case Edit::i: return "I";
    case Edit::f: return "F";
    case Edit::e: return "E";
    case Edit::d: return "D";
    case Edit::es: return "ES";
    case Edit::en: return "EN";
    case Edit::g: return "G";
    case Edit::l: return "L";
    case Edit::a: return "A";
  }
  return "?";
}

// The parsed form of a format text.
struct Compiled {
  std::string text;
  std::vector<Ins> code;
  std::string literals;
  std::size_t reversion = 0;        // where the format resumes when items remain
  bool reversion_has_data = false;  // a data descriptor at or after that point
};

// ---------------------------------------------------------------- parsing

class Parser {
 public:
  Parser(std::string_view text, Compiled& p) : t_(text), p_(p) {}

  void parse() {
    if (peek() != '(') fail("it must begin with '('");
    ++i_;
    const Summary s = parse_list(1, true);
    skip_blanks();
    if (i_ < t_.size()) fail("text after the closing parenthesis");
    if (!s.has_data && s.cost > max_expansion) fail("it writes too much without any data descriptor");
    bool data_after = false;
    for (std::size_t k = p_.reversion; k < p_.code.size(); ++k) data_after = data_after || p_.code[k].op == Op::data;
    p_.reversion_has_data = data_after;
  }

 private:
  struct Summary {
    double cost = 0;  // instructions and characters one pass writes, repeats included
    bool has_data = false;
  };

  [[noreturn]] void fail(const std::string& fault) const {
    throw ProgrammedStop("Invalid format " + std::string(t_) + ": " + fault);
  }
  std::string here() const { return " at character " + std::to_string(i_ + 1); }

  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // The next significant character in lower case, or 0 at the end.
  char peek() {
    skip_blanks();
    if (i_ >= t_.size()) return 0;
    const char c = t_[i_];
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An unsigned number (blanks between its digits are ignored); false if
  // none stands here.
  bool read_number(long long& v, long long limit, const char* what) {
    if (!is_digit(peek())) return false;
    v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (t_[i_] - '0');
      if (v > limit) fail(std::string(what) + " too large" + here());
      ++i_;
    }
    return true;
  }
  long long need_number(long long limit, const char* what, const std::string& missing) {
    long long v = 0;
    if (!read_number(v, limit, what)) fail(missing + here());
    return v;
  }

  void emit(Ins in) { p_.code.push_back(in); }

  Summary parse_list(int depth, bool top) {
    Summary s;
    bool after_comma = false;
    int items = 0;
    for (;;) {
      const char c = peek();
      if (c == 0) fail("missing closing parenthesis");
      if (c == ')') {
        if (after_comma) fail("comma before ')'" + here());
        if (items == 0 && !top) fail("empty group" + here());
        ++i_;
        return s;
      }
      if (c == ',') {
        if (items == 0 || after_comma) fail("misplaced comma" + here());
        ++i_;
        after_comma = true;
        continue;
      }
      const std::size_t start = p_.code.size();
      const Summary one = parse_item(depth);
      if (top && start < p_.code.size() && p_.code[start].op == Op::group_begin) p_.reversion = start;
      s.cost += one.cost;
      s.has_data = s.has_data || one.has_data;
      ++items;
      after_comma = false;
    }
  }

  Summary parse_item(int depth) {
    char c = peek();
    if (c == '+' || c == '-') {
      const bool minus = c == '-';
      ++i_;
      const long long k = need_number(max_width, "scale factor", "a sign must be followed by a scale factor");
      if (peek() != 'p') fail("a signed number must be a scale factor kP" + here());
      ++i_;
      emit({.op = Op::scale, .w = static_cast<std::int32_t>(minus ? -k : k)});
      return {1, false};
    }
    long long r = 0;
    const bool has_r = read_number(r, max_count, "repeat count");
    c = peek();
    const std::string at = here();
    auto no_repeat = [&](const char* what) {
      if (has_r) fail(std::string("a number may not stand before ") + what + at);
    };
    auto positive = [&](const char* what) {
      if (has_r && r == 0) fail(std::string("zero ") + what + at);
    };
    switch (c) {
      case '(': {
        positive("repeat count");
        if (depth >= max_depth) fail("groups nested too deeply" + at);
        ++i_;
        const std::size_t begin = p_.code.size();
        emit({.op = Op::group_begin, .rep = static_cast<std::int32_t>(has_r ? r : 1)});
        Summary s = parse_list(depth + 1, false);
        const std::size_t end = p_.code.size();
        emit({.op = Op::group_end, .d = static_cast<std::int32_t>(begin)});
        p_.code[begin].d = static_cast<std::int32_t>(end);
        s.cost = (has_r ? static_cast<double>(r) : 1.0) * s.cost + 1;
        if (!s.has_data && s.cost > max_expansion)
          fail("a repeated group without data descriptors writes too much" + at);
        return s;
      }
      case 'p': {
        if (!has_r) fail("P needs a scale factor" + at);
        if (r > max_width) fail("scale factor too large" + at);
        ++i_;
        emit({.op = Op::scale, .w = static_cast<std::int32_t>(r)});
        return {1, false};
      }
      case 'x': {
        positive("count before X");
        if (has_r && r > max_width) fail("X count too large" + at);
        ++i_;
        const long long n = has_r ? r : 1;
        emit({.op = Op::skip, .w = static_cast<std::int32_t>(n)});
        return {1.0 + static_cast<double>(n), false};
      }
      case 'h': {
        if (!has_r) fail("H needs a count of characters" + at);
        positive("count before H");
        ++i_;  // the characters follow at once, blanks included
        if (static_cast<long long>(t_.size() - i_) < r) fail("H text runs past the end of the format" + at);
        add_literal(t_.substr(i_, static_cast<std::size_t>(r)));
        i_ += static_cast<std::size_t>(r);
        return {1.0 + static_cast<double>(r), false};
      }
      case '/': {
        positive("repeat count");
        ++i_;
        emit({.op = Op::slash, .rep = static_cast<std::int32_t>(has_r ? r : 1)});
        return {1.0 + static_cast<double>(has_r ? r : 1), false};
      }
      case ':':
        no_repeat("':'");
        ++i_;
        emit({.op = Op::colon});
        return {1, false};
      case '\'':
      case '"': {
        no_repeat("a quoted text");
        const char q = t_[i_++];
        std::string lit;
        for (;;) {
          if (i_ >= t_.size()) fail("quoted text not closed" + at);
          if (t_[i_] == q) {
            if (i_ + 1 < t_.size() && t_[i_ + 1] == q) {
              lit.push_back(q);
              i_ += 2;
              continue;
            }
            ++i_;
            break;
          }
          lit.push_back(t_[i_++]);
        }
        add_literal(lit);
        return {1.0 + static_cast<double>(lit.size()), false};
      }
      case 't': {
        no_repeat("T");
        ++i_;
        const char c2 = peek();
        if (c2 == 'l' || c2 == 'r') {
          ++i_;
          const long long n = need_number(max_width, "tab count", c2 == 'l' ? "TL needs a count" : "TR needs a count");
          if (n == 0) fail("zero tab count" + at);
          emit({.op = c2 == 'l' ? Op::tab_left : Op::skip, .w = static_cast<std::int32_t>(n)});
          return {1.0 + static_cast<double>(n), false};
        }
        const long long n = need_number(max_width, "tab position", "T needs a position");
        if (n == 0) fail("tab position 0 (the first position is 1)" + at);
        emit({.op = Op::tab, .w = static_cast<std::int32_t>(n)});
        return {1.0 + static_cast<double>(n), false};
      }
      case 's': {
        no_repeat("S, SP or SS");
        ++i_;
        const char c2 = peek();
        if (c2 == 'p') {
          ++i_;
          emit({.op = Op::sign_plus});
        } else {
          if (c2 == 's') ++i_;
          emit({.op = Op::sign_default});
        }
        return {1, false};
      }
      case 'b': {
        no_repeat("BN or BZ");
        ++i_;
        const char c2 = peek();
        if (c2 != 'n' && c2 != 'z') fail("unknown descriptor 'B'" + at);
        ++i_;  // blank handling concerns input only
        return {1, false};
      }
      case 'i':
      case 'f':
      case 'e':
      case 'd':
      case 'g':
      case 'l':
      case 'a':
        positive("repeat count");
        parse_data(c, has_r ? r : 1, at);
        return {1, true};
      case 0:
        fail("missing closing parenthesis");
      case ')':
      case ',':
        fail("a number without a descriptor" + at);
      default:
        fail(std::string("unknown descriptor '") + t_[i_] + "'" + at);
    }
  }

  void add_literal(std::string_view lit) {
    if (lit.empty()) return;
    Ins in{.op = Op::literal};
    in.w = static_cast<std::int32_t>(p_.literals.size());
    in.d = static_cast<std::int32_t>(lit.size());
    p_.literals.append(lit);
    emit(in);
  }

  void parse_data(char c, long long rep, const std::string& at) {
    ++i_;
    Ins in{.op = Op::data, .rep = static_cast<std::int32_t>(rep)};
    switch (c) {
      case 'i': in.edit = Edit::i; break;
      case 'f': in.edit = Edit::f; break;
      case 'd': in.edit = Edit::d; break;
      case 'g': in.edit = Edit::g; break;
      case 'l': in.edit = Edit::l; break;
      case 'a': in.edit = Edit::a; break;
      default: {
        const char c2 = peek();
        if (c2 == 's') {
          in.edit = Edit::es;
          ++i_;
        } else if (c2 == 'n') {
          in.edit = Edit::en;
          ++i_;
        } else {
          in.edit = Edit::e;
        }
      }
    }
    const std::string name = edit_name(in.edit);
    long long w = 0;
    in.has_w = read_number(w, max_width, "width");
    in.w = static_cast<std::int32_t>(w);
    auto read_d = [&](bool required) {
      if (peek() != '.') {
        if (required) fail(name + " needs w.d" + at);
        return;
      }
      ++i_;
      in.d = static_cast<std::int32_t>(need_number(max_width, "digit count", name + " needs digits after '.'"));
      in.has_d = true;
    };
    auto read_e = [&]() {
      if (peek() != 'e') return;
      ++i_;
      const long long e = need_number(max_width, "exponent width", name + "w.dE needs an exponent width");
      if (e == 0) fail("zero exponent width" + at);
      in.e = static_cast<std::int32_t>(e);
    };
    switch (in.edit) {
      case Edit::i:
        if (!in.has_w) fail("I needs a width" + at);
        read_d(false);
        if (in.w > 0 && in.d > in.w) fail("I minimum digits exceed the width" + at);
        break;
      case Edit::f:
        if (!in.has_w) fail("F needs a width" + at);
        read_d(true);
        break;
      case Edit::e:
      case Edit::d:
      case Edit::es:
      case Edit::en:
        if (!in.has_w) fail(name + " needs a width" + at);
        if (in.w == 0) fail(name + " needs a positive width" + at);
        read_d(true);
        read_e();
        break;
      case Edit::g:
        if (!in.has_w) fail("G needs a width" + at);
        read_d(false);
        if (in.has_d) read_e();
        break;
      case Edit::l:
        if (!in.has_w) fail("L needs a width" + at);
        if (in.w == 0) fail("L needs a positive width" + at);
        break;
      case Edit::a:
        if (in.has_w && in.w == 0) fail("A needs a positive width" + at);
        break;
    }
    emit(in);
  }

  std::string_view t_;
  Compiled& p_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------- writing

// A buffer for converted digits: on the stack unless a field is very wide.
class Scratch {
 public:
  char* get(std::size_t n) {
    if (n <= sizeof(small_)) return small_;
    if (big_.size() < n) big_.resize(n);
    return big_.data();
  }

 private:
  char small_[400];
  std::string big_;
};

// The record being written at the end of out: a current position that
// X and T move freely; characters written past the end pad with blanks,
// characters written before it replace what stands there.
class Record {
 public:
  explicit Record(std::string& out) : out_(out), start_(out.size()) {}

  // Room for n characters at the position, which then moves past them.
  char* field(std::size_t n) {
    const std::size_t len = out_.size() - start_;
    if (pos_ > len) out_.append(pos_ - len, ' ');
    const std::size_t end = pos_ + n;
    if (start_ + end > out_.size()) out_.resize(start_ + end);
    char* p = out_.data() + start_ + pos_;
    pos_ = end;
    return p;
  }
  void put(const char* s, std::size_t n) {
    if (n > 0) std::memcpy(field(n), s, n);
  }
  // Text right-aligned in a field of w characters; asterisks if longer.
  void right(const char* s, std::size_t n, std::size_t w) {
    char* p = field(w);
    if (n > w) {
      std::memset(p, '*', w);
    } else {
      std::memset(p, ' ', w - n);
      std::memcpy(p + (w - n), s, n);
    }
  }
  void stars(std::size_t w) { std::memset(field(w), '*', w); }
  void end() {
    out_.push_back('\n');
    start_ = out_.size();
    pos_ = 0;
  }
  void skip(std::size_t n) { pos_ += n; }
  void tab(std::size_t column) { pos_ = column - 1; }
  void tab_left(std::size_t n) { pos_ = n > pos_ ? 0 : pos_ - n; }

 private:
  std::string& out_;
  std::size_t start_;
  std::size_t pos_ = 0;
};

// One item as the editing sees it.
struct Item {
  FmtArg::Kind kind = FmtArg::Kind::integer;  // integer, real, text or logical
  long long i = 0;
  double d = 0;
  std::string_view s;
  bool b = false;
};

const char* kind_name(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::integer: return "an integer";
    case FmtArg::Kind::real: return "a real";
    case FmtArg::Kind::text: return "a text";
    case FmtArg::Kind::logical: return "a logical";
    default: return "a list";
  }
}

// Walks the items, one element of a span at a time.
class Cursor {
 public:
  explicit Cursor(std::span<const FmtArg> args) : args_(args) { settle(); }
  bool more() const { return a_ < args_.size(); }
  std::size_t ordinal() const { return count_; }
  Item next() {
    const FmtArg& arg = args_[a_];
    Item it;
    it.kind = FmtArg::Kind::integer;
    switch (arg.kind()) {
      case FmtArg::Kind::integer: it.i = arg.integer(); break;
      case FmtArg::Kind::real: it.kind = FmtArg::Kind::real; it.d = arg.real(); break;
      case FmtArg::Kind::text: it.kind = FmtArg::Kind::text; it.s = arg.text(); break;
      case FmtArg::Kind::logical: it.kind = FmtArg::Kind::logical; it.b = arg.logical(); break;
      case FmtArg::Kind::reals: it.kind = FmtArg::Kind::real; it.d = arg.reals()[e_]; break;
      case FmtArg::Kind::integers: it.i = arg.integers()[e_]; break;
      case FmtArg::Kind::integers64: it.i = arg.integers64()[e_]; break;
    }
    ++e_;
    ++count_;
    settle();
    return it;
  }

 private:
  static std::size_t length(const FmtArg& a) {
    switch (a.kind()) {
      case FmtArg::Kind::reals: return a.reals().size();
      case FmtArg::Kind::integers: return a.integers().size();
      case FmtArg::Kind::integers64: return a.integers64().size();
      default: return 1;
    }
  }
  void settle() {
    while (a_ < args_.size() && e_ >= length(args_[a_])) {
      ++a_;
      e_ = 0;
    }
  }
  std::span<const FmtArg> args_;
  std::size_t a_ = 0;
  std::size_t e_ = 0;
  std::size_t count_ = 0;
};

// ----- digits

// nsig (>= 1) significant digits of ax > 0, correctly rounded, into dig;
// returns X with ax ~ 0.d1d2... * 10**X.
int sci_digits(double ax, int nsig, char* dig) {
  char local[160];
  std::string big;
  char* b = local;
  if (static_cast<std::size_t>(nsig) + 16 > sizeof(local)) {
    big.resize(static_cast<std::size_t>(nsig) + 16);
    b = big.data();
  }
  const auto r = std::to_chars(b, b + nsig + 16, ax, std::chars_format::scientific, nsig - 1);
  const char* p = b;
  dig[0] = *p++;
  if (*p == '.') ++p;
  std::memcpy(dig + 1, p, static_cast<std::size_t>(nsig - 1));
  p += nsig - 1;
  // p points at 'e'
  ++p;
  const bool neg = *p == '-';
  ++p;
  int ex = 0;
  while (p < r.ptr) ex = ex * 10 + (*p++ - '0');
  return (neg ? -ex : ex) + 1;
}

// The exact decimal digits of ax > 0: digits d1 d2 ... with ax =
// 0.d1d2... * 10**X (every double has at most 767 significant digits).
struct Exact {
  std::string digits;
  int x = 0;
};
Exact exact_digits(double ax) {
  Exact e;
  e.digits.resize(800);
  e.x = sci_digits(ax, 800, e.digits.data());
  return e;
}

// The digits of round(ax / 10**m) for m > 0, half to even on the exact value.
std::string round_to_power(double ax, int m) {
  if (ax == 0) return "0";
  const Exact e = exact_digits(ax);
  const long long keep = static_cast<long long>(e.x) - m;  // integer digits of the quotient
  auto rest_nonzero = [&](std::size_t from) {
    return e.digits.find_first_not_of('0', from) != std::string::npos;
  };
  if (keep < 0) return "0";
  std::string n = keep == 0 ? std::string("0") : e.digits.substr(0, static_cast<std::size_t>(keep));
  const std::size_t cut = static_cast<std::size_t>(keep);
  const char next = e.digits[cut];
  const bool last_odd = keep > 0 && ((n.back() - '0') % 2 == 1);
  const bool up = next > '5' || (next == '5' && (rest_nonzero(cut + 1) || last_odd));
  if (up) {
    int k = static_cast<int>(n.size()) - 1;
    while (k >= 0 && n[static_cast<std::size_t>(k)] == '9') n[static_cast<std::size_t>(k--)] = '0';
    if (k < 0) {
      n.insert(n.begin(), '1');
    } else {
      ++n[static_cast<std::size_t>(k)];
    }
  }
  const std::size_t nz = n.find_first_not_of('0');
  return nz == std::string::npos ? std::string("0") : n.substr(nz);
}

// "III.FFF" (d digits after the point) for ax * 10**k rounded to d decimals;
// returns its length.
std::size_t scaled_fixed(double ax, int d, int k, char* out) {
  std::string digits;  // all digits of the result, the last d after the point
  const int frac = d + k;
  if (frac >= 0) {
    Scratch s;
    char* b = s.get(static_cast<std::size_t>(frac) + 340);
    const auto r = std::to_chars(b, b + frac + 340, ax, std::chars_format::fixed, frac);
    for (const char* p = b; p < r.ptr; ++p)
      if (*p != '.') digits.push_back(*p);
  } else {
    digits = round_to_power(ax, -frac);
  }
  if (digits.size() < static_cast<std::size_t>(d) + 1)
    digits.insert(0, static_cast<std::size_t>(d) + 1 - digits.size(), '0');
  const std::size_t ip = digits.size() - static_cast<std::size_t>(d);
  std::size_t lead = 0;
  while (lead + 1 < ip && digits[lead] == '0') ++lead;
  std::size_t n = 0;
  for (std::size_t j = lead; j < ip; ++j) out[n++] = digits[j];
  out[n++] = '.';
  for (std::size_t j = ip; j < digits.size(); ++j) out[n++] = digits[j];
  return n;
}

// ----- editing

struct Modes {
  int scale = 0;
  bool plus = false;
};

void edit_nonfinite(Record& rec, double x, int w, bool plus) {
  if (std::isnan(x)) {
    if (w == 0) {
      rec.put("NaN", 3);
    } else if (w < 3) {
      rec.stars(static_cast<std::size_t>(w));
    } else {
      rec.right("NaN", 3, static_cast<std::size_t>(w));
    }
    return;
  }
  const char sign = std::signbit(x) ? '-' : plus ? '+' : 0;
  char buf[12];
  std::size_t n = 0;
  if (sign) buf[n++] = sign;
  const std::size_t sn = n;
  // A zero width writes the short form, as a field too narrow for the long.
  if (w >= static_cast<int>(8 + sn)) {
    std::memcpy(buf + n, "Infinity", 8);
    n += 8;
  } else {
    std::memcpy(buf + n, "Inf", 3);
    n += 3;
  }
  if (w == 0) {
    rec.put(buf, n);
  } else {
    rec.right(buf, n, static_cast<std::size_t>(w));
  }
}

// Writes [sign]body into a field of w characters (w == 0: as long as
// needed). A leading "0." may lose its zero to fit (drop_zero_ok).
void emit_number(Record& rec, char sign, const char* body, std::size_t n, int w, bool drop_zero_ok) {
  const std::size_t sn = sign ? 1 : 0;
  const bool lead0 = drop_zero_ok && n >= 2 && body[0] == '0' && body[1] == '.';
  if (w == 0) {
    char* p = rec.field(sn + n);
    if (sign) *p++ = sign;
    std::memcpy(p, body, n);
    return;
  }
  const std::size_t wz = static_cast<std::size_t>(w);
  if (sn + n > wz) {
    if (lead0 && sn + n - 1 <= wz) {
      ++body;
      --n;
    } else {
      rec.stars(wz);
      return;
    }
  }
  char* p = rec.field(wz);
  const std::size_t pad = wz - sn - n;
  std::memset(p, ' ', pad);
  p += pad;
  if (sign) *p++ = sign;
  std::memcpy(p, body, n);
}

void edit_f(Record& rec, double x, int w, int d, const Modes& m, Scratch& s) {
  if (!std::isfinite(x)) return edit_nonfinite(rec, x, w, m.plus);
  const char sign = std::signbit(x) ? '-' : m.plus ? '+' : 0;
  const double ax = std::fabs(x);
  const std::size_t room = static_cast<std::size_t>(d) + 340 + static_cast<std::size_t>(std::max(m.scale, 0));
  char* b = s.get(room);
  std::size_t n;
  if (m.scale == 0) {
    const auto r = std::to_chars(b, b + room, ax, std::chars_format::fixed, d);
    n = static_cast<std::size_t>(r.ptr - b);
    if (d == 0) b[n++] = '.';
  } else {
    n = scaled_fixed(ax, d, m.scale, b);
  }
  // F0.d writes the shortest form, without the optional zero before the point.
  const bool lead0 = d > 0 && n >= 2 && b[0] == '0' && b[1] == '.';
  if (w == 0 && lead0) {
    emit_number(rec, sign, b + 1, n - 1, 0, false);
  } else {
    emit_number(rec, sign, b, n, w, d > 0);
  }
}

// The exponent part; returns its length, or 0 if it does not fit.
// e > 0: letter, sign and e digits; e == 0: letter, sign and two digits, or
// letter, sign and three digits (the letter is kept, so that every reader
// takes the number for what it is: the field then needs one more
// character, from its leading blank or its optional leading zero, or is
// filled with asterisks); e < 0: letter, sign and as many digits as needed.
std::size_t exponent_text(int ex, int e, char letter, char* out) {
  const unsigned a = static_cast<unsigned>(ex < 0 ? -ex : ex);
  char digs[12];
  const auto r = std::to_chars(digs, digs + sizeof(digs), a);
  const std::size_t nd = static_cast<std::size_t>(r.ptr - digs);
  const char sign = ex < 0 ? '-' : '+';
  std::size_t n = 0;
  if (e > 0) {
    if (nd > static_cast<std::size_t>(e)) return 0;
    out[n++] = letter;
    out[n++] = sign;
    for (std::size_t k = nd; k < static_cast<std::size_t>(e); ++k) out[n++] = '0';
  } else if (e == 0) {
    if (nd <= 2) {
      out[n++] = letter;
      out[n++] = sign;
      if (nd < 2) out[n++] = '0';
    } else if (nd == 3) {
      out[n++] = letter;
      out[n++] = sign;
    } else {
      return 0;
    }
  } else {
    out[n++] = letter;
    out[n++] = sign;
  }
  std::memcpy(out + n, digs, nd);
  return n + nd;
}

// E, D, ES and EN editing.
void edit_e(Record& rec, double x, Edit kind, int w, int d, int e, const Modes& m, Scratch& s) {
  if (!std::isfinite(x)) return edit_nonfinite(rec, x, w, m.plus);
  const char sign = std::signbit(x) ? '-' : m.plus ? '+' : 0;
  const double ax = std::fabs(x);
  const std::size_t room = static_cast<std::size_t>(d) + 32;
  char* body = s.get(2 * room);
  char* dig = body + room;
  std::size_t n = 0;
  int ex = 0;
  bool drop_zero_ok = false;
  if (kind == Edit::e || kind == Edit::d) {
    const int k = m.scale;
    if (!(k > -d && k < d + 2)) return rec.stars(static_cast<std::size_t>(w));
    const int nsig = k > 0 ? d + 1 : d + k;
    if (ax == 0) {
      std::memset(dig, '0', static_cast<std::size_t>(nsig));
    } else {
      ex = sci_digits(ax, nsig, dig) - k;
    }
    if (k <= 0) {
      body[n++] = '0';
      body[n++] = '.';
      for (int j = 0; j < -k; ++j) body[n++] = '0';
      std::memcpy(body + n, dig, static_cast<std::size_t>(nsig));
      n += static_cast<std::size_t>(nsig);
      drop_zero_ok = true;
    } else {
      std::memcpy(body + n, dig, static_cast<std::size_t>(k));
      n += static_cast<std::size_t>(k);
      body[n++] = '.';
      std::memcpy(body + n, dig + k, static_cast<std::size_t>(nsig - k));
      n += static_cast<std::size_t>(nsig - k);
    }
  } else {
    int ints = 1;  // digits before the point
    int nsig = d + 1;
    if (ax == 0) {
      std::memset(dig, '0', static_cast<std::size_t>(nsig));
    } else if (kind == Edit::es) {
      ex = sci_digits(ax, nsig, dig) - 1;
    } else {
      // Engineering: the exponent a multiple of 3 and one to three digits
      // before the point. The decade of the value fixes the exponent and so
      // the place of the last digit; a carry in the rounding may fill a
      // fourth digit before the point, which moves to the next exponent.
      int sx = sci_digits(ax, 17, dig) - 1;
      for (;;) {
        const int e3 = (sx >= 0 ? sx / 3 : -((-sx + 2) / 3)) * 3;
        ints = sx - e3 + 1;
        nsig = ints + d;
        const int x2 = sci_digits(ax, nsig, dig) - 1;
        if (x2 < sx) {  // the decade was guessed one too high
          sx = x2;
          continue;
        }
        ex = e3;
        if (x2 > sx) {  // rounded up to 10**(sx+1): digits 1000...
          if (ints < 3) {
            ++ints;
          } else {
            ints = 1;
            ex = e3 + 3;
          }
          nsig = ints + d;
          dig[0] = '1';
          std::memset(dig + 1, '0', static_cast<std::size_t>(nsig - 1));
        }
        break;
      }
    }
    std::memcpy(body + n, dig, static_cast<std::size_t>(ints));
    n += static_cast<std::size_t>(ints);
    body[n++] = '.';
    std::memcpy(body + n, dig + ints, static_cast<std::size_t>(nsig - ints));
    n += static_cast<std::size_t>(nsig - ints);
  }
  const std::size_t en = exponent_text(ex, e, kind == Edit::d ? 'D' : 'E', body + n);
  if (en == 0) return rec.stars(static_cast<std::size_t>(w));
  emit_number(rec, sign, body, n + en, w, drop_zero_ok);
}

// Fixed form of a G editing from d significant digits with exponent X
// (0 <= X <= d); zero has d - 1 decimals.
std::size_t g_fixed(const char* dig, int d, int big_x, bool zero, char* out) {
  std::size_t n = 0;
  if (zero) {
    out[n++] = '0';
    out[n++] = '.';
    for (int j = 0; j < d - 1; ++j) out[n++] = '0';
  } else if (big_x == 0) {
    out[n++] = '0';
    out[n++] = '.';
    std::memcpy(out + n, dig, static_cast<std::size_t>(d));
    n += static_cast<std::size_t>(d);
  } else {
    std::memcpy(out, dig, static_cast<std::size_t>(big_x));
    n = static_cast<std::size_t>(big_x);
    out[n++] = '.';
    std::memcpy(out + n, dig + big_x, static_cast<std::size_t>(d - big_x));
    n += static_cast<std::size_t>(d - big_x);
  }
  return n;
}

// G editing of a real, w > 0 and d given.
void edit_g(Record& rec, double x, int w, int d, int e, const Modes& m, Scratch& s) {
  if (!std::isfinite(x)) return edit_nonfinite(rec, x, w, m.plus);
  if (d == 0) return edit_e(rec, x, Edit::e, w, d, e, m, s);
  const char sign = std::signbit(x) ? '-' : m.plus ? '+' : 0;
  const double ax = std::fabs(x);
  const std::size_t room = static_cast<std::size_t>(d) + 8;
  char* body = s.get(2 * room);
  char* dig = body + room;
  int big_x = 0;
  if (ax != 0) {
    big_x = sci_digits(ax, d, dig);
    if (big_x < 0 || big_x > d) return edit_e(rec, x, Edit::e, w, d, e, m, s);
  }
  const std::size_t n = g_fixed(dig, d, big_x, ax == 0, body);
  const int blanks = e > 0 ? e + 2 : 4;
  const int wf = w - blanks;
  const std::size_t sn = sign ? 1 : 0;
  const bool lead0 = body[0] == '0';
  if (wf <= 0 || (sn + n > static_cast<std::size_t>(wf) && !(lead0 && sn + n - 1 <= static_cast<std::size_t>(wf)))) {
    return rec.stars(static_cast<std::size_t>(w));
  }
  emit_number(rec, sign, body, n, wf, true);
  std::memset(rec.field(static_cast<std::size_t>(blanks)), ' ', static_cast<std::size_t>(blanks));
}

// G0 and G0.d editing of a real: the shortest field.
void edit_g0(Record& rec, double x, int d, const Modes& m, Scratch& s) {
  if (!std::isfinite(x)) return edit_nonfinite(rec, x, 0, m.plus);
  const char sign = std::signbit(x) ? '-' : m.plus ? '+' : 0;
  const double ax = std::fabs(x);
  const std::size_t room = static_cast<std::size_t>(d) + 16;
  char* body = s.get(2 * room);
  char* dig = body + room;
  int big_x = 0;
  std::size_t n;
  if (ax != 0) big_x = sci_digits(ax, d, dig);
  if (ax == 0 || (big_x >= 0 && big_x <= d)) {
    n = g_fixed(dig, d, big_x, ax == 0, body);
  } else {
    n = 0;
    body[n++] = '0';
    body[n++] = '.';
    std::memcpy(body + n, dig, static_cast<std::size_t>(d));
    n += static_cast<std::size_t>(d);
    n += exponent_text(big_x, -1, 'E', body + n);
  }
  emit_number(rec, sign, body, n, 0, false);
}

void edit_i(Record& rec, long long v, int w, bool has_m, int mdig, const Modes& m) {
  const bool neg = v < 0;
  const unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char buf[48];
  char digs[24];
  const auto r = std::to_chars(digs, digs + sizeof(digs), mag);
  std::size_t nd = static_cast<std::size_t>(r.ptr - digs);
  if (has_m && mdig == 0 && v == 0) nd = 0;
  std::size_t n = 0;
  if (neg) {
    buf[n++] = '-';
  } else if (m.plus) {
    buf[n++] = '+';
  }
  const std::size_t zeros = has_m && static_cast<std::size_t>(mdig) > nd ? static_cast<std::size_t>(mdig) - nd : 0;
  if (n + zeros + nd > sizeof(buf)) {  // Iw.m with a large m
    if (w == 0 || n + zeros + nd > static_cast<std::size_t>(w)) {
      return rec.stars(static_cast<std::size_t>(w == 0 ? 1 : w));
    }
    char* p = rec.field(static_cast<std::size_t>(w));
    const std::size_t pad = static_cast<std::size_t>(w) - (n + zeros + nd);
    std::memset(p, ' ', pad);
    std::memcpy(p + pad, buf, n);
    std::memset(p + pad + n, '0', zeros);
    std::memcpy(p + pad + n + zeros, digs, nd);
    return;
  }
  std::memset(buf + n, '0', zeros);
  n += zeros;
  std::memcpy(buf + n, digs, nd);
  n += nd;
  if (w == 0) {
    rec.put(buf, n);
  } else {
    rec.right(buf, n, static_cast<std::size_t>(w));
  }
}

void edit_l(Record& rec, bool b, int w) {
  char* p = rec.field(static_cast<std::size_t>(w));
  std::memset(p, ' ', static_cast<std::size_t>(w - 1));
  p[w - 1] = b ? 'T' : 'F';
}

void edit_a(Record& rec, std::string_view text, bool has_w, int w) {
  if (!has_w) return rec.put(text.data(), text.size());
  const std::size_t wz = static_cast<std::size_t>(w);
  if (text.size() >= wz) return rec.put(text.data(), wz);
  char* p = rec.field(wz);
  std::memset(p, ' ', wz - text.size());
  std::memcpy(p + (wz - text.size()), text.data(), text.size());
}

[[noreturn]] void mismatch(const Compiled& p, const Ins& in, const Item& it, std::size_t ordinal) {
  throw ProgrammedStop("Format " + p.text + ": item " + std::to_string(ordinal) + " is " + kind_name(it.kind) +
                       " and cannot be written with " + edit_name(in.edit));
}

void edit(Record& rec, const Compiled& p, const Ins& in, const Item& it, std::size_t ordinal,
          const Modes& m, Scratch& s) {
  using K = FmtArg::Kind;
  switch (in.edit) {
    case Edit::i:
      if (it.kind == K::integer) return edit_i(rec, it.i, in.w, in.has_d, in.d, m);
      if (it.kind == K::real) {
        const double r = std::round(it.d);
        if (!std::isfinite(r) || std::fabs(r) >= 9.2233720368547758e18) {
          return rec.stars(static_cast<std::size_t>(in.w == 0 ? 1 : in.w));
        }
        return edit_i(rec, static_cast<long long>(r), in.w, in.has_d, in.d, m);
      }
      break;
    case Edit::f:
    case Edit::e:
    case Edit::d:
    case Edit::es:
    case Edit::en: {
      double x;
      if (it.kind == K::real) {
        x = it.d;
      } else if (it.kind == K::integer) {
        x = static_cast<double>(it.i);
      } else {
        break;
      }
      if (in.edit == Edit::f) return edit_f(rec, x, in.w, in.d, m, s);
      return edit_e(rec, x, in.edit, in.w, in.d, in.e, m, s);
    }
    case Edit::g:
      switch (it.kind) {
        case K::integer: return edit_i(rec, it.i, in.w, false, 0, m);
        case K::logical: return edit_l(rec, it.b, in.w == 0 ? 1 : in.w);
        case K::text: return edit_a(rec, it.s, in.w > 0, in.w);
        case K::real:
          if (in.w == 0) return edit_g0(rec, it.d, in.has_d ? std::max(in.d, 1) : 17, m, s);
          if (!in.has_d) {
            throw ProgrammedStop("Invalid format " + p.text + ": G needs w.d for a real item (item " +
                                 std::to_string(ordinal) + ")");
          }
          return edit_g(rec, it.d, in.w, in.d, in.e, m, s);
        default: break;
      }
      break;
    case Edit::l:
      if (it.kind == K::logical) return edit_l(rec, it.b, in.w);
      break;
    case Edit::a:
      if (it.kind == K::text) return edit_a(rec, it.s, in.has_w, in.w);
      break;
  }
  mismatch(p, in, it, ordinal);
}

void run(const Compiled& p, std::span<const FmtArg> items, std::string& out) {
  Cursor cur(items);
  Record rec(out);
  Modes modes;
  Scratch scratch;
  struct Frame {
    std::size_t begin;
    std::int32_t left;
  };
  Frame stack[max_depth + 1];
  int sp = 0;
  const std::size_t n = p.code.size();
  std::size_t pc = 0;
  for (;;) {
    if (pc == n) {
      if (!cur.more()) break;
      if (!p.reversion_has_data) {
        throw ProgrammedStop("Format " + p.text + " has no data descriptor for item " +
                             std::to_string(cur.ordinal() + 1));
      }
      rec.end();
      pc = p.reversion;
      continue;
    }
    const Ins& in = p.code[pc];
    switch (in.op) {
      case Op::group_begin:
        stack[sp++] = {pc, in.rep};
        ++pc;
        break;
      case Op::group_end:
        if (--stack[sp - 1].left > 0) {
          pc = stack[sp - 1].begin + 1;
        } else {
          --sp;
          ++pc;
        }
        break;
      case Op::data:
        for (std::int32_t r = 0; r < in.rep; ++r) {
          if (!cur.more()) {
            rec.end();
            return;
          }
          const Item it = cur.next();
          edit(rec, p, in, it, cur.ordinal(), modes, scratch);
        }
        ++pc;
        break;
      case Op::literal:
        rec.put(p.literals.data() + in.w, static_cast<std::size_t>(in.d));
        ++pc;
        break;
      case Op::skip:
        rec.skip(static_cast<std::size_t>(in.w));
        ++pc;
        break;
      case Op::tab:
        rec.tab(static_cast<std::size_t>(in.w));
        ++pc;
        break;
      case Op::tab_left:
        rec.tab_left(static_cast<std::size_t>(in.w));
        ++pc;
        break;
      case Op::slash:
        for (std::int32_t r = 0; r < in.rep; ++r) rec.end();
        ++pc;
        break;
      case Op::colon:
        if (!cur.more()) {
          rec.end();
          return;
        }
        ++pc;
        break;
      case Op::scale:
        modes.scale = in.w;
        ++pc;
        break;
      case Op::sign_plus:
        modes.plus = true;
        ++pc;
        break;
      case Op::sign_default:
        modes.plus = false;
        ++pc;
        break;
    }
  }
  rec.end();
}

}  // namespace format

struct Format::Program : format::Compiled {};

Format::Format(std::string_view text) : program_(std::make_unique<Program>()) {
  program_->text = std::string(text);
  format::Parser(program_->text, *program_).parse();
}
Format::~Format() = default;
Format::Format(const Format& o) : program_(std::make_unique<Program>(*o.program_)) {}
Format& Format::operator=(const Format& o) {
  if (this != &o) program_ = std::make_unique<Program>(*o.program_);
  return *this;
}
Format::Format(Format&&) noexcept = default;
Format& Format::operator=(Format&&) noexcept = default;

const std::string& Format::text() const { return program_->text; }

std::string Format::write(std::span<const FmtArg> items) const {
  std::string out;
  out.reserve(128);
  format::run(*program_, items, out);
  return out;
}

void Format::write(std::ostream& os, std::span<const FmtArg> items) const {
  const std::string s = write(items);
  os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

const Format& format_of(std::string_view text) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Format>, std::less<>> cache;
  const std::lock_guard<std::mutex> guard(lock);
  const auto it = cache.find(text);
  if (it != cache.end()) return *it->second;
  auto f = std::make_unique<Format>(text);  // an invalid text stops here, nothing is kept
  const Format& ref = *f;
  cache.emplace(std::string(text), std::move(f));
  return ref;
}

std::string list_directed(std::span<const FmtArg> items) {
  std::string out;
  char buf[64];
  auto number = [&](auto v) {
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.push_back(' ');
    out.append(buf, r.ptr);
  };
  for (const FmtArg& a : items) {
    switch (a.kind()) {
      case FmtArg::Kind::integer: number(a.integer()); break;
      case FmtArg::Kind::real: number(a.real()); break;
      case FmtArg::Kind::text:
        out.push_back(' ');
        out.append(a.text());
        break;
      case FmtArg::Kind::logical:
        out.push_back(' ');
        out.push_back(a.logical() ? 'T' : 'F');
        break;
      case FmtArg::Kind::reals:
        for (double v : a.reals()) number(v);
        break;
      case FmtArg::Kind::integers:
        for (std::int32_t v : a.integers()) number(v);
        break;
      case FmtArg::Kind::integers64:
        for (std::int64_t v : a.integers64()) number(v);
        break;
    }
  }
  if (out.empty()) out.push_back(' ');
  out.push_back('\n');
  return out;
}

}  // namespace tarsil::base
