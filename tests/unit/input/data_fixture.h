// A fixture for the data-file passes: each test runs in a fresh folder (stops
// write the log there) with the state blocks that the passes read at their
// start values, no staged result file of another test, and a small model
// that the test adjusts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/stops.h"
#include "base/whole_files.h"
#include "input/data/datfile.h"
#include "services/trzroutines.h"
#include "run_tarsil.h"
#include "scratch_dir.h"
#include "state/data_incore.h"
#include "state/datafile.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

// Expects part to occur in text.
#define EXPECT_HAS(text, part)                                                     \
  EXPECT_NE(std::string(text).find(part), std::string::npos) << "missing: " << (part) \
                                                             << "\nin:\n" << (text)

namespace tarsil::testing {

class DataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    base::discard_staged();
    close_trzlog();
    reset_blocks();
  }
  void TearDown() override {
    reset_blocks();
    close_trzlog();
    base::discard_staged();
    std::filesystem::current_path(old_);
  }
  static void reset_blocks() {
    errorlines = ErrorlinesBlock{};
    options = OptionsBlock{};
    filenames = FilenamesBlock{};
    datafile = DatafileBlock{};
    data_incore = DataIncoreBlock{};
    means = MeansBlock{};
    levels = LevelsBlock{};
    model = ModelBlock{};
    mudmap = MudmapBlock{};
    numbers = NumbersBlock{};
    numbers.ibig = 2147483647;
    datafile.nd1print = 50000;
  }

  // nq traits, every record holding all of them: columns
  // (animal, herd, trait 1 .. trait nq), missing code -99.
  static void all_traits_model(std::int32_t nq) {
    options.equal_model = true;
    numbers.nq = nq;
    datafile.iq_newno.fill(-1);
    datafile.ndatcol.fill(0);
    datafile.missvalue.fill(-99);
    for (std::int32_t q = 1; q <= nq; ++q) {
      datafile.ndatcol(q) = 2 + nq;
      datafile.iq_newno(q) = q;
    }
    common_blocks(nq);
    for (std::int32_t q = 1; q <= nq; ++q) {
      mudmap.subject(q) = 1;
      mudmap.tr_dcolno(q) = 2 + q;
    }
  }

  // nq traits, one per record, the trait number first: columns
  // (trait, animal, herd, value, covariable).
  static void trait_number_model(std::int32_t nq) {
    options.equal_model = false;
    numbers.nq = nq;
    datafile.iq_newno.fill(-1);
    datafile.ndatcol.fill(0);
    datafile.missvalue.fill(-99);
    for (std::int32_t q = 1; q <= nq; ++q) {
      datafile.ndatcol(q) = 5;
      datafile.iq_newno(q) = q;
    }
    common_blocks(nq);
    for (std::int32_t q = 1; q <= nq; ++q) {
      mudmap.subject(q) = 2;
      mudmap.tr_dcolno(q) = 4;
      numbers.ncov(q) = 1;
      mudmap.cv_dcolno(1, q) = 5;
      model.covar(1, q) = "age";
      model.covzer(1, q) = "FIT";
    }
  }

  static void common_blocks(std::int32_t nq) {
    for (auto* v : {&numbers.nrand, &numbers.nfix, &numbers.ncov, &numbers.next,
                    &numbers.nmeta})
      v->assign(1, nq, 0);
    mudmap.tr_dcolno.assign(1, nq, 0);
    mudmap.subject.assign(1, nq, -1);
    mudmap.peq_dcolno.assign(1, nq, 0);
    mudmap.cv_dcolno.allocate(19, nq);
    mudmap.mm_dcolno.allocate(4, nq);
    mudmap.fx_dcolno.allocate(29, nq);
    mudmap.fx_dcolno2.allocate(29, nq);
    mudmap.fx_interact.allocate(29, nq);
    mudmap.rn_dcolno.allocate(7, nq);
    mudmap.ex_dcolno.allocate(9, nq);
    mudmap.cv_nesteffno.allocate(19, nq);
  }

  // Writes the data file and names it in filenames.datfile.
  void data_file(const std::string& text, const std::string& name = "test.dat") {
    dir_.write(name, text);
    filenames.datfile = name;
  }

  // One record of a pass.
  struct Rec {
    std::vector<double> v;
    std::int32_t iq = 0;
    bool skip = false, end = false;
  };
  static Rec next(std::int32_t unit = 1) {
    const std::int32_t mcol = datfile_mcol();
    base::Vec<double> dvec(std::max(mcol, 1), "dvec");
    Rec r;
    r.iq = 1;
    getrec_dvec(dvec, mcol, unit, datafile.ndatrec, datafile.ndatsub, r.iq, r.skip, r.end);
    if (!r.end) r.v.assign(dvec.begin(), dvec.begin() + mcol);
    return r;
  }
  // Every record of a pass from the start, skipped ones included.
  static std::vector<Rec> all_records() {
    std::vector<Rec> out;
    for (;;) {
      Rec r = next();
      if (r.end) break;
      out.push_back(r);
    }
    return out;
  }

  // Runs body with standard output captured (kept in out_); the stop text,
  // "" when it returns. An internal fault is never the stop a test of these
  // passes looks for: it fails the test.
  template <class F>
  std::string stop_of(F&& body) {
    const Outcome r = outcome_of(std::forward<F>(body));
    if (r.internal_fault) ADD_FAILURE() << "internal fault: " << r.stop;
    return r.stop;
  }
  // The same, telling how body ended.
  template <class F>
  Outcome outcome_of(F&& body) {
    Outcome r = capture(std::forward<F>(body));
    out_ = r.out;
    return r;
  }
  template <class F>
  std::string output_of(F&& body) {
    ::testing::internal::CaptureStdout();
    try {
      body();
    } catch (...) {
      out_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
    out_ = ::testing::internal::GetCapturedStdout();
    return out_;
  }

  TempDir dir_;
  std::filesystem::path old_;
  std::string out_;
};

}  // namespace tarsil::testing
