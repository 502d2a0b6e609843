// SNP analyses.
#pragma once

namespace tarsil {

// Fits each SNP in turn by extending the factor. Ends the run.
void snp_vimble();

}  // namespace tarsil
