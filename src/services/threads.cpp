#include "services/threads.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace tarsil {

int team_for_work(double work, double per_thread) {
  if (omp_in_parallel()) return 1;
  const int most = std::max(1, omp_get_max_threads());
  if (!(per_thread > 0.0)) return most;
  const double wanted = std::floor(work / per_thread);
  if (!(wanted >= 1.0)) return 1;
  return wanted >= most ? most : static_cast<int>(wanted);
}

}  // namespace tarsil
