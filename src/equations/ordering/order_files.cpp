// The stored equation order (eqnsorder.bin) and symbolic factorisation
// (symbfact.bin): read back, checked against the equations of the run, and
// written.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "equations/ordering/adjacency.h"
#include "equations/ordering/eqnorders.h"
#include "equations/ordering/eqnorders_internal.h"
#include "services/trzroutines.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "state/sparse.h"

namespace tarsil {

namespace orderings {

void previous_order(Driver& drv, bool& match, bool report, std::int32_t expected_order) {
  match = false;
  drv.stored_loaded = false;
  orders.invprm.fill(-1);
  const std::string name = name_of(filenames.ordersfile);
  if (!file_exists(name)) return;
  base::RecordReader in(name);
  // A file that cannot be read as an order is an error; one that reads
  // well but was made for other equations is not reused, and said so.
  auto fail = [&]() {
    // A huge operation count makes the rejected order lose a comparison by cost against a real
    // one. The lambda returns void, so "return fail();" sets this, reports and leaves in one
    // statement.
    drv.oldops = 1e36;
    if (report) write_line("Error reading previous ordering (\"" + name + "\": a record is damaged or cut short) - computed again");
  };
  auto other_equations = [&]() {
    drv.oldops = 1e36;
    if (report)
      write_line("Previous equation ordering \"" + name +
                 "\" found, but it was made for other equations (another model, data, pedigree or run options) - computed again");
  };
  std::string why;
  // The checksum comes before the first field is read, so later tests need only tell whether an
  // intact file belongs to this run.
  if (!in.verify_checksum(why)) {
    drv.oldops = 1e36;
    if (report) write_line("Error reading previous ordering (\"" + name + "\": " + why + ") - computed again");
    return;
  }
  std::int32_t neqns = 0, nfix = 0, nrnd = 0, ncov = 0;
  std::int64_t key = 0;
  // Four 4-byte counts and one 8-byte key make 24 bytes.
  if (orderings::record_length(in) != 24 || !in.try_read(neqns, nfix, nrnd, ncov, key)) return fail();
  if (neqns != mmequations.neqns || nfix != mmequations.neq_fix || ncov != mmequations.neq_cov ||
      !pattern_key_fits(key))
    return other_equations();
  const std::int64_t len2 = orderings::record_length(in);
  // At least six 4-byte values must be present, because rec2[0] to rec2[5] are indexed below
  // without a further size test.
  if (len2 < 24 || len2 % 4 != 0) return fail();
  std::vector<std::int32_t> rec2(static_cast<std::size_t>(len2 / 4));
  if (!in.try_read(rec2)) return fail();
  if (rec2[0] != numbers.nq || rec2[1] != expected_order || rec2[2] != numbers.nrankx || rec2[3] != numbers.lim1 ||
      rec2[4] != numbers.krand || rec2[5] != krfit_of(0))
    return other_equations();
  std::int32_t snofsub = 0, stype = 0;
  double ops = 0.0;
  // The record length alone tells how the factor's size was stored: 4 + 4 + 8 + 4 = 20 bytes with
  // a 4-byte size, 4 + 8 + 8 + 4 = 24 with an 8-byte one.
  const std::int64_t len3 = orderings::record_length(in);
  if (len3 == 20) {
    std::int32_t m4 = 0;
    if (!in.try_read(snofsub, m4, ops, stype)) return fail();
    drv.stored_maxlnz = m4;
  } else if (len3 == 24) {
    std::int64_t m8 = 0;
    if (!in.try_read(snofsub, m8, ops, stype)) return fail();
    drv.stored_maxlnz = m8;
  } else {
    return fail();
  }
  drv.oldops = ops;
  drv.stored_type = stype;
  // A different order type counts against the file only when the type was preselected. Even then
  // the permutation is still read and checked, so it ends up loaded but not matched.
  const bool fits = !(drv.preselected && stype != orders.order_type);
  const std::int64_t bytes = 4LL * expected_order;
  // The spans below write straight into these arrays, so both must already hold expected_order
  // entries.
  if (orders.invprm.size() < expected_order || orders.ivperm.size() < expected_order) return fail();
  std::span<std::int32_t> inv(orders.invprm.data(), static_cast<std::size_t>(expected_order));
  std::span<std::int32_t> perm(orders.ivperm.data(), static_cast<std::size_t>(expected_order));
  if (orderings::record_length(in) != bytes || !in.try_read(inv)) return fail();
  if (orderings::record_length(in) != bytes || !in.try_read(perm)) return fail();
  // Besides being inverses of each other, the two arrays must keep the last equation in the last
  // place. The test needs both arrays read, so a failure has to put the -1 marks back into invprm.
  if (!is_permutation_pair(orders.ivperm, orders.invprm, expected_order) || orders.ivperm(expected_order) != expected_order) {
    orders.invprm.fill(-1);
    return fail();
  }
  drv.stored_loaded = true;
  if (fits) {
    match = true;
    drv.nofsub = snofsub;
    if (report) {
      static const base::Format f("(1x,a,i2,2x,a,f20.0)");
      std::cout << f("Previous equation ordering found : Order type =", stype, "Operation count =", drv.oldops);
    }
  } else if (report) {
    write_line("Previous equation ordering found, but no match");
  }
}

}  // namespace orderings

// Writes the order only if it costs no more than the stored one: with equal counts the file is
// replaced, with 5e9 stored against 6e9 new it is kept. The records and their lengths are what
// previous_order tests for.
void write_order(double stored_count, double new_count, std::int32_t nofsub) {
  if (stored_count < new_count) {
    static const base::Format f("(2(a,f15.0))");
    std::cout << "Previous ordering better - orders file not overwritten\n";
    std::cout << f("No. of operations : old =", stored_count, "  new =", new_count);
    return;
  }
  const std::int32_t n = numbers.nsrow;
  base::RecordWriter out = base::RecordWriter::handover(orderings::name_of(filenames.ordersfile));
  out.write(mmequations.neqns, mmequations.neq_fix, mmequations.neq_rnd, mmequations.neq_cov, orders.pattern_key);
  // Five fixed values are followed by one for each k from 0 to krand. With krand = 2 that is 8
  // values or 32 bytes; with krand = 0 it is 24 bytes, the shortest record previous_order accepts.
  std::vector<std::int32_t> rec2{numbers.nq, n, numbers.nrankx, numbers.lim1, numbers.krand};
  for (std::int32_t k = 0; k <= numbers.krand; ++k)
    rec2.push_back(orderings::krfit_of(k));
  out.write(rec2);
  // The factor's size in 4 bytes where it fits, else in 8.
  if (sparse.maxlnz <= orderings::int32_max)
    out.write(nofsub, static_cast<std::int32_t>(sparse.maxlnz), new_count, orders.order_type);
  else
    out.write(nofsub, sparse.maxlnz, new_count, orders.order_type);
  // The inverse permutation goes first. Both records have the same length, so a swap would not
  // show up in the reader's length tests.
  out.write(std::span<const std::int32_t>(orders.invprm.data(), static_cast<std::size_t>(n)));
  out.write(std::span<const std::int32_t>(orders.ivperm.data(), static_cast<std::size_t>(n)));
  out.commit();
}

// Writes the symbolic factor in the layout read_symfac expects: sizes, equation maps, permutation,
// column starts, then the subscripts in blocks.
void write_symfac() {
  const std::int32_t n = numbers.nsrow;
  const std::int32_t b = orderings::block_length;
  base::RecordWriter out = base::RecordWriter::handover(orderings::name_of(filenames.symfacfile));
  // The test is >= and not > because the last entry of ixvec1 is maxlnz + 1. At maxlnz equal to
  // int32_max the size itself would still fit in 4 bytes but that last start would not.
  // write_order stores only the size, so it can use the narrow form one value further.
  const bool wide = sparse.maxlnz >= orderings::int32_max;
  if (wide)
    out.write(mmequations.neqns, n, sparse.maxlnz, sparse.maxsub, b, orders.pattern_key);
  else
    out.write(mmequations.neqns, n, static_cast<std::int32_t>(sparse.maxlnz), sparse.maxsub, b, orders.pattern_key);
  // Both maps are written whole, and read_symfac accepts them only if each holds exactly neqns
  // entries.
  out.write(orders.ieqnew);
  out.write(orders.ieqold);
  out.write(std::span<const std::int32_t>(orders.ivperm.data(), static_cast<std::size_t>(n)));
  if (wide) {
    // There are n + 1 starts for n columns: the extra one marks the end of the last column.
    out.write(std::span<const std::int64_t>(sparse.ixvec1.data(), static_cast<std::size_t>(n) + 1));
  } else {
    std::vector<std::int32_t> narrow(static_cast<std::size_t>(n) + 1);
    for (std::int32_t k = 0; k <= n; ++k) narrow[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(sparse.ixvec1.data()[k]);
    out.write(narrow);
  }
  out.write(std::span<const std::int32_t>(sparse.ixvec2.data(), static_cast<std::size_t>(n) + 1));
  // With maxsub = 10 and b = 4 the records hold subscripts 1-4, 5-8 and 9-10. If maxsub is 0, no
  // subscript record is written.
  for (std::int64_t lo = 1; lo <= sparse.maxsub; lo += b) {
    const std::int64_t hi = std::min<std::int64_t>(lo + b - 1, sparse.maxsub);
    out.write(std::span<const std::int32_t>(sparse.ixsub.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1)));
  }
  out.commit();
}

// Sets ok only after the last check. The maps, permutation and column pointers are read directly
// into orders and sparse, so after a return with ok false their contents may be partly replaced
// and must not be used.
void read_symfac(std::int32_t expected_order, bool report, bool& ok) {
  ok = false;
  const std::string name = orderings::name_of(filenames.symfacfile);
  if (!orderings::file_exists(name)) return;
  base::RecordReader in(name);
  {
    std::string why;
    if (!in.verify_checksum(why)) {
      orderings::write_line("Stored symbolic factorisation \"" + name + "\" found - but " + why + ": computed again");
      return;
    }
  }
  const std::int32_t neqns = mmequations.neqns;
  const std::int32_t n = expected_order;
  std::int32_t sneqns = 0, sn = 0, smaxsub = 0, b = 0;
  std::int64_t smaxlnz = 0;
  std::int64_t key = 0;
  const std::int64_t len1 = orderings::record_length(in);
  // The header is 28 bytes with a 4-byte factor size (five 4-byte values and the key) and 32 with
  // an 8-byte one.
  if (len1 == 28) {
    std::int32_t m4 = 0;
    if (!in.try_read(sneqns, sn, m4, smaxsub, b, key)) return;
    smaxlnz = m4;
  } else if (len1 == 32) {
    if (!in.try_read(sneqns, sn, smaxlnz, smaxsub, b, key)) return;
  } else {
    return;
  }
  // The block length is taken from the file, so files written with another block_length remain
  // readable. It must be at least 1, or the block loop below would never advance.
  if (sneqns != neqns || sn != n || b < 1 || smaxsub < 0 || smaxlnz < 0 || n < 1 || !pattern_key_fits(key))
    return;
  if (orders.ieqnew.size() < neqns || orders.ieqold.size() < neqns || orders.ivperm.size() < n) return;
  std::span<std::int32_t> enew(orders.ieqnew.data(), static_cast<std::size_t>(neqns));
  std::span<std::int32_t> eold(orders.ieqold.data(), static_cast<std::size_t>(neqns));
  std::span<std::int32_t> perm(orders.ivperm.data(), static_cast<std::size_t>(n));
  if (orderings::record_length(in) != 4LL * neqns || !in.try_read(enew)) return;
  if (orderings::record_length(in) != 4LL * neqns || !in.try_read(eold)) return;
  if (orderings::record_length(in) != 4LL * n || !in.try_read(perm)) return;
  orderings::size_column_pointers(n, "all ixvec1 symb");
  const std::int64_t len5 = orderings::record_length(in);
  // The width of the starts is likewise known only from the record length, 8 or 4 bytes for each
  // of the n + 1 entries.
  if (len5 == 8LL * (n + 1)) {
    if (!in.try_read(std::span<std::int64_t>(sparse.ixvec1.data(), static_cast<std::size_t>(n) + 1))) return;
  } else if (len5 == 4LL * (n + 1)) {
    std::vector<std::int32_t> narrow(static_cast<std::size_t>(n) + 1);
    if (!in.try_read(narrow)) return;
    for (std::int32_t k = 0; k <= n; ++k) sparse.ixvec1.data()[k] = narrow[static_cast<std::size_t>(k)];
  } else {
    return;
  }
  if (orderings::record_length(in) != 4LL * (n + 1) ||
      !in.try_read(std::span<std::int32_t>(sparse.ixvec2.data(), static_cast<std::size_t>(n) + 1)))
    return;
  sparse.maxsub = smaxsub;
  sparse.maxlnz = smaxlnz;
  // Every map, start and subscript must fit the arrays it addresses.
  bool sound = true;
  // n values that lie in 1..n without a repeat must form a permutation, so one pass with marks is
  // enough.
  std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t k = 0; k < n && sound; ++k) {
    const std::int32_t r = perm[static_cast<std::size_t>(k)];
    if (r < 1 || r > n || seen[static_cast<std::size_t>(r)]) sound = false;
    else seen[static_cast<std::size_t>(r)] = 1;
  }
  // Zero is accepted in both maps. The upper limits differ: enew stays below n, while eold may
  // reach neqns.
  for (std::int32_t i = 0; i < neqns && sound; ++i)
    if (enew[static_cast<std::size_t>(i)] < 0 || enew[static_cast<std::size_t>(i)] >= n ||
        eold[static_cast<std::size_t>(i)] < 0 || eold[static_cast<std::size_t>(i)] > neqns)
      sound = false;
  const std::int64_t* x1 = sparse.ixvec1.data();
  const std::int32_t* x2 = sparse.ixvec2.data();
  if (sound && x1[0] != 1) sound = false;
  for (std::int32_t k = 0; k < n && sound; ++k) {
    // Column k + 1 has n - 1 - k rows below its diagonal: with n = 5 and k = 1, column 2 can hold
    // rows 3 to 5, so c is at most 3. Its subscripts run from x2[k] to x2[k] + c - 1, which must
    // end within smaxsub; the sum is formed in 64 bits so that it cannot overflow. An empty column
    // uses no subscripts, so its x2 entry is not tested.
    const std::int64_t c = x1[k + 1] - x1[k];
    if (c < 0 || c > n - 1 - k) sound = false;
    else if (c > 0 && (x2[k] < 1 || std::int64_t{x2[k]} + c - 1 > smaxsub)) sound = false;
  }
  // The column counts add up to the last start minus the first, which is 1, so this ties the
  // starts to the size in the header.
  if (sound && x1[n] - 1 != smaxlnz) sound = false;
  if (!sound) return;
  // An array that already has the right size is reused; one of another size is released first.
  if (sparse.ixsub.allocated() && sparse.ixsub.ubound() != smaxsub) sparse.ixsub.deallocate();
  if (!sparse.ixsub.allocated()) orderings::allocate_ixsub("IXSUB2");
  for (std::int64_t lo = 1; lo <= smaxsub; lo += b) {
    const std::int64_t hi = std::min<std::int64_t>(lo + b - 1, smaxsub);
    std::span<std::int32_t> part(sparse.ixsub.data() + (lo - 1), static_cast<std::size_t>(hi - lo + 1));
    if (orderings::record_length(in) != 4 * (hi - lo + 1) || !in.try_read(part)) {
      sparse.ixsub.deallocate();
      return;
    }
  }
  // Subscripts of each column ascending, below the diagonal, within the matrix.
  for (std::int32_t k = 0; k < n && sound; ++k) {
    const std::int64_t c = x1[k + 1] - x1[k];
    // Starting from the diagonal's own row makes one comparison reject diagonal, upper, repeated
    // and unordered rows. For k = 1, rows 3, 5 pass, while 2 or 3, 3 fail. The index into ixsub
    // stays in range only because the column pointers were checked before.
    std::int32_t last = k + 1;
    for (std::int64_t p = 0; p < c; ++p) {
      const std::int32_t s = sparse.ixsub.data()[x2[k] - 1 + p];
      if (s <= last || s > n) {
        sound = false;
        break;
      }
      last = s;
    }
  }
  // The subscripts are released on failure, so a rejected set does not stay allocated.
  if (!sound) {
    sparse.ixsub.deallocate();
    return;
  }
  ok = true;
  if (report) std::cout << " Read previous symbolic factorisation " << " info successfully \n";
}

}  // namespace tarsil
