// Balanced one-way data (sires, records per sire, the mean fixed) whose
// REML point has a closed form, built so that the sire variance at the
// maximum is a chosen share t of the within-sire variance. With SSB and
// SSW the sums of squares between and within sires, the REML point is
//   sigma_e^2 = SSW / (s (n - 1)),  sigma_e^2 + n sigma_s^2 = SSB / (s - 1)
// where that gives sigma_s^2 >= 0, and sigma_s^2 = 0 with sigma_e^2 the
// total mean square otherwise; log L there is
//   -1/2 [(s - 1) ln l + s (n - 1) ln e + ln(s n) + SSB / l + SSW / e],
// l = sigma_e^2 + n sigma_s^2.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lcg.h"
#include "run_tarsil.h"
#include "text_files.h"

namespace tarsil::testing {

struct OneWayLayout {
  int sires = 20, per_sire = 10;
};

struct OneWay {
  OneWayLayout n;
  std::vector<double> y;  // sire by sire
  double ssb = 0.0, ssw = 0.0;
};

// Within-sire deviations and sire deviations drawn once, each centred, the
// sire deviations scaled so that SSB / (s - 1) = (1 + n t) SSW / (s (n - 1)),
// everything times unit.
inline OneWay one_way(double t, double unit, OneWayLayout n = {}, std::uint64_t seed = 20270103) {
  Lcg r{seed};
  const int s = n.sires, k = n.per_sire;
  std::vector<double> e(static_cast<std::size_t>(s * k)), a(static_cast<std::size_t>(s));
  for (int i = 0; i < s; ++i) {
    double mean = 0.0;
    for (int j = 0; j < k; ++j) mean += (e[i * k + j] = r.normal()) / k;
    for (int j = 0; j < k; ++j) e[i * k + j] -= mean;
  }
  double am = 0.0;
  for (double& x : a) am += (x = r.normal()) / s;
  double ssw = 0.0, sa = 0.0;
  for (double x : e) ssw += x * x;
  for (double& x : a) {
    x -= am;
    sa += x * x;
  }
  const double msw = ssw / (s * (k - 1));
  const double c = std::sqrt((1.0 + k * t) * msw * (s - 1) / (k * sa));
  OneWay d;
  d.n = n;
  for (int i = 0; i < s; ++i)
    for (int j = 0; j < k; ++j) d.y.push_back(unit * (30.0 + 3.0 * (c * a[i] + e[i * k + j])));
  // The sums of squares of the records as written.
  double total = 0.0;
  for (double y : d.y) total += y / static_cast<double>(d.y.size());
  for (int i = 0; i < s; ++i) {
    double m = 0.0;
    for (int j = 0; j < k; ++j) m += d.y[i * k + j] / k;
    d.ssb += k * (m - total) * (m - total);
    for (int j = 0; j < k; ++j) d.ssw += (d.y[i * k + j] - m) * (d.y[i * k + j] - m);
  }
  return d;
}

inline double logl_at(const OneWay& d, double ve, double vs) {
  const int s = d.n.sires, k = d.n.per_sire;
  const double l = ve + k * vs;
  if (!(ve > 0.0) || !(l > 0.0)) return -1e300;
  return -0.5 * ((s - 1) * std::log(l) + s * (k - 1) * std::log(ve) + std::log(double(s * k)) + d.ssb / l + d.ssw / ve);
}

struct OneWayPoint {
  double ve = 0.0, vs = 0.0;
};
inline OneWayPoint reml_point(const OneWay& d) {
  const int s = d.n.sires, k = d.n.per_sire;
  const double ve = d.ssw / (s * (k - 1)), l = d.ssb / (s - 1);
  if (l >= ve) return {ve, (l - ve) / k};
  return {(d.ssb + d.ssw) / (s * k - 1), 0.0};
}

// The data and parameter files of the sire model in dir, from start.
inline void write_one_way(const TempDir& dir, const OneWay& d, const OneWayPoint& start) {
  const int s = d.n.sires, k = d.n.per_sire;
  std::ostringstream dat;
  dat.precision(17);
  for (int i = 0; i < s; ++i)
    for (int j = 0; j < k; ++j) dat << i + 1 << " " << d.y[i * k + j] << "\n";
  dir.write("d.dat", dat.str());
  std::ostringstream par;
  par.precision(17);
  par << "DATA d.dat\nsire " << s << "\ny\nEND\nANALYSIS UNI\nMODEL\nMU\nRAN sire IDE\nTRAIT y\nEND MODEL\n"
      << "VAR residual 1\n" << start.ve << "\nVAR sire 1\n" << start.vs << "\n";
  dir.write("m.par", par.str());
}

// The point of BestPoint (the residual, then the sire variance).
inline OneWayPoint one_way_best_point(const TempDir& dir) {
  const auto lines = numbers_by_line(dir.read("BestPoint"));
  if (lines.size() < 3) return {};
  return {lines.at(1).at(0), lines.at(2).at(0)};
}

}  // namespace tarsil::testing
