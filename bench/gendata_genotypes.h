// Genotypes for the generator of synthetic data (bench/gendata): markers
// dropped through the pedigree, the genomic relationship matrix of the
// genotyped animals and the files of a single-step analysis built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gendata {

struct GenotypeInput {
  std::int32_t animals = 0;                  // 1..animals, parents numbered below offspring
  const std::vector<std::int32_t>* sire = nullptr;  // 0 unknown; index 0 unused
  const std::vector<std::int32_t>* dam = nullptr;
  const std::vector<double>* d = nullptr;     // Mendelian-sampling variances (A = T D T')
  const std::vector<std::int32_t>* generation = nullptr;
  const std::vector<char>* recorded = nullptr;  // 1: the animal has a record
  const std::vector<std::int32_t>* line_animal = nullptr;  // animal of each data line (for --alleles)
  int generations = 0;
  std::int64_t genotyped = 0;  // number of genotyped animals
  std::int64_t markers = 0;    // markers of G
  double ridge = 0.0;          // added to the diagonal of G
  bool write_h22 = false;      // H22grm.bin and deth.dat (REML with "HIN")
  bool write_gin = false;      // animal.bin and animal.codes (H-inverse, --s1step)
  std::int64_t alleles = 0;    // SNPs written to QTLAllels.dat
  std::string dir;             // folder of the files
  std::uint64_t seed = 0;
};

struct GenotypeSummary {
  std::int64_t genotyped = 0, ancestors = 0, markers = 0, polymorphic = 0, gin_elements = 0;
  double seconds_drop = 0, seconds_a22 = 0, seconds_g = 0, seconds_invert = 0, seconds_write = 0;
  double logdet_h = 0;
};

// Chooses the genotyped animals (a vector of 1/0 per animal, index 0
// unused), simulates the markers and writes the files asked for. Stops the
// program with status 2 on a failure (a matrix that is not positive
// definite, a file that cannot be written).
GenotypeSummary make_genotypes(const GenotypeInput& in, std::vector<char>& is_genotyped);

}  // namespace gendata
