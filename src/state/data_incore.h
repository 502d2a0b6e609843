// State block data_incore: the accepted records of the data file held in
// memory, when the parameter file asks for it, and the recoded data held in
// memory in place of the recoded files (one column per subject).
#pragma once

#include <cstdint>

#include "base/array.h"
#include "base/array3.h"

namespace tarsil {

struct DataIncoreBlock {
  // (element of the record vector, accepted record): one column per record,
  // as the data-file reader delivered it.
  base::Mat<double> rawdat{"rawdat"};

  // Recoded subjects, last index the subject.
  base::Mat<double> cor_yvec{"cor_yvec"};
  base::Mat<std::int32_t> cor_ynq{"cor_ynq"};
  base::Arr3<std::int32_t> cor_imeta{"cor_imeta"};
  base::Mat<std::int32_t> cor_nos1{"cor_nos1"};  // nobs, icombi, nrec
  base::Mat<double> cor_weight{"cor_weight"}, cor_weight2{"cor_weight2"};
  base::Mat<double> cor_liab{"cor_liab"};  // liabilities of threshold traits; -99 at the start
  base::Mat<std::int32_t> cor_iitime{"cor_iitime"};
  base::Arr3<double> cor_xcov{"cor_xcov"};
  base::Arr3<std::int32_t> cor_icov{"cor_icov"};
  base::Arr3<std::int32_t> cor_ieqnr{"cor_ieqnr"};
  base::Arr3<std::int32_t> cor_iraand{"cor_iraand"};
  base::Mat<std::int32_t> cor_igroup{"cor_igroup"};
  base::Vec<std::int32_t> cor_ngg1{"cor_ngg1"};
  base::Mat<std::int32_t> cor_ieqgen{"cor_ieqgen"};
  base::Mat<double> cor_genprops{"cor_genprops"};
  base::Vec<std::int32_t> cor_nr{"cor_nr"};
  base::Mat<std::int32_t> cor_jvec{"cor_jvec"};    // lists handed to the reader
  base::Mat<std::int32_t> cor1_jvec{"cor1_jvec"};  // lists in the numbering of the recoding
  // The full-rank recoding of a reduced-rank analysis: equation slots,
  // count and list of each subject (the rest is shared with the above).
  base::Arr3<std::int32_t> cor2_ieqnr{"cor2_ieqnr"};
  base::Vec<std::int32_t> cor2_nr{"cor2_nr"};
  base::Mat<std::int32_t> cor2_jvec{"cor2_jvec"};
};

inline DataIncoreBlock data_incore;

}  // namespace tarsil
