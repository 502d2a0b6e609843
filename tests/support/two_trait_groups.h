// Records of two traits on fifteen groups of six, for the tests of a
// group matrix with a row at zero: trait 1 with a group effect of
// variance 4 (times the unit squared), trait 2 whose group means are drawn
// closer together than its records within groups allow (each record less
// 0.8 of its group's mean deviation), so that log L falls out of a group
// variance of 0 for it, plus share of trait 1's group effect.
#pragma once

#include <array>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense_loglike.h"
#include "lcg.h"

namespace tarsil::testing {

inline constexpr int kGroupsOfTwoTraits = 15, kPerGroupOfTwoTraits = 6;

struct TwoTraitGroups {
  std::vector<double> y1, y2;  // group by group
};

inline TwoTraitGroups two_trait_groups(double unit, double share) {
  Lcg r{20270104};
  TwoTraitGroups d;
  for (int g = 0; g < kGroupsOfTwoTraits; ++g) {
    const double a = 2.0 * r.normal();
    std::array<double, kPerGroupOfTwoTraits> e{};
    double mean = 0.0;
    for (double& x : e) mean += (x = 2.0 * r.normal()) / kPerGroupOfTwoTraits;
    for (int k = 0; k < kPerGroupOfTwoTraits; ++k) {
      d.y1.push_back(unit * (10.0 + a + 1.5 * r.normal()));
      d.y2.push_back(unit * (20.0 + e[static_cast<std::size_t>(k)] - 0.8 * mean + share * a));
    }
  }
  return d;
}

// The records as a data file (id, group, a column of ones, y1, y2), and a
// parameter file of two traits, a mean each and the groups' matrix of full
// order (IDE), starting at G = (1, 0.1; 1) and E = (2, 0.1; 3) times the
// unit squared; the caller adds its SPECIAL block.
inline std::string two_trait_groups_records_file(const TwoTraitGroups& d) {
  std::ostringstream dat;
  dat.precision(17);
  for (std::size_t i = 0; i < d.y1.size(); ++i)
    dat << i + 1 << " " << 1 + i / kPerGroupOfTwoTraits << " 1 " << d.y1[i] << " " << d.y2[i] << "\n";
  return dat.str();
}
inline std::string two_trait_groups_parfile(double unit) {
  std::ostringstream par;
  par.precision(17);
  const double u2 = unit * unit;
  par << "DATA d.dat\nid\ngrp " << kGroupsOfTwoTraits << "\none 1\ny1\ny2\nEND\nANALYSIS MUV 2\nMODEL EQ\nSUBJ id\n"
      << "FIX one\nRAN grp IDE\nTRAIT y1 1 -99\nTRAIT y2 2 -99\nEND MODEL\nVAR grp 2\n"
      << u2 << " " << 0.1 * u2 << "\n" << u2 << "\nVAR residual 2\n" << 2.0 * u2 << " " << 0.1 * u2 << "\n"
      << 3.0 * u2 << "\n";
  return par.str();
}

// The matrices, each its upper triangle by rows: G (g11, g12, g22), then E.
struct TwoTraitGroupsPoint {
  std::array<double, 3> g{}, e{};
};

// Dense REML log L (-1/2 of -2 log L) of the records, a mean for each
// trait, the groups' matrix G and the residual matrix E: -1e300 where V is
// not positive definite or G not semi-definite.
inline double two_trait_groups_logl(const TwoTraitGroups& d, const TwoTraitGroupsPoint& p) {
  constexpr int kRecords = kGroupsOfTwoTraits * kPerGroupOfTwoTraits, kPerGroup = kPerGroupOfTwoTraits;
  const int n = 2 * kRecords;
  if (!(p.e[0] > 0.0 && p.e[0] * p.e[2] > p.e[1] * p.e[1] && p.g[0] >= 0.0 && p.g[2] >= 0.0 &&
        p.g[0] * p.g[2] - p.g[1] * p.g[1] >= -1e-12 * p.g[0] * p.g[2]))
    return -1e300;
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0), xy(static_cast<std::size_t>(n) * 3, 0.0);
  auto at = [&](int i, int j) -> double& { return v[static_cast<std::size_t>(j) * n + i]; };
  for (int i = 0; i < kRecords; ++i) {
    for (int j = 0; j < kRecords; ++j)
      if (i / kPerGroup == j / kPerGroup) {
        at(i, j) += p.g[0];
        at(kRecords + i, kRecords + j) += p.g[2];
        at(i, kRecords + j) += p.g[1];
        at(kRecords + j, i) += p.g[1];
      }
    at(i, i) += p.e[0];
    at(kRecords + i, kRecords + i) += p.e[2];
    at(i, kRecords + i) += p.e[1];
    at(kRecords + i, i) += p.e[1];
    xy[static_cast<std::size_t>(i)] = 1.0;
    xy[static_cast<std::size_t>(n) + kRecords + i] = 1.0;
    xy[static_cast<std::size_t>(2 * n) + i] = d.y1[static_cast<std::size_t>(i)];
    xy[static_cast<std::size_t>(2 * n) + kRecords + i] = d.y2[static_cast<std::size_t>(i)];
  }
  return -0.5 * reml_minus2logl(std::move(v), xy, n, 2);
}

}  // namespace tarsil::testing
