// The mixed-model equations of the current parameters, assembled from the
// recoded data subject by subject in the storage of their Cholesky factor
// (sparse.dia, sparse.xspars), with the right-hand sides in the augmented
// last row and column (numbers.nsrow) and y'R^-1y in sparse.dia(nsrow).
//
// Every pass over the recoded data that forms contributions of records
// follows one protocol per subject: the reader loads the subject;
// get_rinv_muv leaves its residual inverse in ddvecs.zig (pattern
// ddvecs.llzig, flag residualvars.zigdiag); get_dvec_muv forms its
// coefficient vectors (ddvecs.dd, lldd, l1dd); scale_obs applies the weights
// in weighted analyses; then get_row and row2qhq form each record's row and
// its part of the subject's block (equationrows.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/array.h"
#include "base/team_chunks.h"

namespace tarsil {

struct DdvecsBlock;

// The subject work arrays of a thread (its ddvecs, record row and subject
// block), for a team pass in which every thread forms subjects.
struct SubjectArrays {
  const DdvecsBlock* dv = nullptr;
  const base::Mat<double>* qhq = nullptr;
  const base::Vec<double>* row = nullptr;
  const base::Vec<bool>* lrow = nullptr;
};
// Those of this thread.
SubjectArrays subject_arrays();
// This thread's arrays take the shapes of those given (another thread's,
// which are not changed meanwhile), and nothing of a subject is held.
void subject_arrays_like(const SubjectArrays& main);
// Every subject's residual inverse is copied from the inverses stored per
// trait combination (none is formed subject by subject): forming a subject
// then writes nothing but the thread's own arrays.
bool subject_rinv_stored();
// The records of the data (trait values; at least one per subject): the
// work of a data pass over the subjects, by which its team is chosen.
std::int64_t data_pass_records();
// The work of a data pass over the subjects: its records, and the subjects
// and their blocks' elements as the last whole pass of the assembly counted
// them (0 where none has, or it counted another data).
base::PassWork data_pass_work();
// The threads of a data pass over the subjects (the assembly's, and the
// residual passes of the first derivatives on the sparse route), chosen by
// its work alone (base::team_by_work: one per pass_records_per_thread
// records, or per small_block_subjects_per_record times as many subjects
// where the blocks are small; mmmrows.h), at most max_assembly_team and
// OpenMP's maximum; 1 inside a parallel region, in a run that lists its
// details, or below parallel_assembly_min records.
int data_pass_team();
// Every thread of a team can form the subjects of the analysis: their
// residual inverses are the stored ones of the trait combinations
// (univariate and multivariate analyses), or formed subject by subject
// into the thread's own arrays (random regressions).
bool subjects_formed_by_threads();
// The data passes of the equations run by a team in which every thread
// reads and forms subjects (chunks2mmm): a team of data_pass_team() of two
// or more, subjects that every thread can read and form.
bool subjects_by_team();

// The outcome of forming one subject's block of the equations.
enum class SubjectBlock { formed, none, invalid };
// Reads subject isubj and forms its block of the equations in the subject
// work arrays (qhq), by the protocol above (iparm as get_rinv_muv takes
// it); none when the subject adds nothing, invalid when its residual
// covariance matrix is not positive definite.
SubjectBlock form_subject_block(std::int32_t isubj, std::int32_t iparm);

// The block of the subject in hand (get_recdata and its residual inverse
// done): its records' rows, weighted where the analysis weighs them, into
// QHQ, cleared first.
void subject_rows_to_qhq();

// The data part of the equations, subject by subject: form(isubj) forms
// subject isubj's block (SubjectBlock::formed), or says it adds nothing or
// makes the point invalid, which ends the pass. With a team of threads the
// blocks are kept a batch at a time and added to the store by the other
// threads while this thread forms the next batch, in the order of the data
// (subjects2mmm); alone, each block goes into the store as it is formed.
// redo_adj as for build_mmm.
void subjects_data_pass(const std::function<SubjectBlock(std::int32_t)>& form, bool& redo_adj);

// Assembles the equations: the data part, the right-hand sides and the
// covariable block, then the covariance-inverse times relationship-inverse
// blocks of every random effect. redo_adj: an element the data need has no
// place in the store; the equations must be ordered again and the store
// is not usable. A subject whose residual matrix is not positive definite
// at the current parameters stops the run (see the overload below).
// Allocates the store (sparse.dia, sparse.xspars) when it does not exist
// for the current order, and the right-hand sides and covariable block.
void build_mmm(bool& redo_adj);
// The same; invalid_point: a subject's residual covariance matrix (formed
// subject by subject) is not positive definite at these parameters, the
// build ended there and the point is invalid for the likelihood.
void build_mmm(bool& redo_adj, bool& invalid_point);

// The data pass of univariate and multivariate analyses: iparm 0 the
// equations, k >= 1 the data part of their derivative with respect to
// residual parameter k. The reader is set up (units 52, 53) and the
// subject block allocated (alloc_qhq) by the caller.
void mmm_data_muv(std::int32_t iparm, bool& redo_adj);

// The residual inverse (iparm 0) or its derivative with respect to residual
// parameter iparm of the current subject (combination icombi, nobs records)
// into the leading block of ddvecs.zig, its pattern in ddvecs.llzig and
// residualvars.zigdiag. no_contrib: the subject contributes nothing to this
// pass (also when its residual matrix is not positive definite; then
// ddvecs.rinv_invalid is set).
void get_rinv_muv(std::int32_t iparm, std::int32_t icombi, std::int32_t nobs, bool& no_contrib);

// Replaces R^-1 in ddvecs.zig by -R^-1 dR R^-1 for residual parameter iparm
// and leaves R^-1 dR in ddvecs.rdnow; accumulates the trace with
// residualvars.accum_trres1. no_contrib: dR of the subject is zero.
void get_rdr1(std::int32_t nobs, std::int32_t iparm, std::int32_t icombi, std::int32_t nfit,
              std::span<const std::int32_t> nqcomb, bool& no_contrib);

// The weights of one subject's records on their residuals: root(i), the
// square root of the factor by which the weights multiply the residual
// variance of record i (1 where the weights do not act on the residual:
// design weights, data scaled before the analysis, no weights, a record
// beyond those of the subject). The whole residual of a record, a
// permanent environment carried with it (PEQ) included, takes it, so
// record i carries that effect times this root. A value of the caller's,
// one for the subject in hand (each thread of a team its own): scale_obs
// fills it for the subject whose records datavecs holds, and nothing else
// reads or keeps it.
class ResidualWeightRoots {
 public:
  double root(std::int32_t i) const {
    return i >= 1 && static_cast<std::size_t>(i) <= on_inverse_.size()
               ? 1.0 / on_inverse_[static_cast<std::size_t>(i - 1)]
               : 1.0;
  }

 private:
  friend class WeightsOfSubject;
  // Per record the root of the factor on the inverse, 1/root(i).
  std::vector<double> on_inverse_;
};

// Applies the weights of the current subject's records by
// weightedanal.weigh_type; adds the log factors to weightedanal.detwts;
// roots receives the roots of the subject's records, for a caller that
// reads them (the residuals and the PEQ effect); the other form forgets
// them. Weights that give no valid factor stop the run naming the record.
void scale_obs(std::int32_t ipar, ResidualWeightRoots& roots);
void scale_obs(std::int32_t ipar);

// The coefficient patterns of every trait combination (ddvecs.dd_all,
// lldd_all, l1dd_all); reduced-rank coefficients with principal.
void dvec_combs_muv(bool principal);
// The coefficient vectors of the current subject (combination jcomb), with
// its genetic-group slots; derivatives for parameter kpar >= 1.
void get_dvec_muv(std::int32_t kpar, std::int32_t jcomb);
// The coefficient vectors of the current subject built from its records'
// traits (residual matrix held fixed at the identity).
void setup_dvec(std::int32_t kpar);
namespace dvecs {
// The residual covariance matrix is held fixed, as a whole, at the
// identity: get_dvec_muv builds the coefficients by setup_dvec.
bool residual_fixed_identity();
}  // namespace dvecs

// Keeps the data part now in the store (sparse.dia, sparse.xspars) as
// parameter-expanded EM reads it: the diagonal in sparse.fdia (allocated
// by the caller), the elements below it that are not zero in
// sparse.data_pos / data_val (sparse.ndata of them).
void keep_data_part();

// Allocates the value store of the factor (sparse.dia, sparse.xspars) for
// the current order when it is not allocated at its size, and the
// right-hand sides (sparse.xrhs) and covariable block (sparse.xhx).
void alloc_mmm_store();

}  // namespace tarsil
