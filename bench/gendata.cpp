// gendata: seeded generator of synthetic pedigrees and data files for timing
// runs of tarsil on large problems. Standard C++ only; it shares no code with
// the program itself, so that its files are an independent input.
//
//   gendata --animals N --traits T --seed S --out PREFIX
//           [--generations G] [--repeated R] [--missing-rate P]
//           [--missing-code C] [--recorded Q] [--decimals D] [--ped-sex]
//           [--trait-lines] [--sires-per-generation K] [--test-day D]
//           [--genotyped NG [--markers M] [--ridge R] [--genotype-files h22|gin|both]]
//           [--alleles K]
//
// writes PREFIX.ped (animal sire dam [sex]) and PREFIX.dat (animal hys sex age
// y1..yT) and prints a one-line summary. The same arguments give
// byte-identical files on every platform: the random numbers come from
// std::mt19937_64, whose sequence the language fixes, and the uniform and
// normal deviates are made here rather than by the library's distributions,
// whose algorithms differ between library versions.
//
// Model of the simulation (see bench/README.md):
//  - pedigree: G generations of about N/G animals each, numbered in order, the
//    first generation founders (parents 0). Parents of generation g come from
//    generations g-3..g-1: sires from a small pool (5 % of the males there,
//    drawn anew for every generation), dams from all females there; 5 % of the
//    matings are between relatives (the dam's sire or her maternal grandsire,
//    when he is in the window), 5 % of sires and 2 % of dams are unknown (0).
//    Sex is drawn at random (1 male, 2 female); sires are male, dams female.
//  - genetic values: a_i = (a_sire + a_dam)/2 + m_i with m_i ~ N(0, d_i G),
//    d_i = 1/2 - (F_sire + F_dam)/4, an unknown parent counting as a = 0 and
//    F = -1 (so d_i = 3/4 - F_known/4 with one known parent and 1 for a
//    founder). Inbreeding coefficients F by the algorithm of Meuwissen & Luo.
//  - records: non-founders are recorded with probability Q, each with 1 record
//    or, with --repeated R > 1, with 1..R records (uniform) in successive years.
//    y = mean + hys + sex + b (age - 300) + a + e, e ~ N(0, R).
//  - multivariate records: each trait value is missing (code C) with
//    probability P, but every record keeps at least one trait.
//  - test-day records (--test-day D, one or two traits): every recorded
//    animal has about D records (D - 2 .. D + 2) along days in milk 5..305,
//    line "animal animal hys sex dim y" (the identity twice: the genetic and
//    the permanent-environmental effect each take a column) with hys the
//    herd-year-season of the test day, y = mean + hys + sex +
//    phi(dim)'(a + p) + e: a the animal's genetic and p its
//    permanent-environmental regression coefficients on the normalised
//    Legendre polynomials of order 2 of dim (dim 5..305 mapped on -1..1),
//    covariance matrices K_A = [3 0.5; 0.5 1] (a inherited like the genetic
//    values above) and K_P = [2 0.3; 0.3 0.5], e ~ N(0, 4). With two
//    traits the line ends "dim y1 y2", y2 = mean2 + hys2 + sex2 +
//    0.6 phi(dim)'(a + p) + e2, var(e2) = 2.75, cov(e, e2) = 1.
//  - genotypes (--genotyped, --alleles): markers dropped through the
//    pedigree, G of the genotyped animals and the files of a single-step
//    analysis; see gendata_genotypes.cpp. They come from a random stream of
//    their own, so the pedigree and data are those of the same run without
//    genotypes (the pedigree gains the animal type as its last column).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "gendata_genotypes.h"

namespace {

constexpr int max_traits = 4;

// Population parameters per trait (only the first T are used).
constexpr double trait_mean[max_traits] = {10.0, 50.0, 5.0, 100.0};
constexpr double male_effect[max_traits] = {1.0, 3.0, -0.5, 5.0};
constexpr double age_slope[max_traits] = {0.01, 0.05, 0.002, 0.1};  // per day
constexpr double hys_variance[max_traits] = {2.0, 8.0, 0.5, 20.0};
constexpr double genetic_variance[max_traits] = {3.0, 10.0, 1.0, 25.0};
constexpr double residual_variance[max_traits] = {4.0, 20.0, 2.0, 40.0};
constexpr double genetic_correlation = 0.4;
constexpr double residual_correlation = 0.2;

constexpr double sire_pool_fraction = 0.05;
constexpr double related_mating_rate = 0.05;
constexpr double unknown_sire_rate = 0.05;
constexpr double unknown_dam_rate = 0.02;
constexpr int window_generations = 3;
constexpr int seasons = 4;
constexpr int animals_per_herd = 500;

struct Options {
  std::int64_t animals = 0;
  int traits = 0;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::string prefix;
  int generations = 10;
  int repeated = 1;
  double missing_rate = 0.1;
  long missing_code = -99;
  double recorded = 0.9;
  int decimals = 3;
  bool ped_sex = false;
  bool trait_lines = false;  // one line per trait value, the trait number first
  std::int64_t sires = 0;    // sires per generation; 0: 5 % of the window's males
  int test_day = 0;          // test-day records per animal (about); 0: none
  std::int64_t genotyped = 0;  // genotyped animals; 0: none
  std::int64_t markers = 5000;
  double ridge = 0.01;
  std::string genotype_files = "h22";
  std::int64_t alleles = 0;  // SNPs of QTLAllels.dat; 0: none
};

[[noreturn]] void fail(const std::string& text, bool show_usage = true) {
  std::fprintf(stderr, "gendata: %s\n", text.c_str());
  if (show_usage)
    std::fprintf(stderr,
               "usage: gendata --animals N --traits T --seed S --out PREFIX [--generations G]\n"
               "               [--repeated R] [--missing-rate P] [--missing-code C] [--recorded Q]\n"
               "               [--decimals D] [--ped-sex] [--trait-lines] [--sires-per-generation K]\n"
               "               [--test-day D] [--genotyped NG] [--markers M] [--ridge R]\n"
               "               [--genotype-files h22|gin|both] [--alleles K]\n");
  std::exit(2);
}

template <class T>
T parse_number(const char* text, const char* option) {
  T value{};
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text)
    fail(std::string("value of ") + option + " is not a valid number: \"" + text + "\"");
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_animals = false, have_traits = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ped-sex") {
      o.ped_sex = true;
      continue;
    }
    if (a == "--trait-lines") {
      o.trait_lines = true;
      continue;
    }
    if (i + 1 >= argc) fail("option " + a + " needs a value");
    const char* v = argv[++i];
    if (a == "--animals") {
      o.animals = parse_number<std::int64_t>(v, "--animals");
      have_animals = true;
    } else if (a == "--traits") {
      o.traits = parse_number<int>(v, "--traits");
      have_traits = true;
    } else if (a == "--seed") {
      o.seed = parse_number<std::uint64_t>(v, "--seed");
      o.seed_given = true;
    } else if (a == "--out") {
      o.prefix = v;
    } else if (a == "--generations") {
      o.generations = parse_number<int>(v, "--generations");
    } else if (a == "--repeated") {
      o.repeated = parse_number<int>(v, "--repeated");
    } else if (a == "--missing-rate") {
      o.missing_rate = parse_number<double>(v, "--missing-rate");
    } else if (a == "--missing-code") {
      o.missing_code = parse_number<long>(v, "--missing-code");
    } else if (a == "--recorded") {
      o.recorded = parse_number<double>(v, "--recorded");
    } else if (a == "--decimals") {
      o.decimals = parse_number<int>(v, "--decimals");
    } else if (a == "--test-day") {
      o.test_day = parse_number<int>(v, "--test-day");
      if (o.test_day < 3 || o.test_day > 50) fail("--test-day must lie in 3 .. 50");
    } else if (a == "--genotyped") {
      o.genotyped = parse_number<std::int64_t>(v, "--genotyped");
      if (o.genotyped < 1 || o.genotyped > 100000) fail("--genotyped must lie in 1 .. 100000");
    } else if (a == "--markers") {
      o.markers = parse_number<std::int64_t>(v, "--markers");
      if (o.markers < 1 || o.markers > 10000000) fail("--markers must lie in 1 .. 10000000");
    } else if (a == "--ridge") {
      o.ridge = parse_number<double>(v, "--ridge");
      if (!(o.ridge >= 0.0 && o.ridge <= 1.0)) fail("--ridge must lie in [0, 1]");
    } else if (a == "--genotype-files") {
      o.genotype_files = v;
      if (o.genotype_files != "h22" && o.genotype_files != "gin" && o.genotype_files != "both")
        fail("--genotype-files must be h22, gin or both");
    } else if (a == "--alleles") {
      o.alleles = parse_number<std::int64_t>(v, "--alleles");
      if (o.alleles < 1 || o.alleles > 1000000) fail("--alleles must lie in 1 .. 1000000");
    } else if (a == "--sires-per-generation") {
      o.sires = parse_number<std::int64_t>(v, "--sires-per-generation");
      if (o.sires < 1) fail("--sires-per-generation must be at least 1");
    } else {
      fail("unknown option " + a);
    }
  }
  if (!have_animals || !have_traits || !o.seed_given || o.prefix.empty())
    fail("--animals, --traits, --seed and --out are required");
  if (o.animals < 100 || o.animals > 100000000) fail("--animals must lie in 100 .. 100000000");
  if (o.traits < 1 || o.traits > max_traits) fail("--traits must lie in 1 .. 4");
  if (o.test_day > 0 && o.traits > 2) fail("--test-day needs --traits 1 or 2");
  if (o.generations < 2 || o.animals / o.generations < 10)
    fail("--generations must be at least 2 and leave at least 10 animals per generation");
  if (o.repeated < 1 || o.repeated > 20) fail("--repeated must lie in 1 .. 20");
  if (!(o.missing_rate >= 0.0 && o.missing_rate < 1.0)) fail("--missing-rate must lie in [0, 1)");
  if (!(o.recorded > 0.0 && o.recorded <= 1.0)) fail("--recorded must lie in (0, 1]");
  if (o.decimals < 0 || o.decimals > 9) fail("--decimals must lie in 0 .. 9");
  if ((o.genotyped > 0 || o.alleles > 0) && o.test_day > 0) fail("--genotyped and --alleles do not go with --test-day");
  if (o.genotyped > 0 && o.ped_sex) fail("--genotyped does not go with --ped-sex (the pedigree takes the animal type)");
  if (o.genotyped > 0 && o.genotyped > o.animals) fail("--genotyped exceeds --animals");
  if (o.alleles > 0 && (o.repeated > 1 || o.trait_lines))
    fail("--alleles needs one data line per recorded animal (no --repeated, no --trait-lines)");
  return o;
}

// Random numbers: mt19937_64 output turned into deviates by our own code.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Uniform integer on 0 .. n-1 (n >= 1); the tiny modulo bias is irrelevant here.
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(engine_() % static_cast<std::uint64_t>(n)); }
  bool chance(double p) { return uniform() < p; }
  // Standard normal deviate, polar method of Marsaglia (pairs, second one kept).
  double normal() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * f;
    have_spare_ = true;
    return u * f;
  }

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

// Lower Cholesky factor (row-major T x T) of the covariance matrix with the
// given variances and one common correlation.
std::vector<double> cholesky(const double* variance, double correlation, int t) {
  std::vector<double> c(t * t, 0.0), l(t * t, 0.0);
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j)
      c[i * t + j] = (i == j ? 1.0 : correlation) * std::sqrt(variance[i] * variance[j]);
  for (int j = 0; j < t; ++j) {
    double d = c[j * t + j];
    for (int k = 0; k < j; ++k) d -= l[j * t + k] * l[j * t + k];
    l[j * t + j] = std::sqrt(d);
    for (int i = j + 1; i < t; ++i) {
      double s = c[i * t + j];
      for (int k = 0; k < j; ++k) s -= l[i * t + k] * l[j * t + k];
      l[i * t + j] = s / l[j * t + j];
    }
  }
  return l;
}

// x := L z with z a vector of fresh standard normal deviates, times scale.
void correlated_normals(Random& rng, const std::vector<double>& l, int t, double scale, double* x) {
  double z[max_traits];
  for (int i = 0; i < t; ++i) z[i] = rng.normal();
  for (int i = 0; i < t; ++i) {
    double s = 0.0;
    for (int k = 0; k <= i; ++k) s += l[i * t + k] * z[k];
    x[i] = scale * s;
  }
}

// Inbreeding coefficients by Meuwissen & Luo: for animal i the row of L in
// A = L D L' is built by visiting its ancestors from the youngest down, and
// F_i = sum_j L_ij^2 D_j - 1. Parents are numbered below their offspring,
// so a max-heap of ids visits every ancestor after all its descendants.
// An unknown parent counts as F = -1, which gives D_i = 1/2 - (F_s + F_d)/4
// in every case. The walk is bound by memory latency, so what it touches per
// ancestor (parents, D, the running L) lies together in one record.
void inbreeding(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                std::vector<double>& f, std::vector<double>& d) {
  struct Node {
    std::int32_t sire, dam;
    double d, l;
  };
  const std::size_t n = sire.size() - 1;
  std::vector<Node> node(n + 1);
  f.assign(n + 1, 0.0);
  d.assign(n + 1, 0.0);
  f[0] = -1.0;
  std::vector<std::int32_t> heap_store;
  heap_store.reserve(4096);
  std::priority_queue<std::int32_t, std::vector<std::int32_t>> heap(std::less<std::int32_t>(),
                                                                    std::move(heap_store));
  for (std::size_t i = 1; i <= n; ++i) {
    const std::int32_t s = sire[i], m = dam[i];
    d[i] = 0.5 - 0.25 * (f[s] + f[m]);
    node[i] = {s, m, d[i], 0.0};
    if (s == 0 || m == 0) continue;  // F = 0 with an unknown parent
    if (sire[i - 1] == s && dam[i - 1] == m) {  // full sib of the previous animal
      f[i] = f[i - 1];
      continue;
    }
    double sum = 0.0;
    node[i].l = 1.0;
    heap.push(static_cast<std::int32_t>(i));
    while (!heap.empty()) {
      Node& x = node[heap.top()];
      heap.pop();
      const double lj = x.l;
      x.l = 0.0;
      sum += lj * lj * x.d;
      for (std::int32_t p : {x.sire, x.dam}) {
        if (p == 0) continue;
        if (node[p].l == 0.0) heap.push(p);
        node[p].l += 0.5 * lj;
      }
    }
    f[i] = sum - 1.0;
  }
  f[0] = 0.0;
}

// Output through one large buffer flushed with fwrite.
class Writer {
 public:
  explicit Writer(const std::string& name) : name_(name), file_(std::fopen(name.c_str(), "wb")) {
    if (!file_) fail("cannot open " + name + " for writing", false);
    buffer_.resize(1 << 22);
  }
  ~Writer() { close(); }
  void integer(std::int64_t v) {
    room(24);
    pos_ = std::to_chars(buffer_.data() + pos_, buffer_.data() + buffer_.size(), v).ptr - buffer_.data();
  }
  // Fixed-point real; `tiny` is half a unit of the last decimal, below which
  // a negative value is written as zero rather than as "-0.000".
  void real(double v, int decimals, double tiny) {
    room(64);
    if (v < 0.0 && -v < tiny) v = 0.0;
    pos_ = std::to_chars(buffer_.data() + pos_, buffer_.data() + buffer_.size(), v,
                         std::chars_format::fixed, decimals)
               .ptr -
           buffer_.data();
  }
  void put(char c) {
    room(1);
    buffer_[pos_++] = c;
  }
  std::int64_t bytes() const { return written_ + static_cast<std::int64_t>(pos_); }
  void close() {
    if (!file_) return;
    flush();
    if (std::fclose(file_) != 0) fail("error writing " + name_, false);
    file_ = nullptr;
  }

 private:
  void room(std::size_t k) {
    if (pos_ + k > buffer_.size()) flush();
  }
  void flush() {
    if (pos_ && std::fwrite(buffer_.data(), 1, pos_, file_) != pos_) fail("error writing " + name_, false);
    written_ += static_cast<std::int64_t>(pos_);
    pos_ = 0;
  }
  std::string name_;
  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::int64_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const Options o = parse_options(argc, argv);
  const std::int32_t n = static_cast<std::int32_t>(o.animals);
  const int t = o.traits;
  const int ngen = o.generations;
  Random rng(o.seed);
  const Options& opt = o;

  // Generation g holds ids first[g] .. first[g+1]-1; the last one takes the remainder.
  std::vector<std::int32_t> first(ngen + 1);
  for (int g = 0; g < ngen; ++g) first[g] = 1 + static_cast<std::int32_t>(o.animals / ngen) * g;
  first[ngen] = n + 1;

  // ---- pedigree ----
  const std::int32_t nherds = std::max<std::int32_t>(2, n / animals_per_herd);
  std::vector<std::int32_t> sire(n + 1, 0), dam(n + 1, 0), herd(n + 1, 0);
  std::vector<std::int8_t> sex(n + 1, 0);
  std::vector<std::int32_t> generation(n + 1, 0);
  std::vector<std::int32_t> males, females, pool;
  for (int g = 0; g < ngen; ++g) {
    const std::int32_t lo = first[std::max(0, g - window_generations)], hi = first[g] - 1;
    males.clear();
    females.clear();
    for (std::int32_t j = lo; j <= hi; ++j) (sex[j] == 1 ? males : females).push_back(j);
    // sire pool: a random subset of the males of the window (partial shuffle)
    pool = males;
    const std::size_t npool =
        pool.empty() ? 0
        : opt.sires > 0
            ? std::min<std::size_t>(pool.size(), static_cast<std::size_t>(opt.sires))
            : std::max<std::size_t>(1, static_cast<std::size_t>(sire_pool_fraction * static_cast<double>(pool.size()) + 0.5));
    for (std::size_t k = 0; k < npool; ++k)
      std::swap(pool[k], pool[k + static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(pool.size() - k)))]);
    pool.resize(npool);

    for (std::int32_t i = first[g]; i < first[g + 1]; ++i) {
      generation[i] = g;
      sex[i] = rng.chance(0.5) ? 1 : 2;
      if (g > 0) {
        std::int32_t s = 0, m = 0;
        if (!females.empty() && !rng.chance(unknown_dam_rate)) m = females[rng.below(static_cast<std::int64_t>(females.size()))];
        if (!pool.empty() && !rng.chance(unknown_sire_rate)) {
          s = pool[rng.below(static_cast<std::int64_t>(pool.size()))];
          if (m != 0 && rng.chance(related_mating_rate)) {
            // mating among relatives: the dam's sire, else her maternal grandsire
            if (sire[m] >= lo) s = sire[m];
            else if (dam[m] != 0 && sire[dam[m]] >= lo) s = sire[dam[m]];
          }
        }
        sire[i] = s;
        dam[i] = m;
      }
      herd[i] = dam[i] != 0 ? herd[dam[i]] : 1 + static_cast<std::int32_t>(rng.below(nherds));
    }
  }

  std::vector<double> f, d;
  inbreeding(sire, dam, f, d);

  // ---- genetic values ----
  const std::vector<double> lg = cholesky(genetic_variance, genetic_correlation, t);
  const std::vector<double> lr = cholesky(residual_variance, residual_correlation, t);
  std::vector<double> a(static_cast<std::size_t>(n + 1) * t, 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    double* ai = &a[static_cast<std::size_t>(i) * t];
    correlated_normals(rng, lg, t, std::sqrt(d[i]), ai);
    for (int k = 0; k < t; ++k)
      ai[k] += 0.5 * (a[static_cast<std::size_t>(sire[i]) * t + k] + a[static_cast<std::size_t>(dam[i]) * t + k]);
  }

  // ---- herd-year-season effects: year 1 is the founders' birth year ----
  const std::int32_t nyears = ngen + o.repeated - 1;
  const std::int64_t nhys = static_cast<std::int64_t>(nherds) * nyears * seasons;
  std::vector<double> hys_effect(static_cast<std::size_t>(nhys) * t);
  {
    std::vector<double> sd(t);
    for (int k = 0; k < t; ++k) sd[k] = std::sqrt(hys_variance[k]);
    for (std::int64_t h = 0; h < nhys; ++h)
      for (int k = 0; k < t; ++k) hys_effect[h * t + k] = sd[k] * rng.normal();
  }
  std::vector<bool> hys_used(nhys, false);

  // ---- files ----
  // The pedigree, with the animal type (1, or 2 for a genotyped animal) as
  // its last column when types are given.
  const auto write_pedigree = [&](const std::vector<char>* types) {
    Writer ped(o.prefix + ".ped");
    for (std::int32_t i = 1; i <= n; ++i) {
      ped.integer(i);
      ped.put(' ');
      ped.integer(sire[i]);
      ped.put(' ');
      ped.integer(dam[i]);
      if (o.ped_sex) {
        ped.put(' ');
        ped.integer(sex[i]);
      }
      if (types) {
        ped.put(' ');
        ped.integer((*types)[static_cast<std::size_t>(i)] ? 2 : 1);
      }
      ped.put('\n');
    }
    ped.close();
    return ped.bytes();
  };
  std::int64_t ped_bytes = write_pedigree(nullptr);

  if (o.test_day > 0) {
    // Random-regression coefficients: genetic (inherited) and permanent.
    const double ka[2] = {3.0, 1.0}, kp[2] = {2.0, 0.5};
    const std::vector<double> la = cholesky(ka, 0.5 / std::sqrt(3.0), 2);
    const std::vector<double> lp = cholesky(kp, 0.3 / std::sqrt(1.0), 2);
    std::vector<double> ar(static_cast<std::size_t>(n + 1) * 2, 0.0);
    for (std::int32_t i = 1; i <= n; ++i) {
      double* ai = &ar[static_cast<std::size_t>(i) * 2];
      correlated_normals(rng, la, 2, std::sqrt(d[i]), ai);
      for (int k = 0; k < 2; ++k)
        ai[k] += 0.5 * (ar[static_cast<std::size_t>(sire[i]) * 2 + k] + ar[static_cast<std::size_t>(dam[i]) * 2 + k]);
    }
    Writer dat(o.prefix + ".dat");
    const double tiny = 0.5 * std::pow(10.0, -o.decimals);
    std::int64_t nrecords = 0, nrecorded = 0;
    for (std::int32_t i = first[1]; i <= n; ++i) {
      if (!rng.chance(o.recorded)) continue;
      ++nrecorded;
      double p[2];
      correlated_normals(rng, lp, 2, 1.0, p);
      const int nrec = o.test_day - 2 + static_cast<int>(rng.below(5));
      const std::int32_t year = generation[i] + 1;
      const std::int64_t start_season = 1 + rng.below(seasons);
      for (int r = 0; r < nrec; ++r) {
        // One test day in each of nrec equal stretches of the lactation.
        const std::int64_t dim = 5 + (300 * r) / nrec + rng.below(std::max(1, 300 / nrec));
        const std::int64_t season = 1 + (start_season - 1 + (dim / 91)) % seasons;
        const std::int64_t hys = (static_cast<std::int64_t>(herd[i] - 1) * nyears + (year - 1)) * seasons + season;
        hys_used[hys - 1] = true;
        const double x = -1.0 + 2.0 * static_cast<double>(dim - 5) / 300.0;
        const double phi0 = std::sqrt(0.5), phi1 = std::sqrt(1.5) * x;
        const double* ai = &ar[static_cast<std::size_t>(i) * 2];
        const double z1 = rng.normal();
        const double y = trait_mean[0] + hys_effect[static_cast<std::size_t>(hys - 1) * o.traits] +
                         (sex[i] == 1 ? male_effect[0] : 0.0) + phi0 * (ai[0] + p[0]) + phi1 * (ai[1] + p[1]) +
                         2.0 * z1;
        const double shared = phi0 * (ai[0] + p[0]) + phi1 * (ai[1] + p[1]);
        dat.integer(i);
        dat.put(' ');
        dat.integer(i);
        dat.put(' ');
        dat.integer(hys);
        dat.put(' ');
        dat.integer(sex[i]);
        dat.put(' ');
        dat.integer(dim);
        dat.put(' ');
        dat.real(y, o.decimals, tiny);
        if (o.traits == 2) {
          // The second trait: 0.6 times the same regressions, a residual
          // of variance 2.75 with a covariance of 1 with the first's.
          const double y2 = trait_mean[1] + hys_effect[static_cast<std::size_t>(hys - 1) * 2 + 1] +
                            (sex[i] == 1 ? male_effect[1] : 0.0) + 0.6 * shared + 0.5 * z1 +
                            std::sqrt(2.5) * rng.normal();
          dat.put(' ');
          dat.real(y2, o.decimals, tiny);
        }
        dat.put('\n');
        ++nrecords;
      }
    }
    dat.close();
    std::printf("gendata: %lld animals, %lld recorded, %lld test-day records, %lld herd-year-seasons\n",
                static_cast<long long>(n), static_cast<long long>(nrecorded), static_cast<long long>(nrecords),
                static_cast<long long>(std::count(hys_used.begin(), hys_used.end(), true)));
    return 0;
  }

  Writer dat(o.prefix + ".dat");
  const double tiny = 0.5 * std::pow(10.0, -o.decimals);
  std::int64_t nrecords = 0, nrecorded = 0, nmissing = 0;
  double e[max_traits];
  std::vector<char> recorded(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int32_t> line_animal;
  for (std::int32_t i = first[1]; i <= n; ++i) {
    if (!rng.chance(o.recorded)) continue;
    ++nrecorded;
    recorded[static_cast<std::size_t>(i)] = 1;
    if (o.alleles > 0) line_animal.push_back(i);
    const int nrec = o.repeated > 1 ? 1 + static_cast<int>(rng.below(o.repeated)) : 1;
    const std::int64_t first_age = 200 + rng.below(201);
    for (int r = 0; r < nrec; ++r) {
      const std::int32_t year = generation[i] + 1 + r;
      const std::int64_t season = 1 + rng.below(seasons);
      const std::int64_t hys = (static_cast<std::int64_t>(herd[i] - 1) * nyears + (year - 1)) * seasons + season;
      hys_used[hys - 1] = true;
      const std::int64_t age = first_age + 365 * r + (r > 0 ? rng.below(31) - 15 : 0);
      correlated_normals(rng, lr, t, 1.0, e);
      bool missing[max_traits] = {false, false, false, false};
      if (t > 1) {
        int present = 0;
        for (int k = 0; k < t; ++k) {
          missing[k] = rng.chance(o.missing_rate);
          present += !missing[k];
        }
        if (present == 0) missing[rng.below(t)] = false;
      }
      const auto key = [&] {
        dat.integer(i);
        dat.put(' ');
        dat.integer(hys);
        dat.put(' ');
        dat.integer(sex[i]);
        dat.put(' ');
        dat.integer(age);
      };
      if (!o.trait_lines) key();
      for (int k = 0; k < t; ++k) {
        if (missing[k]) ++nmissing;
        if (o.trait_lines) {
          // A missing value is simply not written.
          if (missing[k]) continue;
          dat.integer(k + 1);
          dat.put(' ');
          key();
        }
        dat.put(' ');
        if (missing[k]) {
          dat.integer(o.missing_code);
          continue;
        }
        const double y = trait_mean[k] + hys_effect[(hys - 1) * t + k] + (sex[i] == 1 ? male_effect[k] : 0.0) +
                         age_slope[k] * static_cast<double>(age - 300) + a[static_cast<std::size_t>(i) * t + k] + e[k];
        dat.real(y, o.decimals, tiny);
        if (o.trait_lines) dat.put('\n');
      }
      if (!o.trait_lines) dat.put('\n');
      ++nrecords;
    }
  }
  dat.close();

  // ---- genotypes ----
  if (o.genotyped > 0 || o.alleles > 0) {
    gendata::GenotypeInput gin;
    gin.animals = n;
    gin.sire = &sire;
    gin.dam = &dam;
    gin.d = &d;
    gin.generation = &generation;
    gin.recorded = &recorded;
    gin.line_animal = &line_animal;
    gin.generations = ngen;
    gin.genotyped = o.genotyped;
    gin.markers = o.markers;
    gin.ridge = o.ridge;
    gin.write_h22 = o.genotyped > 0 && o.genotype_files != "gin";
    gin.write_gin = o.genotyped > 0 && o.genotype_files != "h22";
    gin.alleles = o.alleles;
    const std::size_t slash = o.prefix.find_last_of('/');
    gin.dir = slash == std::string::npos ? std::string() : o.prefix.substr(0, slash);
    gin.seed = o.seed;
    std::vector<char> types;
    const gendata::GenotypeSummary gs = gendata::make_genotypes(gin, types);
    if (o.genotyped > 0) ped_bytes = write_pedigree(&types);
    std::printf(
        "gendata: genotypes: %lld genotyped (%lld in their pedigree), %lld markers (%lld polymorphic among "
        "the genotyped), log|H| %.10g, %lld elements of H-inverse; drop %.2f s, A22 %.2f s, G %.2f s, "
        "inverses %.2f s, files %.2f s\n",
        static_cast<long long>(gs.genotyped), static_cast<long long>(gs.ancestors),
        static_cast<long long>(gs.markers), static_cast<long long>(gs.polymorphic), gs.logdet_h,
        static_cast<long long>(gs.gin_elements), gs.seconds_drop, gs.seconds_a22, gs.seconds_g, gs.seconds_invert,
        gs.seconds_write);
  }

  // ---- summary ----
  double fsum = 0.0, fmax = 0.0;
  std::int64_t ninbred = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    fsum += f[i];
    fmax = std::max(fmax, f[i]);
    ninbred += f[i] > 0.0;
  }
  const std::int64_t nhys_used = std::count(hys_used.begin(), hys_used.end(), true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "gendata: %d animals (%d founders, %d generations, %d herds), %lld records of %lld animals, %d trait%s, "
      "%lld missing values, %lld hys levels, mean F %.6f, max F %.4f, %lld inbred; %s.ped %lld bytes, "
      "%s.dat %lld bytes; %.2f s\n",
      n, first[1] - 1, ngen, nherds, static_cast<long long>(nrecords), static_cast<long long>(nrecorded), t,
      t > 1 ? "s" : "", static_cast<long long>(nmissing), static_cast<long long>(nhys_used), fsum / n, fmax,
      static_cast<long long>(ninbred), o.prefix.c_str(), static_cast<long long>(ped_bytes), o.prefix.c_str(),
      static_cast<long long>(dat.bytes()), seconds);
  return 0;
}
