// Timing of the inbreeding algorithms and the relationship inverses on a
// pedigree written by gendata (animal sire dam [sex], animals numbered from
// 1, parents below their offspring).
//
//   nrm_bench PEDFILE [--skip-tier] [--skip-xlinked]
//
// Prints one line per kernel with its wall-clock seconds; run it under
// /usr/bin/time -v for the peak memory.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/freereader.h"
#include "base/stops.h"
#include "relationships/nrminverse.h"
#include "state/linked_list.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

using namespace tarsil;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counts the elements of the inverse and allocates the list for them.
void fresh_list(const char* code, std::int32_t n) {
  auto t0 = std::chrono::steady_clock::now();
  std::int32_t capacity = 0;
  nnrm_count(code, n, 1, capacity);
  // nnrm_count leaves the element count in the global nnrminverse.nnrm, so it has to run before
  // the list can be sized. The capacity it also returns is not used here.
  const std::int32_t count = nnrminverse.nnrm;
  alloc_lnklst(n, count, true);
  linked_list.lnktxt = "NRMInv";
  std::printf("count and allocation (%s)   %8.3f s  elements %d\n", code, seconds_since(t0), count);
}

// Frees the four arrays before the next fresh_list, so that the autosomal and the X-linked list
// are not held together and do not add up in the peak memory. The scalars of linked_list, lnkint
// among them, keep their values for the second inverse.
void release_list() {
  linked_list.ifirst.deallocate();
  linked_list.inext.deallocate();
  linked_list.ivcol.deallocate();
  linked_list.zhz.deallocate();
}

// Returns the mean, not the sum: coefficients 0, 0, 0.25 and 0.25 give 0.125, and an empty
// pedigree gives 0. It reads whatever the last algorithm left in column 1, so call it before the
// next one runs.
double sum_inbreeding(std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) s += nnrminverse.inbreed(i, 1);
  return n > 0 ? s / n : 0.0;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nrm_bench PEDFILE [--skip-tier] [--skip-xlinked]\n";
    return 2;
  }
  bool skip_tier = false, skip_xlinked = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--skip-tier") skip_tier = true;
    else if (a == "--skip-xlinked") skip_xlinked = true;
  }
  options.terse = true;
  linked_list.lnkint = 2147483647;  // no progress lines in the timings

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::int32_t> sire, dam, sex;
  {
    base::FreeReader in(argv[1]);
    while (in.next_record(base::FreeReader::Comments::skipped)) {
      in.require_items(3);
      // Item 1 is not read: the k-th record is taken as animal k, so the records must stand in the
      // order 1, 2, 3 and so on.
      sire.push_back(in.item_int32(2));
      dam.push_back(in.item_int32(3));
      // A record without a fourth item gets sex 0, which later rules out the X-linked part.
      sex.push_back(in.item_count() >= 4 ? in.item_int32(4) : 0);
    }
  }
  const auto n = static_cast<std::int32_t>(sire.size());
  PedigreelistBlock& pl = pedigreelist;
  pl.idwec.allocate(1, n, 1, 1);
  pl.jdwec.allocate(1, n, 1, 1);
  pl.kdwec.allocate(1, n, 1, 1);
  pl.jwsex.allocate(1, n, 1, 1);
  bool have_sex = true;
  for (std::int32_t i = 1; i <= n; ++i) {
    pl.idwec(i, 1) = i;
    pl.jdwec(i, 1) = sire[static_cast<std::size_t>(i - 1)];
    pl.kdwec(i, 1) = dam[static_cast<std::size_t>(i - 1)];
    pl.jwsex(i, 1) = sex[static_cast<std::size_t>(i - 1)];
    // One animal with a code other than 1 or 2 is enough to skip the X-linked kernels for the
    // whole pedigree.
    if (pl.jwsex(i, 1) != 1 && pl.jwsex(i, 1) != 2) have_sex = false;
  }
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity and
  // raise the peak that is being measured.
  std::vector<std::int32_t>().swap(sire);
  std::vector<std::int32_t>().swap(dam);
  std::vector<std::int32_t>().swap(sex);
  nnrminverse.inbreed.assign(n, 1, 0.0);
  nnrminverse.inbrset.assign(1, 1, false);
  nnrminverse.nrmdiag.assign(1, n, 0.0);
  randasfix.asfixed.assign(0, n, false);
  std::printf("animals %d  read %.2f s\n", n, seconds_since(t0));

  // The depth of the pedigree, by which a run chooses Tier's algorithm or,
  // for a pedigree too deep for its tree, the one of Meuwissen and Luo.
  t0 = std::chrono::steady_clock::now();
  const std::int32_t back = nrm_inverse::ancestor_generations(1, n);
  std::printf("generations back %d (Tier traces %d) %8.3f s\n", back, nrm_inverse::tirbo_generations(), seconds_since(t0));
  // A depth equal to the limit still runs Tier's algorithm; only a deeper pedigree gets the
  // message.
  if (!skip_tier && back > nrm_inverse::tirbo_generations()) {
    std::printf("inbreeding (Tier)           too deep: a run takes Meuwissen-Luo\n");
  } else if (!skip_tier) {
    t0 = std::chrono::steady_clock::now();
    nrm_inverse::Context ctx;
    nrm_inverse::inbreed_tirbo(ctx, 1, n);
    std::printf("inbreeding (Tier)           %8.3f s  mean F %.6f\n", seconds_since(t0), sum_inbreeding(n));
  }
  t0 = std::chrono::steady_clock::now();
  bool done = false;
  // Runs even when Tier's was skipped, so the coefficients are in place before the autosomal
  // inverse.
  inbreed_meuwissen(1, n, done);
  std::printf("inbreeding (Meuwissen-Luo)  %8.3f s  mean F %.6f\n", seconds_since(t0), sum_inbreeding(n));

  fresh_list("NRM", n);
  // Cleared before each inverse, so that the log determinant printed after it carries nothing over
  // from an earlier one.
  nnrminverse.detl = 0.0;
  t0 = std::chrono::steady_clock::now();
  nrm_inverse::animal_nrm(1, n);
  std::printf("inverse (autosomal)         %8.3f s  elements %d  log det %.6f\n", seconds_since(t0), nnrminverse.nnrm,
              nnrminverse.detl);
  release_list();

  if (have_sex && !skip_xlinked) {
    t0 = std::chrono::steady_clock::now();
    // Replaces the autosomal coefficients in inbreed, so it must come after the autosomal inverse.
    nrm_inverse::inbreed_xxlink(1, n);
    std::printf("inbreeding (X-linked)       %8.3f s  mean F %.6f\n", seconds_since(t0), sum_inbreeding(n));
    fresh_list("SEX", n);
    nnrminverse.detl = 0.0;
    t0 = std::chrono::steady_clock::now();
    nrm_inverse::animal_xlink(1, n);
    std::printf("inverse (X-linked)          %8.3f s  elements %d  log det %.6f\n", seconds_since(t0), nnrminverse.nnrm,
                nnrminverse.detl);
    release_list();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ProgrammedStop& s) {
    std::cerr << s.text() << '\n';
    return 1;
  } catch (const NormalEnd&) {
    return 0;
  }
}
