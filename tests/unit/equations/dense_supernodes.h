// The supernodes of a factor found column by column, and their work, for
// checking the factor-work measure against a structure the test forms.
#pragma once

#include <cstddef>
#include <vector>

namespace tarsil::testing {

// Work of the supernodal factorisation of a supernode of width w with b
// rows below its last column: w^3/3 + b w^2 + b^2 w + 4 b^2 + 2000.
inline double supernode_work(double w, double b) { return w * w * w / 3 + b * w * w + b * b * w + 4 * b * b + 2000; }

// Calls node(first, last) for each supernode of the factor of n columns
// whose column k has the rows below[k] below its diagonal (ascending): from
// the last column down, a column joins the supernode above it when it
// holds every row up to that supernode's last column.
template <class Node>
void for_each_supernode(int n, const std::vector<std::vector<int>>& below, Node node) {
  int last = n;
  for (int i = n - 1; i >= 1; --i) {
    const auto& col = below[static_cast<std::size_t>(i)];
    bool holds = static_cast<int>(col.size()) >= last - i;
    for (int r = i + 1; holds && r <= last; ++r) holds = col[static_cast<std::size_t>(r - i - 1)] == r;
    if (!holds) {
      node(i + 1, last);
      last = i;
    }
  }
  node(1, last);
}

}  // namespace tarsil::testing
