// Fixed-width numeric fields written straight into a line, for the loops
// that write a line per level, animal or record (solution and residual
// files, the reduced and pruned pedigree files). Each gives exactly the characters that base::Format writes for
// the same edit descriptor (Iw, Fw.d, Gw.d with the default exponent and no
// scale factor) and a finite value; the callers fall back on base::Format
// for anything else.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace tarsil::fast_fields {

// Right-aligns body (with its sign) in w columns; a leading "0." may lose
// its zero to fit (when zero_ok); asterisks when it does not fit.
inline void put_right(std::string& out, char sign, const char* body, std::size_t n, int w, bool zero_ok) {
  const std::size_t sn = sign ? 1 : 0;
  const std::size_t wz = static_cast<std::size_t>(w);
  if (sn + n > wz) {
    if (zero_ok && n >= 2 && body[0] == '0' && body[1] == '.' && sn + n - 1 <= wz) {
      ++body;
      --n;
    } else {
      out.append(wz, '*');
      return;
    }
  }
  out.append(wz - sn - n, ' ');
  if (sign) out.push_back(sign);
  out.append(body, n);
}

// Iw.
inline void put_i(std::string& out, long long v, int w) {
  char buf[32];
  std::size_t n = 0;
  const bool neg = v < 0;
  const unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  if (neg) buf[n++] = '-';
  const auto r = std::to_chars(buf + n, buf + sizeof(buf), mag);
  n = static_cast<std::size_t>(r.ptr - buf);
  if (n > static_cast<std::size_t>(w)) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  out.append(static_cast<std::size_t>(w) - n, ' ');
  out.append(buf, n);
}

// Fw.d of a finite x.
inline void put_f(std::string& out, double x, int w, int d) {
  const char sign = std::signbit(x) ? '-' : 0;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::fixed, d);
  put_right(out, sign, buf, static_cast<std::size_t>(r.ptr - buf), w, d > 0);
}

// d (1..17) significant digits of ax > 0 into dig; returns X with
// ax ~ 0.d1d2... * 10**X.
inline int significant_digits(double ax, int d, char* dig) {
  char b[48];
  const auto r = std::to_chars(b, b + sizeof(b), ax, std::chars_format::scientific, d - 1);
  const char* p = b;
  dig[0] = *p++;
  if (*p == '.') ++p;
  std::memcpy(dig + 1, p, static_cast<std::size_t>(d - 1));
  p += d - 1;
  ++p;  // 'e'
  const bool neg = *p == '-';
  ++p;
  int ex = 0;
  while (p < r.ptr) ex = ex * 10 + (*p++ - '0');
  return (neg ? -ex : ex) + 1;
}

// Gw.d (d 1..17) of a finite x: fixed notation in w - 4 columns and four
// blanks where the rounded magnitude lies in [0.1, 10**d) or is zero, else
// 0.ddddddE+xx in w columns.
inline void put_g(std::string& out, double x, int w, int d) {
  const char sign = std::signbit(x) ? '-' : 0;
  const double ax = std::fabs(x);
  char dig[24], body[48];
  std::size_t n = 0;
  int big_x = 0;
  if (ax != 0) big_x = significant_digits(ax, d, dig);
  if (ax != 0 && (big_x < 0 || big_x > d)) {
    body[n++] = '0';
    body[n++] = '.';
    std::memcpy(body + n, dig, static_cast<std::size_t>(d));
    n += static_cast<std::size_t>(d);
    const unsigned a = static_cast<unsigned>(big_x < 0 ? -big_x : big_x);
    char e[12];
    const auto r = std::to_chars(e, e + sizeof(e), a);
    const std::size_t ne = static_cast<std::size_t>(r.ptr - e);
    const char esign = big_x < 0 ? '-' : '+';
    if (ne <= 2) {
      body[n++] = 'E';
      body[n++] = esign;
      if (ne < 2) body[n++] = '0';
    } else if (ne == 3) {
      body[n++] = 'E';  // kept, as base::Format keeps it
      body[n++] = esign;
    } else {
      out.append(static_cast<std::size_t>(w), '*');
      return;
    }
    std::memcpy(body + n, e, ne);
    n += ne;
    put_right(out, sign, body, n, w, true);
    return;
  }
  if (ax == 0) {
    body[n++] = '0';
    body[n++] = '.';
    for (int j = 0; j < d - 1; ++j) body[n++] = '0';
  } else if (big_x == 0) {
    body[n++] = '0';
    body[n++] = '.';
    std::memcpy(body + n, dig, static_cast<std::size_t>(d));
    n += static_cast<std::size_t>(d);
  } else {
    std::memcpy(body, dig, static_cast<std::size_t>(big_x));
    n = static_cast<std::size_t>(big_x);
    body[n++] = '.';
    std::memcpy(body + n, dig + big_x, static_cast<std::size_t>(d - big_x));
    n += static_cast<std::size_t>(d - big_x);
  }
  const int wf = w - 4;
  const std::size_t sn = sign ? 1 : 0;
  if (wf <= 0 || (sn + n > static_cast<std::size_t>(wf) && !(body[0] == '0' && sn + n - 1 <= static_cast<std::size_t>(wf)))) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  put_right(out, sign, body, n, wf, true);
  out.append(4, ' ');
}

}  // namespace tarsil::fast_fields
