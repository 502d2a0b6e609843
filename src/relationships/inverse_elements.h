// The elements of a relationship inverse one by one, one triangle with its
// diagonal, each to add(row, column, value), from the copy the run holds
// in memory or else from its file: a user-supplied inverse ("GIN") and a
// stored pedigree-based one; and whether the stored one is X-linked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/ginverse.h"
#include "relationships/nrmstore.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/pedigreelist.h"

namespace tarsil {

// The user-supplied inverse of random effect irand: dense or sparse in
// memory, or from its file.
template <class Add>
void each_gin_inverse_element(std::int32_t irand, Add&& add) {
  const GeninverseBlock& gi = geninverse;
  const std::int32_t n = levels.rn_nlev(irand, 1);
  if (gi.gincore.allocated() && gi.gincore(irand)) {
    const std::int32_t d = gi.ginno_den.allocated() ? gi.ginno_den(irand) : 0;
    const std::int32_t s = gi.ginno_spa.allocated() ? gi.ginno_spa(irand) : 0;
    if (d >= 1) {
      std::int64_t t = 0;
      for (std::int32_t jj = 1; jj <= n; ++jj)
        for (std::int32_t ii = jj; ii <= n; ++ii) {
          const double v = gi.ggincore(++t, d);
          if (v != 0.0) add(ii, jj, v);
        }
    } else if (s >= 1) {
      for (std::int32_t ii = 1; ii <= n; ++ii)
        for (std::int32_t t = gi.cor_jfirst(ii, s); t < gi.cor_jfirst(ii + 1, s); ++t)
          add(ii, gi.cor_jvcol(t, s), gi.cor_gzhz(t, s));
    }
    return;
  }
  each_gin_element(irand, [&](std::int32_t c, std::int32_t r, double v) { add(r, c, v); });
}

// The next count elements (column, row, value) of the stored inverse file
// in, of nlev levels, each to add(row, column, value); a level outside
// 1..nlev stops the run naming the file and the record.
template <class Add>
void read_inverse_elements(base::RecordReader& in, std::int64_t count, std::int32_t nlev, Add&& add) {
  in.read_records(count, 16, [&](const unsigned char* p, std::int64_t record) {
    std::int32_t c = 0, r = 0;
    double v = 0.0;
    std::memcpy(&c, p, 4);
    std::memcpy(&r, p + 4, 4);
    std::memcpy(&v, p + 8, 8);
    if (c < 1 || r < 1 || c > nlev || r > nlev)
      throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " + std::to_string(record) +
                           ": levels " + std::to_string(r) + ", " + std::to_string(c) + " outside 1.." +
                           std::to_string(nlev));
    add(r, c, v);
  });
}

// The stored pedigree-based inverse of random effect irand (X-linked, or
// the pedigree part of a single-step inverse): its column of the copy in
// memory, or its file, where a level outside the effect stops the run
// naming the file and the record.
template <class Add>
void each_stored_inverse_element(std::int32_t irand, Add&& add) {
  const std::int32_t nlev = levels.rn_nlev(irand, 1);
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(irand)) {
    const std::int32_t col = nnrminverse.corcol.allocated() ? nnrminverse.corcol(irand) : pedigreelist.iranno(irand);
    for (std::int32_t i = 1; i <= nlev; ++i)
      for (std::int32_t p = nnrminverse.cor_ifirst(i, col); p < nnrminverse.cor_ifirst(i + 1, col); ++p)
        add(i, nnrminverse.cor_ivcol(p, col), nnrminverse.cor_zhz(p, col));
    return;
  }
  std::int32_t k = -1, nnrm = 0;
  double detl = 0.0;
  base::RecordReader in = open_nrm44(irand, k, nnrm, detl, true);
  read_inverse_elements(in, std::max(nnrm, 0), nlev, add);
}

// The stored inverse of random effect irand is the X-linked one: its
// effect is "SEX", or is marked "NRM" by the relationship set-up once the
// inverse is in place while its inverse file (or column) stays that of the
// X-linked kind.
inline bool x_linked(std::int32_t irand) {
  if (base::same_text(model.kovrnd(irand), "SEX")) return true;
  const NnrminverseBlock& n = nnrminverse;
  if (!n.nrmname.allocated() || irand < n.nrmname.lbound() || irand > n.nrmname.ubound()) return false;
  const std::int32_t k = pedigreelist.iranno.allocated() ? pedigreelist.iranno(irand) : 1;
  return n.nrmname(irand) == nrm_file_name(k, nrm_kind("SEX"));
}

}  // namespace tarsil
