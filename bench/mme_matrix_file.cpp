// Writes the coefficient matrix of the animal model of bench/mme_model.h on
// gendata files as a matrix file of the inversion mode (row, column, value
// a line, lower triangle; the right-hand-side row left out), for timing
// tarsil --invspa beside one factorisation of the same model.
//
//   mme_matrix_file PREFIX OUTFILE [--traits T]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/stops.h"
#include "mme_model.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: mme_matrix_file PREFIX OUTFILE [--traits T]\n";
    return 2;
  }
  int traits = 1;
  for (int i = 3; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--traits") == 0) traits = std::atoi(argv[i + 1]);
  try {
    bench::ModelInfo info;
    const bench::LowerCsc a = bench::build_animal_model(argv[1], traits, info);
    const std::int32_t n = a.n - 1;  // the right-hand-side row is the last
    std::FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    std::int64_t lines = 0;
    for (std::int32_t j = 0; j < n; ++j)
      for (std::int64_t p = a.colptr[static_cast<std::size_t>(j)]; p < a.colptr[static_cast<std::size_t>(j) + 1]; ++p) {
        const std::int32_t r = a.row[static_cast<std::size_t>(p)];
        if (r >= n) continue;
        std::fprintf(f, "%d %d %.17g\n", r + 1, j + 1, a.val[static_cast<std::size_t>(p)]);
        ++lines;
      }
    if (std::fclose(f) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    std::cout << "order " << n << ", " << lines << " elements written to " << argv[2] << "\n";
  } catch (const tarsil::ProgrammedStop& e) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  return 0;
}
