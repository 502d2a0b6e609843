// State block sparse: the compressed-column storage of the Cholesky factor
// of the augmented mixed-model matrix (the coefficient matrix with the
// right-hand sides as its last row), in which the equations are assembled,
// factorised, differentiated and partly inverted, and the supernode
// partition of that factor.
#pragma once

#include <cstdint>
#include <string>

#include "base/array.h"

namespace tarsil {

struct SparseBlock {
  double denseprop = 0;      // percentage of dense rows forming the dense trailing block; 0 none
  std::int32_t mmdense = 0;  // size of the dense trailing block

  // Structure of the factor (from the symbolic factorisation). Positions in
  // the value store can pass 2^31 on large models, so the column starts and
  // their count are 8-byte integers.
  base::Vec<std::int64_t> ixvec1{"ixvec1"};  // (1..n+1) start of each column in xspars
  base::Vec<std::int32_t> ixvec2{"ixvec2"};  // (1..n+1) start of each column's subscripts in ixsub
  base::Vec<std::int32_t> ixsub{"ixsub"};    // (1..maxsub) compressed row subscripts
  std::int64_t maxlnz = 0;                   // off-diagonal non-zeros of the factor
  std::int32_t maxsub = 0;                   // subscripts held in ixsub

  // Values: the matrix on entry to a factorisation, its factor afterwards.
  base::Vec<double> dia{"dia"};        // (1..n) diagonal
  base::Vec<double> xspars{"xspars"};  // (1..maxlnz) values below the diagonal, column by column

  // Limits and fixed settings of the factorisation.
  std::int32_t maxdense = 10000;       // largest dense trailing block chosen by fill (no supernodes)
  std::int32_t mm_omp = 40;            // supernodes wider than this are worked on by several threads
  std::string how_factor2 = "dpotrf";  // storage of the dense trailing block: full (the only one built)
  std::int32_t gsfct_int = 25000;      // interval, in columns, of the column-wise progress line
  std::string gsfct_mess = "Factorise MMM";  // text of that line (13 characters)

  // Dense working blocks indexed by global column numbers: the dense
  // trailing block of the column-wise factorisation or the diagonal block
  // of the supernode in hand (ttt2); its adjoints or a second block of the
  // sparse inverse (fff2); the packed forms (ttt, fff) and their position
  // map (iii) belong to packed schemes that no setting selects.
  base::Mat<double> ttt2{"ttt2"};
  base::Mat<double> fff2{"fff2"};
  base::Vec<double> ttt{"ttt"};
  base::Vec<double> fff{"fff"};
  base::Mat<std::int32_t> iii{"iii"};

  // Supernode partition, numbered from the end of the matrix: inode(1) = n,
  // inode(nnode + 1) = 0; supernode k covers columns inode(k+1)+1 .. inode(k).
  std::int32_t nnode = 0;
  base::Vec<std::int32_t> inode{"inode"};

  // While the pattern of the equations is built: (row, 1) marks the rows
  // with a right-hand side, further columns the columns of each dense row;
  // logical values, -1 true and 0 false.
  base::Mat<std::int32_t> llxrhs{"llxrhs"};

  // ---- Assembly of the equations from the data (one build)
  base::Vec<double> xrhs{"xrhs"};  // right-hand side of each ordered equation (1.. at least nsrow - 1)
  base::Mat<double> xhx{"xhx"};    // (lim1, lim1) covariable block, upper triangle by covariable index
  // One subject's block (0..MM+lim1, 1..MM): row 0 the right-hand sides,
  // rows 1..lim1 the covariables, row lim1 + k the subject's k-th equation;
  // the record row and its flags (0..MM+lim1). One per thread: each thread
  // of a team that forms subjects' blocks has its own.
  static inline thread_local base::Mat<double> qhq{"qhq"};
  static inline thread_local base::Vec<double> row{"row"};
  static inline thread_local base::Vec<bool> lrow{"lrow"};
  // The pass that builds the pattern of the equations: the subject's block
  // as marks (0..maxnrgg+lim1, 1..maxnrgg), one per thread of a team that
  // forms subjects, and the switch of that pass.
  static inline thread_local base::Mat<bool> llqhq{"llqhq"};
  bool llqhq_only = false;
  // Arrays shaped like dia and xspars: adjoints or elements of the inverse;
  // fdia also the diagonal of the data part (parameter-expanded EM).
  base::Vec<double> fdia{"fdia"}, foff{"foff"};
  // The work array that the supernodal factorisation and the backward
  // sweep share from one evaluation to the next (linalg/shared_work.h
  // takes, lends and frees it): lent to foff while a sweep runs.
  struct SharedWork {
    base::Vec<double> array{"shared work"};
    bool held = false;       // kept for the next evaluation
    bool lent = false;       // lent to a sweep (shared_work::Lend)
    std::int64_t taken = 0;  // reals of the last take of the factorisation
  };
  SharedWork work;
  // The data part of the equations as a parameter-expanded EM phase keeps
  // it (keep_data_part, set by set_f4px and cleared when the phase ends or
  // drops the expansion; fdia allocated): its diagonal in fdia, its
  // elements below the diagonal that are not zero, ndata of them, as their
  // positions in xspars (ascending) and their values; the dense store keeps
  // its data part above its diagonal instead. Most places of the factor
  // hold fill or relationship terms only, so this is a small part of an
  // array of the factor's size.
  bool keep_data_part = false;
  std::int64_t ndata = 0;
  base::Vec<std::int64_t> data_pos{"data_pos"};
  base::Vec<double> data_val{"data_val"};
};

inline SparseBlock sparse;

}  // namespace tarsil
