// AvInfoCovs at a point with rows at zero holds the sampling covariances of
// the covariance components at the rank of the point (the manual, chapter
// 9): a title line that begins with '#', then log L and the number of
// components, then "i j value" of the upper triangle. At that rank a
// matrix moves only along L dL' + dL L', so for v in the null space of a
// matrix at lower rank the component v' G v has no sampling variance:
// sum_ij v_i v_j G_ij, its coefficients v_i v_j (2 v_i v_j off the
// diagonal, each pair once in the upper triangle), whose variance c' S c is
// 0 to rounding; the inverse of the information of matrices of full rank
// gives it a variance of the order of the others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tarsil::testing {

struct SamplingCovariances {
  double logl = 0.0;
  int n = 0;
  std::vector<double> s;  // n x n, by columns
  double at(int i, int j) const { return s[static_cast<std::size_t>((j - 1) * n + (i - 1))]; }
};

// The file's matrix; n = 0 where it has no title line, or not n(n + 1)/2
// element lines of a matrix of order n.
inline SamplingCovariances sampling_covariances(const std::string& text) {
  SamplingCovariances c;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line.empty() || line[0] != '#') return c;
  int n = 0;
  if (!(in >> c.logl >> n) || n < 1) return c;
  c.s.assign(static_cast<std::size_t>(n) * n, 0.0);
  int count = 0;
  for (int i = 0, j = 0; in >> i >> j;) {
    double v = 0.0;
    if (!(in >> v) || i < 1 || j < i || j > n) return SamplingCovariances{};
    c.s[static_cast<std::size_t>((j - 1) * n + (i - 1))] = c.s[static_cast<std::size_t>((i - 1) * n + (j - 1))] = v;
    ++count;
  }
  if (count != n * (n + 1) / 2) return SamplingCovariances{};
  c.n = n;
  return c;
}

// The sampling variance of v' G v, G the q x q matrix whose upper triangle
// (by rows) holds components first + 1 ... of the file, and the largest
// sampling variance of G's components times |v|^4 (its scale).
inline void variance_along_null_vector(const SamplingCovariances& c, int first, const std::vector<double>& v,
                                       double& variance, double& scale) {
  const int q = static_cast<int>(v.size());
  std::vector<double> coef;
  for (int i = 0; i < q; ++i)
    for (int j = i; j < q; ++j)
      coef.push_back((i == j ? 1.0 : 2.0) * v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)]);
  variance = 0.0;
  scale = 0.0;
  double len = 0.0;
  for (const double x : v) len += x * x;
  for (std::size_t a = 0; a < coef.size(); ++a) {
    const int ca = first + 1 + static_cast<int>(a);
    scale = std::max(scale, c.at(ca, ca));
    for (std::size_t b = 0; b < coef.size(); ++b) variance += coef[a] * coef[b] * c.at(ca, first + 1 + static_cast<int>(b));
  }
  scale *= len * len;
}

}  // namespace tarsil::testing
