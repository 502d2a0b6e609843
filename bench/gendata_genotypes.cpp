// Genotypes of the synthetic data (see gendata_genotypes.h and
// bench/README.md):
//  - genotyped animals: a random choice among the recorded animals of the
//    younger half of the generations (all recorded animals when these are
//    too few);
//  - markers: biallelic, base allele frequencies uniform on 0.05 .. 0.5,
//    both alleles of a founder (or of an unknown parent's gamete) drawn
//    from them, and each gamete of an offspring drawn allele by allele from
//    the parent's two (no linkage), 64 markers to a machine word;
//  - G = Z Z' / sum 2pq + ridge I, Z the counts centred by twice the allele
//    frequency among the genotyped animals, formed in blocks of 1,024
//    markers with one rank-k update (dsyrk) each;
//  - A22 by the product T D T' applied to the columns of the genotyped
//    animals on the pedigree of their ancestors (32 columns a pass, the
//    passes shared among the threads);
//  - the additions G^-1 - A22^-1 (lower triangle) as "H22grm.bin" with the
//    running numbers of the whole pedigree (the identities in ascending
//    order, which the single-step effect keeps whole), and the log
//    determinant of H in "deth.dat"; or the
//    whole H^-1 = A^-1 + [0 0; 0 G^-1 - A22^-1] as the binary inverse
//    "animal.bin" (lower triangle by rows) with "animal.codes".
#include "gendata_genotypes.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

// The library's own routines with its threads, as they are: the
// generator shares no code with the program.
#define TARSIL_LIBRARY_THREADS_AS_CALLED
#include "linalg/blas_lapack.h"

namespace gendata {

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "gendata: %s\n", text.c_str());
  std::exit(2);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Bits {
 public:
  explicit Bits(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t word() { return engine_(); }
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(engine_() % static_cast<std::uint64_t>(n)); }

 private:
  std::mt19937_64 engine_;
};

// Buffered output file; a failed write stops the program.
class Out {
 public:
  explicit Out(const std::string& name) : name_(name), f_(std::fopen(name.c_str(), "wb")) {
    if (!f_) fail("cannot open " + name + " for writing");
    buf_.reserve(1 << 22);
  }
  ~Out() { close(); }
  void bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    buf_.insert(buf_.end(), c, c + n);
    if (buf_.size() >= (1u << 22)) flush();
  }
  void text(const std::string& s) { bytes(s.data(), s.size()); }
  // A record framed by its 4-byte length before and after.
  void record16(std::int32_t a, std::int32_t b, double v) {
    char r[24];
    const std::int32_t len = 16;
    std::memcpy(r, &len, 4);
    std::memcpy(r + 4, &a, 4);
    std::memcpy(r + 8, &b, 4);
    std::memcpy(r + 12, &v, 8);
    std::memcpy(r + 20, &len, 4);
    bytes(r, 24);
  }
  void record8(double v) {
    char r[16];
    const std::int32_t len = 8;
    std::memcpy(r, &len, 4);
    std::memcpy(r + 4, &v, 8);
    std::memcpy(r + 12, &len, 4);
    bytes(r, 16);
  }
  void close() {
    if (!f_) return;
    flush();
    if (std::fclose(f_) != 0) fail("error writing " + name_);
    f_ = nullptr;
  }

 private:
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) fail("error writing " + name_);
    buf_.clear();
  }
  std::string name_;
  std::FILE* f_;
  std::vector<char> buf_;
};

// Factor and inverse (lower triangle) of a symmetric positive definite
// matrix of order n in place; returns its log determinant.
double invert(std::vector<double>& a, int n, const char* what) {
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  if (info != 0) fail(std::string(what) + " is not positive definite (pivot " + std::to_string(info) + ")");
  double logdet = 0.0;
  for (std::int64_t i = 0; i < n; ++i) logdet += 2.0 * std::log(a[static_cast<std::size_t>(i * n + i)]);
  dpotri_("L", &n, a.data(), &n, &info, 1);
  if (info != 0) fail(std::string(what) + " could not be inverted");
  return logdet;
}

std::string file_in(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

GenotypeSummary make_genotypes(const GenotypeInput& in, std::vector<char>& is_genotyped) {
  GenotypeSummary sum;
  const std::int32_t n = in.animals;
  const auto& sire = *in.sire;
  const auto& dam = *in.dam;
  const auto& dvar = *in.d;
  const auto& rec = *in.recorded;
  Bits rng(in.seed ^ 0x9e3779b97f4a7c15ULL);

  // ---- the genotyped animals ----
  is_genotyped.assign(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int32_t> geno;
  if (in.genotyped > 0) {
    std::vector<std::int32_t> cand;
    for (std::int32_t i = 1; i <= n; ++i)
      if (rec[i] && (*in.generation)[i] >= in.generations / 2) cand.push_back(i);
    if (static_cast<std::int64_t>(cand.size()) < in.genotyped) {
      cand.clear();
      for (std::int32_t i = 1; i <= n; ++i)
        if (rec[i]) cand.push_back(i);
    }
    if (static_cast<std::int64_t>(cand.size()) < in.genotyped)
      fail("--genotyped " + std::to_string(in.genotyped) + " is more than the " + std::to_string(cand.size()) +
           " recorded animals");
    for (std::int64_t k = 0; k < in.genotyped; ++k)
      std::swap(cand[static_cast<std::size_t>(k)],
                cand[static_cast<std::size_t>(k + rng.below(static_cast<std::int64_t>(cand.size()) - k))]);
    geno.assign(cand.begin(), cand.begin() + in.genotyped);
    std::sort(geno.begin(), geno.end());
    for (std::int32_t g : geno) is_genotyped[static_cast<std::size_t>(g)] = 1;
  }
  const int ng = static_cast<int>(geno.size());
  sum.genotyped = ng;

  // ---- animals whose markers are dropped: the genotyped, the animals of
  // the data lines when allele counts are written, and their ancestors ----
  std::vector<std::int32_t> drop_no(static_cast<std::size_t>(n) + 1, -1);
  {
    std::vector<char> need(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t g : geno) need[static_cast<std::size_t>(g)] = 1;
    if (in.alleles > 0)
      for (std::int32_t a : *in.line_animal) need[static_cast<std::size_t>(a)] = 1;
    for (std::int32_t i = n; i >= 1; --i)
      if (need[i]) need[static_cast<std::size_t>(sire[i])] = need[static_cast<std::size_t>(dam[i])] = 1;
    std::int32_t k = 0;
    for (std::int32_t i = 1; i <= n; ++i)
      if (need[i]) drop_no[static_cast<std::size_t>(i)] = k++;
  }
  std::vector<std::int32_t> drop_id;
  for (std::int32_t i = 1; i <= n; ++i)
    if (drop_no[static_cast<std::size_t>(i)] >= 0) drop_id.push_back(i);
  const std::size_t nd = drop_id.size();

  // ---- markers, G ----
  const std::int64_t mtot = std::max<std::int64_t>(ng > 0 ? in.markers : 0, in.alleles);
  sum.markers = mtot;
  constexpr int words = 16;  // 1,024 markers a block
  std::vector<std::uint64_t> hap(nd * 2 * words);
  std::vector<double> g(ng > 0 ? static_cast<std::size_t>(ng) * ng : 0, 0.0), z;
  double sum2pq = 0.0;
  std::unique_ptr<Out> alleles;
  if (in.alleles > 0) alleles = std::make_unique<Out>(file_in(in.dir, "QTLAllels.dat"));
  std::string line;
  for (std::int64_t m0 = 0; m0 < mtot; m0 += 64 * words) {
    const int nb = static_cast<int>(std::min<std::int64_t>(64 * words, mtot - m0));
    const int nw = (nb + 63) / 64;
    auto t0 = std::chrono::steady_clock::now();
    double p[64 * words];
    for (int k = 0; k < nb; ++k) p[k] = 0.05 + 0.45 * rng.uniform();
    auto base_gamete = [&](std::uint64_t* h) {
      for (int w = 0; w < nw; ++w) {
        std::uint64_t x = 0;
        for (int b = 0; b < 64 && 64 * w + b < nb; ++b)
          if (rng.uniform() < p[64 * w + b]) x |= std::uint64_t{1} << b;
        h[w] = x;
      }
    };
    for (std::size_t k = 0; k < nd; ++k) {
      const std::int32_t i = drop_id[k];
      for (int parent = 0; parent < 2; ++parent) {
        std::uint64_t* h = &hap[(k * 2 + static_cast<std::size_t>(parent)) * words];
        const std::int32_t q = parent == 0 ? sire[static_cast<std::size_t>(i)] : dam[static_cast<std::size_t>(i)];
        if (q == 0) {
          base_gamete(h);
          continue;
        }
        const std::size_t kq = static_cast<std::size_t>(drop_no[static_cast<std::size_t>(q)]);
        const std::uint64_t* h1 = &hap[kq * 2 * words];
        const std::uint64_t* h2 = h1 + words;
        for (int w = 0; w < nw; ++w) {
          const std::uint64_t mask = rng.word();
          h[w] = (h1[w] & mask) | (h2[w] & ~mask);
        }
      }
    }
    sum.seconds_drop += since(t0);
    auto count = [&](std::int32_t animal, int k) {
      const std::uint64_t* h = &hap[static_cast<std::size_t>(drop_no[static_cast<std::size_t>(animal)]) * 2 * words];
      return static_cast<int>((h[k / 64] >> (k % 64)) & 1u) + static_cast<int>((h[words + k / 64] >> (k % 64)) & 1u);
    };
    if (alleles) {
      t0 = std::chrono::steady_clock::now();
      const auto& la = *in.line_animal;
      for (int k = 0; k < nb && m0 + k < in.alleles; ++k) {
        line.resize(la.size() + 1);
        for (std::size_t r = 0; r < la.size(); ++r) line[r] = static_cast<char>('0' + count(la[r], k));
        line[la.size()] = '\n';
        alleles->text(line);
      }
      sum.seconds_write += since(t0);
    }
    const int nbg = static_cast<int>(std::min<std::int64_t>(nb, (ng > 0 ? in.markers : 0) - m0));
    if (nbg <= 0) continue;
    t0 = std::chrono::steady_clock::now();
    z.assign(static_cast<std::size_t>(ng) * nbg, 0.0);
#pragma omp parallel for schedule(static)
    for (int k = 0; k < nbg; ++k) {
      double* col = &z[static_cast<std::size_t>(k) * ng];
      double s = 0.0;
      for (int j = 0; j < ng; ++j) s += (col[j] = count(geno[static_cast<std::size_t>(j)], k));
      const double twop = s / ng;
      for (int j = 0; j < ng; ++j) col[j] -= twop;
    }
    for (int k = 0; k < nbg; ++k) {
      std::int64_t c = 0;
      for (int j = 0; j < ng; ++j) c += count(geno[static_cast<std::size_t>(j)], k);
      const double pk = static_cast<double>(c) / (2.0 * ng);
      sum2pq += 2.0 * pk * (1.0 - pk);
      sum.polymorphic += c > 0 && c < 2 * ng;
    }
    const double one = 1.0;
    dsyrk_("L", "N", &ng, &nbg, &one, z.data(), &ng, &one, g.data(), &ng, 1, 1);
    sum.seconds_g += since(t0);
  }
  if (alleles) alleles->close();
  hap = {};
  z = {};
  if (ng == 0) return sum;
  if (!(sum2pq > 0.0)) fail("no marker is polymorphic among the genotyped animals");
  for (std::int64_t j = 0; j < ng; ++j)
    for (std::int64_t i = j; i < ng; ++i) {
      double& x = g[static_cast<std::size_t>(j * ng + i)];
      x /= sum2pq;
      if (i == j) x += in.ridge;
    }

  // ---- A22 on the pedigree of the ancestors of the genotyped animals ----
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> a22(static_cast<std::size_t>(ng) * ng, 0.0);
  {
    std::vector<std::int32_t> loc(static_cast<std::size_t>(n) + 1, -1);
    {
      std::vector<char> need(static_cast<std::size_t>(n) + 1, 0);
      for (std::int32_t x : geno) need[static_cast<std::size_t>(x)] = 1;
      for (std::int32_t i = n; i >= 1; --i)
        if (need[i]) need[static_cast<std::size_t>(sire[i])] = need[static_cast<std::size_t>(dam[i])] = 1;
      std::int32_t k = 0;
      for (std::int32_t i = 1; i <= n; ++i)
        if (need[i]) loc[static_cast<std::size_t>(i)] = k++;
      sum.ancestors = k;
    }
    const std::int32_t na = static_cast<std::int32_t>(sum.ancestors);
    std::vector<std::int32_t> ps(static_cast<std::size_t>(na)), pd(static_cast<std::size_t>(na));
    std::vector<double> dd(static_cast<std::size_t>(na));
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t k = loc[static_cast<std::size_t>(i)];
      if (k < 0) continue;
      ps[static_cast<std::size_t>(k)] = sire[static_cast<std::size_t>(i)] ? loc[static_cast<std::size_t>(sire[static_cast<std::size_t>(i)])] : -1;
      pd[static_cast<std::size_t>(k)] = dam[static_cast<std::size_t>(i)] ? loc[static_cast<std::size_t>(dam[static_cast<std::size_t>(i)])] : -1;
      dd[static_cast<std::size_t>(k)] = dvar[static_cast<std::size_t>(i)];
    }
    std::vector<std::int32_t> gl(static_cast<std::size_t>(ng));
    for (int j = 0; j < ng; ++j) gl[static_cast<std::size_t>(j)] = loc[static_cast<std::size_t>(geno[static_cast<std::size_t>(j)])];
    constexpr int width = 32;
    const int batches = (ng + width - 1) / width;
#pragma omp parallel
    {
      std::vector<double> x(static_cast<std::size_t>(na) * width);
#pragma omp for schedule(dynamic)
      for (int bt = 0; bt < batches; ++bt) {
        const int j0 = bt * width, nbj = std::min(width, ng - j0);
        std::fill(x.begin(), x.end(), 0.0);
        std::int32_t top = 0;
        for (int b = 0; b < nbj; ++b) {
          const std::int32_t k = gl[static_cast<std::size_t>(j0 + b)];
          x[static_cast<std::size_t>(k) * width + b] = 1.0;
          top = std::max(top, k);
        }
        // w = T' v: from the youngest, half of each animal's value to its parents.
        for (std::int32_t k = top; k >= 0; --k) {
          double* xk = &x[static_cast<std::size_t>(k) * width];
          const std::int32_t s = ps[static_cast<std::size_t>(k)], m = pd[static_cast<std::size_t>(k)];
          if (s >= 0) {
            double* xs = &x[static_cast<std::size_t>(s) * width];
            for (int b = 0; b < width; ++b) xs[b] += 0.5 * xk[b];
          }
          if (m >= 0) {
            double* xm = &x[static_cast<std::size_t>(m) * width];
            for (int b = 0; b < width; ++b) xm[b] += 0.5 * xk[b];
          }
        }
        // u = D w, then T u: each animal's value plus half of its parents'.
        for (std::int32_t k = 0; k < na; ++k) {
          double* xk = &x[static_cast<std::size_t>(k) * width];
          const double dk = dd[static_cast<std::size_t>(k)];
          const std::int32_t s = ps[static_cast<std::size_t>(k)], m = pd[static_cast<std::size_t>(k)];
          for (int b = 0; b < width; ++b) xk[b] *= dk;
          if (s >= 0) {
            const double* xs = &x[static_cast<std::size_t>(s) * width];
            for (int b = 0; b < width; ++b) xk[b] += 0.5 * xs[b];
          }
          if (m >= 0) {
            const double* xm = &x[static_cast<std::size_t>(m) * width];
            for (int b = 0; b < width; ++b) xk[b] += 0.5 * xm[b];
          }
        }
        for (int b = 0; b < nbj; ++b) {
          double* col = &a22[static_cast<std::size_t>(j0 + b) * ng];
          for (int i = 0; i < ng; ++i) col[i] = x[static_cast<std::size_t>(gl[static_cast<std::size_t>(i)]) * width + b];
        }
      }
    }
  }
  sum.seconds_a22 = since(t0);

  t0 = std::chrono::steady_clock::now();
  const double logdet_a22 = invert(a22, ng, "A22");
  const double logdet_g = invert(g, ng, "G");
  for (std::int64_t j = 0; j < ng; ++j)
    for (std::int64_t i = j; i < ng; ++i) g[static_cast<std::size_t>(j * ng + i)] -= a22[static_cast<std::size_t>(j * ng + i)];
  a22 = {};
  sum.seconds_invert = since(t0);
  // g now holds the additions G^-1 - A22^-1 (lower triangle).
  auto add = [&](int i, int j) {  // i >= j
    return g[static_cast<std::size_t>(j) * static_cast<std::size_t>(ng) + static_cast<std::size_t>(i)];
  };

  t0 = std::chrono::steady_clock::now();
  double logdet_a_all = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) logdet_a_all += std::log(dvar[static_cast<std::size_t>(i)]);
  if (in.write_h22) {
    // The running number of an animal of the whole pedigree is its identity.
    Out h22(file_in(in.dir, "H22grm.bin"));
    for (int i = 0; i < ng; ++i)
      for (int j = 0; j <= i; ++j)
        h22.record16(geno[static_cast<std::size_t>(i)], geno[static_cast<std::size_t>(j)], add(i, j));
    h22.close();
    sum.logdet_h = logdet_a_all + logdet_g - logdet_a22;
    char text[64];
    std::snprintf(text, sizeof text, "%.17g\n", sum.logdet_h);
    Out det(file_in(in.dir, "deth.dat"));
    det.text(text);
  }
  if (in.write_gin) {
    // A^-1 by the rules of Henderson with the inbreeding: the pairs of two
    // genotyped animals go into the additions, the others into a list by
    // rows.
    struct Entry {
      std::int32_t row, col;
      double v;
    };
    std::vector<Entry> e;
    e.reserve(static_cast<std::size_t>(n) * 6);
    std::vector<std::int32_t> gno(static_cast<std::size_t>(n) + 1, -1);
    for (int j = 0; j < ng; ++j) gno[static_cast<std::size_t>(geno[static_cast<std::size_t>(j)])] = j;
    auto put = [&](std::int32_t a, std::int32_t b, double v) {
      if (a < b) std::swap(a, b);
      const std::int32_t ga = gno[static_cast<std::size_t>(a)], gb = gno[static_cast<std::size_t>(b)];
      if (ga >= 0 && gb >= 0)
        g[static_cast<std::size_t>(gb) * static_cast<std::size_t>(ng) + static_cast<std::size_t>(ga)] += v;
      else
        e.push_back({a, b, v});
    };
    for (std::int32_t i = 1; i <= n; ++i) {
      const double alpha = 1.0 / dvar[static_cast<std::size_t>(i)];
      const std::int32_t s = sire[static_cast<std::size_t>(i)], m = dam[static_cast<std::size_t>(i)];
      put(i, i, alpha);
      if (s > 0) {
        put(i, s, -0.5 * alpha);
        put(s, s, 0.25 * alpha);
      }
      if (m > 0) {
        put(i, m, -0.5 * alpha);
        put(m, m, 0.25 * alpha);
      }
      if (s > 0 && m > 0) put(s, m, 0.25 * alpha);
    }
    std::sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) { return x.row != y.row ? x.row < y.row : x.col < y.col; });
    {
      std::size_t w = 0;
      for (std::size_t k = 0; k < e.size(); ++k) {
        if (w > 0 && e[w - 1].row == e[k].row && e[w - 1].col == e[k].col)
          e[w - 1].v += e[k].v;
        else
          e[w++] = e[k];
      }
      e.resize(w);
    }
    Out bin(file_in(in.dir, "animal.bin"));
    // The first record holds the log determinant of H itself (the sum of the
    // log Mendelian-sampling variances for a pedigree inverse).
    bin.record8(logdet_a_all + logdet_g - logdet_a22);
    std::size_t k = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t gi = gno[static_cast<std::size_t>(i)];
      int gj = 0;
      // Merge the list's row with the additions' row (genotyped columns).
      while (true) {
        const bool have_e = k < e.size() && e[k].row == i;
        const bool have_g = gi >= 0 && gj <= gi;
        if (!have_e && !have_g) break;
        if (have_g && (!have_e || geno[static_cast<std::size_t>(gj)] < e[k].col)) {
          bin.record16(geno[static_cast<std::size_t>(gj)], i, add(gi, gj));
          ++gj;
        } else {
          bin.record16(e[k].col, i, e[k].v);
          ++k;
        }
        ++sum.gin_elements;
      }
    }
    bin.close();
    Out codes(file_in(in.dir, "animal.codes"));
    std::string l;
    for (std::int32_t i = 1; i <= n; ++i) {
      l.clear();
      l += std::to_string(i);
      l += ' ';
      l += std::to_string(i);
      l += gno[static_cast<std::size_t>(i)] >= 0 ? " 2\n" : " 1\n";
      codes.text(l);
    }
    if (!in.write_h22) sum.logdet_h = logdet_a_all + logdet_g - logdet_a22;
  }
  sum.seconds_write += since(t0);
  return sum;
}

}  // namespace gendata
