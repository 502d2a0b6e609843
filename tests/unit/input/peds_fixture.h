// A fixture for the pedigree steps: the data-file fixture with an animal
// model of one trait (data columns animal, herd, trait) whose one random
// effect "animal" has the covariance option "NRM", and the pedigree state
// blocks at their start values.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/whole_files.h"
#include "data_fixture.h"
#include "input/pedigree/pedfile.h"
#include "input/pedigree/pedigree_list.h"
#include "input/pedigree/reducepeds.h"
#include "state/geneticgroups.h"
#include "state/hash_tables.h"
#include "state/nnrminverse.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil::testing {

class PedsFixture : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    reset_peds();
  }
  void TearDown() override {
    close_pedfile(1);
    reset_peds();
    DataFixture::TearDown();
  }
  static void reset_peds() {
    pedigreelist = PedigreelistBlock{};
    geneticgroups = GeneticgroupsBlock{};
    singlestep = SinglestepBlock{};
    nnrminverse = NnrminverseBlock{};
    hash_tables = HashTablesBlock{};
  }

  // One trait, random effects named in names, each with its option; the
  // first is fitted on data column 1.
  static void animal_model(const std::vector<std::pair<std::string, std::string>>& effects = {{"animal", "NRM"}}) {
    all_traits_model(1);
    options.pedigrees = true;
    const std::int32_t kr = static_cast<std::int32_t>(effects.size());
    numbers.krand = kr;
    numbers.mrand = std::max(kr, 1);
    numbers.nrand(1) = kr;
    model.krandom.assign(1, std::max(kr, 1), "");
    model.kovrnd.assign(1, std::max(kr, 1), "IDE");
    model.diagonal.assign(1, std::max(kr, 1), false);
    model.kkfit.assign(1, std::max(kr, 1), 1);
    model.kranno.assign(std::max(kr, 1), 1, 0);
    model.kranno2.assign(std::max(kr, 1), 1, 0);
    model.ngeneff.assign(1, 1, 0);
    mudmap.rn_dcolno.assign(7, 1, -99);
    for (std::int32_t k = 1; k <= kr; ++k) {
      model.krandom(k) = effects[static_cast<std::size_t>(k - 1)].first;
      model.kovrnd(k) = effects[static_cast<std::size_t>(k - 1)].second;
      model.kranno(k, 1) = k;
      mudmap.rn_dcolno(k, 1) = 1;
      if (model.kovrnd(k) == "NRM" || model.kovrnd(k) == "SEX") ++model.ngeneff(1);
    }
  }

  void ped_file(const std::string& text, const std::string& name = "test.ped") {
    dir_.write(name, text);
    filenames.pedfile = name;
  }

  // The identity list as (identity, sire identity, dam identity).
  static std::vector<std::array<std::int32_t, 3>> listed() {
    std::vector<std::array<std::int32_t, 3>> v;
    const auto& id = pedigreelist.idvec;
    for (std::int32_t i = 1; i <= numbers.nanim; ++i) {
      const std::int32_t s = pedigreelist.jdvec(i), d = pedigreelist.kdvec(i);
      v.push_back({id(i), s > 0 ? id(s) : 0, d > 0 ? id(d) : 0});
    }
    return v;
  }

  // Column r of the pruned copies as (identity, sire identity, dam identity).
  static std::vector<std::array<std::int32_t, 3>> pruned(std::int32_t r = 1) {
    std::vector<std::array<std::int32_t, 3>> v;
    const auto& id = pedigreelist.idwec;
    for (std::int32_t i = 1; i <= pedigreelist.nannew(r); ++i) {
      const std::int32_t s = pedigreelist.jdwec(i, r), d = pedigreelist.kdwec(i, r);
      v.push_back({id(i, r), s > 0 ? id(s, r) : 0, d > 0 ? id(d, r) : 0});
    }
    return v;
  }

  // A file as the run would leave it: the pedigree summary, which the
  // relationship inverses complete later, is put in place first.
  std::string read(const std::string& name) {
    base::finish_all_staged();
    return dir_.read(name);
  }
};

using Trio = std::array<std::int32_t, 3>;

}  // namespace tarsil::testing
