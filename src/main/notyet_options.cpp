// Steps of later subsystems that the option fix-ups call, until they are
// built: each ends the run with a clear message.
#include "base/stops.h"
#include "covariances/variances.h"

namespace tarsil {

void covs2parvec(bool first, bool unused) {
  (void)first;
  (void)unused;
  throw ProgrammedStop("covs2parvec: conversion of covariances to parameters is not yet available");
}

}  // namespace tarsil
