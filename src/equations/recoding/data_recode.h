// Recoding of the data into equation numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace tarsil {

// Second pass over the data: writes recoded1.bin and recoded2.bin (or the
// store in memory), subject by subject.
void data_recode();

// Services the recoding pass calls that other parts of the program provide.
// B-spline bases of the covariables of type "BSP".
void setup_bsplines();
// Mate lists of the social groups; leaves the data file at its first record.
void collect_socgroups(std::int32_t iun, std::int32_t nn, base::Vec<double>& dvec);

namespace datarecode {

// Working context of one recoding pass.
// The level of a code in a sorted code list, for the lookups of one pass:
// a list of at least 64 ascending codes that lie within four times its
// length gets a table by code at its first lookup; any other list is
// searched by find_code. Both give the same level (0 for a code not in the
// list).
class CodeLookup {
 public:
  std::int32_t operator()(std::int32_t code, std::int32_t n, const std::int32_t* codes);
  // Makes the table of a list before the lookups of a team, which use find.
  void prepare(std::int32_t n, const std::int32_t* codes) { (*this)(0, n, codes); }
  // As operator(), without making a table: a list without one is searched.
  std::int32_t find(std::int32_t code, std::int32_t n, const std::int32_t* codes) const;

 private:
  struct Table {
    const std::int32_t* codes;
    std::int32_t n;
    std::int64_t low = 0;
    bool usable = false;
    std::vector<std::int32_t> level;  // level of code low + k, 0 when none
  };
  std::vector<Table> tables_;
};

struct Context {
  base::Vec<double> dvec{"dvec"};  // the current record
  std::int32_t nn = 0;             // its length
  std::int32_t iq = 0;             // its trait
  std::int32_t nrec = 0;           // records of the current subject
  base::Vec<std::int32_t> mark{"mark"};      // records per trait of the current subject
  base::Mat<std::int32_t> ifix{"ifix"};      // (fixed effect, record): level
  base::Mat<std::int32_t> jjtime{"jjtime"};  // (record, 1): time level, (record, 2): trait
  base::Mat<std::int32_t> iipairs{"iipairs"};  // pairs of records taken at the same time
  CodeLookup level_of;                         // levels of the codes of this pass
  const CodeLookup* shared_levels = nullptr;   // a thread of a team: the pass's, prepared
  std::int32_t level(std::int32_t code, std::int32_t n, const std::int32_t* codes) {
    return shared_levels ? shared_levels->find(code, n, codes) : level_of(code, n, codes);
  }
  // Per trait, with weights applied before the analysis: the number, mean
  // and sum of squared deviations of the records as scaled.
  std::vector<double> scaled_n, scaled_mean, scaled_m2;
  // The subject in hand put in trait order: for its k-th record in the
  // data file, the record's position in the recoded subject (empty when
  // the data file has them in that order already).
  std::vector<std::int32_t> data_places;
  // The level of the PEQ effect (the permanent environment carried with
  // the residuals) of the subject in hand, 0 before its first record.
  std::int32_t peq_level = 0;
};

extern Context* ctx;

// Codes one record of trait iq carries for the random effect at position k
// of the trait, number e.
std::int32_t get_nn(std::int32_t k, std::int32_t iq, std::int32_t e);
// Adds the record in c.dvec to the current subject.
void gather(Context& c);
// Puts the records of a subject whose lines carry all traits in trait
// order, and notes in c.data_places where each record of the data file went.
void order_by_trait(Context& c);
// The subject just numbered (numbers.nsubject) takes this level of the PEQ
// effect; a level that an earlier subject took stops the run.
void claim_peq_level(std::int32_t level);
// Means of nested covariables within the levels of their nesting effects.
void get_cbar_nested(Context& c);
// Pairs of records of the subject taken at the same time.
void tselect_pairs(Context& c);
// Report on repeated records of several traits.
void check_rep_combis(Context& c);
// Stops a run whose records, scaled by weights before the analysis, have
// no variation or a spread no analysis can hold, naming the trait.
void check_scaled_records(const Context& c);

}  // namespace datarecode

}  // namespace tarsil
