// The first scan of the data.
#include "input/data_scan1st.h"

#include "base/stops.h"

namespace tarsil {

void chkdata_sorted() { throw ProgrammedStop("\"chkdata_sorted\" is not yet available in this version of TARSIL"); }
void data_scan1st() { throw ProgrammedStop("\"data_scan1st\" is not yet available in this version of TARSIL"); }

}  // namespace tarsil
