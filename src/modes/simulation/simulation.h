// The simulation run: replicate data sets in the layout of the analysis's
// data file, with trait values made of the trait mean, random effects drawn
// from the model's covariance matrices (through the pedigree for NRM
// effects) and residuals drawn jointly per subject. Fixed effects are zero.
//
// The driver simulate_data (modes/simulate_data.h) owns the working set
// below; its inner steps share it. Declared here for tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/arraynd.h"
#include "base/records.h"
#include "base/format.h"
#include "state/model.h"
#include "state/options.h"

namespace tarsil::simulate_data_ops {

// The effect codes of one subject, as the first pass found them.
struct SubjectCodes {
  std::int32_t kk = 0;    // records
  std::int32_t nobs = 0;  // observations
  std::vector<std::int32_t> mark;    // observations per trait (1..nq at [q-1])
  std::vector<std::int32_t> iraand;  // (random effect j, record r) at [(r-1) mrand + j-1]
  std::vector<std::int32_t> ifiix;   // (fixed effect j, record r) at [(r-1) mfix + j-1]
  std::vector<std::int32_t> ynq;     // trait of observation r at [r-1]
  std::vector<std::int32_t> iitime;  // time indicator of record r (carry_tvar only)
  std::vector<std::int32_t> imeta;   // (control variable j, record r) at [(r-1) mmeta + j-1] (randreg only)
  std::vector<std::int32_t> igroup;  // social group of record r (socialint only)
};

// A record of a replicate with social effects, held until the effects of
// its group mates are added.
struct HeldRecord {
  std::int32_t q = 0;
  std::int32_t group = 0, own = 0, step = 0;  // social group, own level and step of the social effect
  std::vector<double> dvec, simval;
};

// The factor of one random effect's covariance matrix, formed once a run.
struct EffectFactor {
  std::int32_t q = 0, r = 0, n = 0;
  base::Mat<double> chol{"chol"};
  base::Mat<bool> llchol{"llchol"};
};

struct Work {
  std::int32_t ncol = 0, mfit = 0, mrand = 0, mfix = 0, mmeta = 0, nq = 0, mobs = 0;
  double ztol = 0;
  base::Vec<double> dvec{"dvec"};
  base::Vec<double> simval{"simval"};  // (0..mrand)
  base::Mat<double> simcov{"simcov"}, simtot{"simtot"};  // (nh, 0..krand)
  base::Mat<double> sige{"sige"}, sigr{"sigr"};
  base::ArrayND<double, 3> rrvec{"rrvec"};  // (row, level, effect)
  std::vector<std::int32_t> mark0;
  base::Mat<std::int32_t> nncove{"nncove"};
  base::Mat<double> sscove{"sscove"};
  std::vector<EffectFactor> factors;  // (1..krand at [k])
  std::vector<double> subject_codes;  // code of each subject, for the check of later passes
  std::string recfile;                // recoded5.bin
  bool have_format = false;
  base::Format format{"(a)"};         // the SIMULFMT layout
  std::ofstream out;                  // the replicate's file
  // The residual factor of the last subject, reused while the pattern of
  // observations stays the same.
  std::vector<std::int32_t> last_mark;
  std::vector<std::int32_t> last_steps;
  std::vector<HeldRecord> held;  // the replicate's records, with social effects  // random regressions: (trait, step) of each record
  std::int32_t last_nobs = -1;
  base::Mat<double> cholres{"cholres"};
  base::Mat<bool> llcholres{"llcholres"};
};
inline Work work;

// The unit on which the run reads the data file.
inline constexpr std::int32_t iun_dat = 1;

// Name of replicate r: SimData001.dat .. SimData999.dat, then as many
// digits as the number has (SimData1000.dat).
std::string replicate_file_name(std::int32_t r);

// The checks that need no data: the covariance options, the levels and the
// trait numbers of every matrix, and the SIMULFMT layout.
void check_model();
void gather_sim();
void set_sigres_muv();
void set_sigres_rreg();
void factor_randeffs();
void sample_randeffs();
void sample_fixeffs();
void makedata_muv(std::int32_t subject, base::RecordReader& codes);
void makedata_rreg(std::int32_t subject, base::RecordReader& codes);
void make_social();
// Model-wide number of random effect j of trait q.
inline std::int32_t effect_of(std::int32_t j, std::int32_t q) {
  std::int32_t e = model.nranno(j, q);
  if (e == 0 && options.sigam) e = model.nranno2(j, q);
  return e;
}
// Row of the matrix of random effect j (model-wide e) of trait q that the
// trait takes.
inline std::int32_t row_of(std::int32_t j, std::int32_t q, std::int32_t e) {
  std::int32_t row = model.iqrun(q, j);
  if (model.ksigam.allocated() && e <= model.ksigam.ubound() && model.ksigam(e) != 0) row += model.add_sigam(j, q);
  return row;
}
// Stops the run: the data file no longer holds at subject the records its
// first pass found.
[[noreturn]] void data_changed(std::int32_t subject);
// The factor by which the sum of the group mates' social effects is
// multiplied for a group of n entries.
double mates_factor(std::int32_t n, std::int32_t q);

}  // namespace tarsil::simulate_data_ops
