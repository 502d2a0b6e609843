// Stored relationship inverses, their in-memory copy and the inbreeding file.
#include "relationships/nrmstore.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/stops.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "relationships/nrminverse_internal.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace tarsil {

namespace nrmstore {

// Keeps inverses of relationship matrices, each in a record file or in one column of an in-memory
// copy, and decides whether a stored one still fits the present analysis. write_nrm turns the row
// lists of the state block into either form and puts the sum from nrm_checksum into the file.
// check_nrmhead later tests the whole file through read_stored, and read_nrmcore repeats that test
// while loading it. open_nrm44 compares nothing with the analysis, so its callers, get_nrmdiag
// among them, depend on a file written or tested before. Counts and log determinants pass through
// the shared blocks nnrminverse and geninverse.
constexpr std::int32_t logical_true = -1;

// FNV-1a over the bytes of the values fed to it.
class Checksum {
 public:
  // Takes the bytes of v as they lie in memory, so T must be a plain type without padding. The
  // order of the calls and the width of each type both count: the same number feeds 4 bytes as an
  // int32 and 8 as an int64.
  template <class T>
  void add(const T& v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (unsigned char c : b) {
      h_ ^= c;
      h_ *= 1099511628211ULL;
    }
  }
  // The length goes in first so that neighbouring texts cannot run together: "AB" then "C" feeds
  // 2, A, B, 1, C, while "A" then "BC" feeds 1, A, 2, B, C.
  void add_text(std::string_view s) {
    add(static_cast<std::int32_t>(s.size()));
    for (char c : s) add(c);
  }
  std::int64_t value() const { return static_cast<std::int64_t>(h_); }

 private:
  std::uint64_t h_ = 14695981039346656037ULL;
};

// nrm_checksum asks this before it reads a column that an analysis may lack.
bool has_column(const base::Mat<std::int32_t>& m, std::int32_t n, std::int32_t k) {
  return m.allocated() && m.lbound(1) <= 1 && m.ubound(1) >= n && m.lbound(2) <= k && m.ubound(2) >= k;
}

bool has_column(const base::Mat<double>& m, std::int32_t n, std::int32_t k) {
  return m.allocated() && m.lbound(1) <= 1 && m.ubound(1) >= n && m.lbound(2) <= k && m.ubound(2) >= k;
}

std::string code_field(std::string_view kind) { return base::pad(kind, 4); }

// The file of random effect irand: its own name when the driver has set it,
// otherwise the name of its matrix and covariance code.
std::string file_of(std::int32_t irand, std::int32_t k) {
  const base::Vec<std::string>& names = nnrminverse.nrmname;
  // The bounds are tested before names(irand) is touched, so an irand outside the array falls
  // through to the name built from k.
  if (names.allocated() && irand >= names.lbound() && irand <= names.ubound() && !names(irand).empty())
    return names(irand);
  std::string code = "NRM";
  if (model.kovrnd.allocated() && irand >= model.kovrnd.lbound() && irand <= model.kovrnd.ubound())
    code = nrm_kind(model.kovrnd(irand));
  return nrm_file_name(k, code);
}

// Reads the stored inverse of random effect irand (matrix k) and checks all
// of it against the analysis. With col > 0 the elements and the diagonal go
// to that column of the in-memory copy. Returns false, with the reason in
// why, when the file does not fit; nothing of the file is kept then.
bool read_stored(const std::string& fn, std::int32_t k, std::string_view kind, std::int32_t col,
                 std::string& why) {
  const PedigreelistBlock& pl = pedigreelist;
  const std::int32_t nanim = pl.nannew(k);
  base::RecordReader in(fn);
  // The values themselves are checked first: a damaged element would fit
  // every check below.
  if (!in.verify_checksum(why)) return false;
  std::int32_t n = 0, id1 = 0, idn = 0, sire = 0;
  std::int64_t sum = 0;
  std::string code;
  // The 28 bytes are four 4-byte integers, the 4-character code and the 8-byte checksum. sire is
  // not compared, because nrm_checksum already takes in options.siremodel.
  if (in.next_record_length() != 28 || !in.try_read(n, id1, idn, sire, base::text_field(code, 4), sum)) {
    why = "heading record";
    return false;
  }
  if (n != nanim) {
    why = "number of animals";
    return false;
  }
  // With no animals idwec has no first and last row to compare, so the identities are looked at
  // only above 0.
  if (nanim > 0 && (id1 != pl.idwec(1, k) || idn != pl.idwec(nanim, k))) {
    why = "identities";
    return false;
  }
  if (code != code_field(kind) || sum != nrm_checksum(k, kind)) {
    why = "pedigree or kind of relationship matrix";
    return false;
  }
  std::int32_t nnrm = 0;
  double detl = 0.0;
  if (in.next_record_length() != 12 || !in.try_read(nnrm, detl)) {
    why = "count record";
    return false;
  }
  // A lower triangle with its diagonal has room for nanim * (nanim + 1) / 2 elements, 6 for 3
  // animals. The product needs 64 bits: 70000 animals already give 2450035000, beyond a 32-bit
  // integer.
  const std::int64_t most = static_cast<std::int64_t>(nanim) * (nanim + 1) / 2;
  if (nnrm < 0 || nnrm > most) {
    why = "number of elements";
    return false;
  }
  // Must come before the element loop, which fills cols[e] and vals[e] up to e = nnrm without
  // looking at the bounds again.
  if (col > 0 && nnrm > (nnrminverse.cor_ivcol.ubound(1))) {
    why = "number of elements beyond the room of the in-memory copy";
    return false;
  }
  base::Vec<double> diag(nanim, "nrmdiag_stored");
  if (in.next_record_length() != 8LL * nanim || !in.try_read(diag)) {
    why = "diagonal record";
    return false;
  }
  // With col 0 first stays null, and the loop below then checks the records without storing them.
  std::int32_t* first = col > 0 ? nnrminverse.cor_ifirst.col(col) - 1 : nullptr;  // 1-based
  std::int32_t* cols = col > 0 ? nnrminverse.cor_ivcol.col(col) - 1 : nullptr;
  double* vals = col > 0 ? nnrminverse.cor_zhz.col(col) - 1 : nullptr;
  // Starting at 0 lets the first record pass the order test and makes the row starts begin at row
  // 1.
  std::int32_t last_row = 0, last_col = 0;
  for (std::int32_t e = 1; e <= nnrm; ++e) {
    std::int32_t c = 0, r = 0;
    double v = 0.0;
    if (in.next_record_length() != 16 || !in.try_read(c, r, v)) {
      why = "element record " + std::to_string(e);
      return false;
    }
    // Rows ascending, columns ascending within a row, 1 <= col <= row <= nanim.
    if (r < 1 || r > nanim || c < 1 || c > r || r < last_row || (r == last_row && c <= last_col)) {
      why = "element record " + std::to_string(e) + " out of range or order";
      return false;
    }
    if (first) {
      // Sets the start of the new row and of the empty rows passed over. With elements in rows 1
      // and 3 only, first[1] = 1, first[2] = 2 and first[3] = 2, so row 2 has no elements. Within
      // a row the loop does nothing.
      for (std::int32_t i = last_row + 1; i <= r; ++i) first[i] = e;
      cols[e] = c;
      vals[e] = v;
    }
    last_row = r;
    last_col = c;
  }
  if (!in.at_end()) {
    why = "data after the last element";
    return false;
  }
  if (first) {
    // Closes the rows after the last one with elements and sets the end mark at nanim + 1. Row i
    // then runs from first[i] to first[i + 1] - 1, also when it is empty or the last.
    for (std::int32_t i = last_row + 1; i <= nanim + 1; ++i) first[i] = nnrm + 1;
    double* dia = nnrminverse.cor_nrmdia.col(col) - 1;
    for (std::int32_t i = 1; i <= nanim; ++i) dia[i] = diag(i);
  }
  // Set only after the last check, so a refused file leaves the count and the log determinant in
  // the state block as they were.
  nnrminverse.nnrm = nnrm;
  nnrminverse.detl = detl;
  return true;
}

}  // namespace nrmstore

// The code is compared without regard to case or outer blanks, and whatever is not SEX or HIN, an
// empty code included, counts as NRM.
std::string nrm_kind(std::string_view code) {
  const std::string c = base::upper(base::trim(code));
  if (c == "SEX" || c == "HIN") return c;
  return "NRM";
}

std::string nrm_file_name(std::int32_t k, std::string_view kind) {
  std::string base = std::string(base::trim_right(filenames.nrmfile));
  // substr(10) below throws on a name of fewer than 10 characters, so a short name is filled with
  // blanks first: "inv" with k = 3 gives "inv", six blanks and "3".
  if (base.size() < 10) base.resize(10, ' ');
  std::string name = base.substr(0, 9) + std::to_string(k);
  if (kind == "SEX") name += "x";
  if (kind == "HIN") name += "h";
  name += base.substr(10);
  return std::string(base::trim_right(name));
}

std::int64_t nrm_checksum(std::int32_t k, std::string_view kind) {
  const PedigreelistBlock& pl = pedigreelist;
  // A stored sum matches only when the same values are fed in the same order. Adding, dropping or
  // moving an add call here therefore makes the files already stored fail the reuse test.
  nrmstore::Checksum h;
  const std::int32_t n = pl.nannew(k);
  h.add_text(kind);
  h.add(n);
  h.add(static_cast<std::int32_t>(options.siremodel));
  for (std::int32_t i = 1; i <= n; ++i) {
    h.add(pl.idwec(i, k));
    h.add(pl.jdwec(i, k));
    h.add(pl.kdwec(i, k));
  }
  if (options.siremodel) {
    // The sire model's own terms go by the ancestors known, a sire that is
    // also the maternal grandsire counting through both paths: an inverse
    // stored before that rule does not match. With SIRE+MGD the granddams
    // are part of it.
    h.add_text("sire model: own terms by the ancestors known");
    h.add(static_cast<std::int32_t>(options.siremgd));
    if (options.siremgd && nrmstore::has_column(pl.ldwec, n, k))
      for (std::int32_t i = 1; i <= n; ++i) h.add(pl.ldwec(i, k));
  }
  // Sex codes and given inbreeding enter only for the kind of inverse named in the test, so a
  // changed sex code leaves the sum of an NRM inverse alone.
  if (kind == "SEX" && pl.sexpredef && nrmstore::has_column(pl.jwsex, n, k))
    for (std::int32_t i = 1; i <= n; ++i) h.add(pl.jwsex(i, k));
  if (kind == "NRM" && pl.inbrpredef && nrmstore::has_column(pl.jwinbr, n, k))
    for (std::int32_t i = 1; i <= n; ++i) h.add(pl.jwinbr(i, k));
  const bool dosed = (kind == "SEX" && pl.dosage) || (kind == "NRM" && pl.dose_ainv);
  h.add(static_cast<std::int32_t>(dosed));
  // The factor counts only where dosage compensation applies to this kind; otherwise changing it
  // does not force a rebuild.
  if (dosed) h.add(pl.dc_gamma);
  h.add(static_cast<std::int32_t>(options.pseudofix));
  if (options.pseudofix) {
    // Levels treated as fixed count as unknown parents in the inbreeding:
    // an inverse stored before that rule does not match.
    h.add_text("fixed parents unknown");
    h.add(randasfix.psfixfact);
    for (std::int32_t i = 1; i <= randasfix.npsfix; ++i) {
      h.add_text(base::trim_right(randasfix.psfixname(i)));
      h.add(randasfix.psfixcode(i));
    }
  }
  h.add(static_cast<std::int32_t>(options.metafounder));
  return h.value();
}

void write_nrm(std::int32_t, std::int32_t irand, std::int32_t nanim, std::int32_t k, KeptFiles* kept) {
  geninverse.nnginv(irand) = nnrminverse.nnrm;
  geninverse.detginv(irand) = nnrminverse.detl;
  LinkedListBlock& ll = linked_list;
  const std::int32_t nnrm = nnrminverse.nnrm;
  const std::string kind = nrm_kind(model.kovrnd(irand));
  if (geninverse.nrmcore(irand)) {
    const std::int32_t col = nnrminverse.corcol(irand);
    // The row starts need nanim + 1 places, since the last one marks the end of row nanim. The
    // loops below do not check bounds themselves.
    if (nnrm > nnrminverse.cor_ivcol.ubound(1) || nanim + 1 > nnrminverse.cor_ifirst.ubound(1))
      throw ProgrammedStop("write_nrm: the inverse of relationship matrix " + std::to_string(k) +
                           " does not fit its in-memory copy");
    std::int32_t* first = nnrminverse.cor_ifirst.col(col) - 1;
    std::int32_t* cols = nnrminverse.cor_ivcol.col(col) - 1;
    double* vals = nnrminverse.cor_zhz.col(col) - 1;
    double* dia = nnrminverse.cor_nrmdia.col(col) - 1;
    std::int32_t q = 0;
    // Follows the chain of each row from ifirst(i) through inext until a link is not positive, and
    // packs the elements one after another. Chains of 2, 0 and 1 elements give first = 1, 3, 3, 4.
    for (std::int32_t i = 1; i <= nanim; ++i) {
      first[i] = q + 1;
      for (std::int32_t p = ll.ifirst(i); p > 0; p = ll.inext(p)) {
        ++q;
        cols[q] = ll.ivcol(p);
        vals[q] = ll.zhz(p);
      }
      dia[i] = nnrminverse.nrmdiag(i);
    }
    first[nanim + 1] = q + 1;
  } else {
    const PedigreelistBlock& pl = pedigreelist;
    const std::string fn = nnrminverse.nrmname(irand);
    // What the file holds, taken now: the header, the diagonal and the
    // list itself (its arrays leave the state block, which keeps their
    // names).
    const std::int32_t id1 = nanim > 0 ? pl.idwec(1, k) : 0;
    const std::int32_t idn = nanim > 0 ? pl.idwec(nanim, k) : 0;
    const std::int32_t sire_flag = options.siremodel ? nrmstore::logical_true : std::int32_t{0};
    const std::string code = nrmstore::code_field(kind);
    // Taken now and not inside the closure, because the sum must describe the pedigree and options
    // in force when this inverse was made, even if the file is written later.
    const std::int64_t sum = nrm_checksum(k, kind);
    const double detl = nnrminverse.detl;
    base::Vec<double> diag(nanim, "nrmdiag_out");
    for (std::int32_t i = 1; i <= nanim; ++i) diag(i) = nnrminverse.nrmdiag(i);
    base::Vec<std::int32_t> ifirst(ll.ifirst.name()), inext(ll.inext.name()), ivcol(ll.ivcol.name());
    base::Vec<double> zhz(ll.zhz.name());
    ifirst.swap(ll.ifirst);
    inext.swap(ll.inext);
    ivcol.swap(ll.ivcol);
    zhz.swap(ll.zhz);
    // The closure owns what it reads, by copy or by move, and touches no state block. That is what
    // allows it to run after the list has been released below.
    auto write = [fn, nanim, id1, idn, sire_flag, code, sum, nnrm, detl, diag = std::move(diag),
                  ifirst = std::move(ifirst), inext = std::move(inext), ivcol = std::move(ivcol),
                  zhz = std::move(zhz)] {
      base::RecordWriter out = base::RecordWriter::handover(fn);
      out.write(nanim, id1, idn, sire_flag, code, sum);
      out.write(nnrm, detl);
      out.write(diag);
      // The elements row by row, each row in its chain order, as records of
      // (column, row, value) laid out by a team of threads.
      std::vector<std::int32_t> slot, row;
      // A negative count would turn into a huge unsigned size, hence the lower bound of 0.
      slot.reserve(static_cast<std::size_t>(std::max(nnrm, 0)));
      row.reserve(static_cast<std::size_t>(std::max(nnrm, 0)));
      // A chain can be followed only link by link, so this pass lists it once; slot[e] and row[e]
      // then give record e directly. Nothing is sorted: read_stored accepts the file only if each
      // chain runs by ascending column and the chains together hold nnrm elements.
      for (std::int32_t i = 1; i <= nanim; ++i)
        for (std::int32_t p = ifirst(i); p > 0; p = inext(p)) {
          slot.push_back(p);
          row.push_back(i);
        }
      // Moved back by the lower bound so that both take the index p that the chain uses.
      const std::int32_t* cols = ivcol.data() - ivcol.lbound();
      const double* vals = zhz.data() - zhz.lbound();
      out.write_records(static_cast<std::int64_t>(slot.size()), 16, [&](std::int64_t e, unsigned char* to) {
        const std::int32_t p = slot[static_cast<std::size_t>(e)];
        // Column in bytes 0 to 3, row in 4 to 7 and value in 8 to 15, as read_stored takes them. A
        // call fills only its own record, so calls for different e do not disturb each other.
        std::memcpy(to, &cols[p], 4);
        std::memcpy(to + 4, &row[static_cast<std::size_t>(e)], 4);
        std::memcpy(to + 8, &vals[p], 8);
      });
      out.commit();
    };
    if (kept) {
      // The file does not hold this inverse until the entry is run, so nothing may read it back
      // before that.
      kept->files.push_back({fn, std::move(write)});
    } else {
      write();
    }
  }
  ll.zhz.deallocate();
  ll.ifirst.deallocate();
  ll.inext.deallocate();
  ll.ivcol.deallocate();
  nnrminverse.nrmdiag.deallocate();
  if (options.verbose) std::cout << nrm_inverse_internal::free_line("NRM Inverse no. :", k) << "\n";
}

void check_nrmhead(bool& match, std::int32_t k, std::int32_t irand) {
  match = false;
  const std::string fn = nrmstore::file_of(irand, k);
  // Without such a file match stays false and no message is given; the caller has to build the
  // inverse.
  if (!std::filesystem::is_regular_file(fn)) return;
  std::string why;
  const std::string kind = nrm_kind(model.kovrnd(irand));
  try {
    // Column 0 means check only. A ProgrammedStop thrown while reading becomes a plain mismatch,
    // while an InternalFault, whose handler has to stand first, goes on to the caller.
    match = nrmstore::read_stored(fn, k, kind, 0, why);
  } catch (const InternalFault&) {
    throw;  // a fault of the program, not of the file
  } catch (const ProgrammedStop& damaged) {
    match = false;  // a damaged record: the file does not fit
    why = damaged.text();
  }
  if (!match)
    ScreenAndLog() << nrm_inverse_internal::free_line("File with NRM-inverse found - but no match for analysis !")
              << " (" << fn << ": " << why << "; rebuilt)\n";
}

void read_nrmcore(std::int32_t irand, std::int32_t k, std::int32_t) {
  const std::string fn = nrmstore::file_of(irand, k);
  std::string why;
  // Reads and checks the whole file again, this time storing it. corcol(irand) must be above 0, or
  // read_stored would check without storing. A misfit stops the run here instead of leading to a
  // rebuild.
  if (!nrmstore::read_stored(fn, k, nrm_kind(model.kovrnd(irand)), nnrminverse.corcol(irand), why))
    throw ProgrammedStop("nrmrdcore: stored inverse \"" + fn + "\" no longer fits (" + why + ")");
  geninverse.detginv(irand) = nnrminverse.detl;
}

void write_inbreed_file() {
  const PedigreelistBlock& pl = pedigreelist;
  std::int32_t nrel = 0;
  // nrel becomes the highest matrix number among the effects: 1, 3, 1 gives 3, and matrix 2 gets
  // its count too.
  for (std::int32_t i = pl.iranno.lbound(); pl.iranno.allocated() && i <= pl.iranno.ubound(); ++i)
    nrel = std::max(nrel, pl.iranno(i));
  std::int32_t nmax = 0;
  base::Vec<std::int32_t> nannew(nrel, "nannew_out");
  for (std::int32_t k = 1; k <= nrel; ++k) {
    nannew(k) = pl.nannew(k);
    nmax = std::max(nmax, nannew(k));
  }
  base::RecordWriter out = base::RecordWriter::handover(std::string(base::trim_right(filenames.inbrdfile)));
  out.write(nrel, nmax, nannew);
  out.write(base::pad(base::trim_right(filenames.pedfile), 30));
  out.write(nnrminverse.inbreed);
  // The bounds go ahead of the array so that a reader can learn its shape first; both are 0 when
  // it is not allocated.
  const std::int32_t u1 = pl.idwec.allocated() ? pl.idwec.ubound(1) : 0;
  const std::int32_t u2 = pl.idwec.allocated() ? pl.idwec.ubound(2) : 0;
  out.write(u1, u2);
  out.write(pl.idwec);
  out.commit();
}

base::RecordReader open_nrm44(std::int32_t irand, std::int32_t& k, std::int32_t& nnrm, double& detl,
                              bool skip_diagonal) {
  // The caller gets the number back through k. iranno is touched only for k below 1, so
  // get_nrmdiag can pass k = 1 when there is no such array.
  if (k < 1) k = pedigreelist.iranno(irand);
  const std::string fn = nrmstore::file_of(irand, k);
  if (options.details)
    std::cout << nrm_inverse_internal::free_line("open_nrm", irand, k, base::pad(fn, 30)) << "\n";
  base::RecordReader in(fn);
  std::int32_t n = 0, id1 = 0, idn = 0, sire = 0;
  std::int64_t sum = 0;
  std::string code;
  in.read(n, id1, idn, sire, base::text_field(code, 4), sum);
  in.read(nnrm, detl);
  if (options.details)
    std::cout << nrm_inverse_internal::free_line("open_nrm", irand, k, base::pad(fn, 30), n, nnrm, detl) << "\n";
  // Tests the shape only: no negative count, and a diagonal record of 8 bytes for each of the n
  // animals.
  if (n < 0 || nnrm < 0 || in.next_record_length() != 8LL * n)
    throw ProgrammedStop("Error reading file \"" + fn + "\": the stored inverse is damaged");
  if (skip_diagonal) in.skip();
  return in;
}

void get_nrmdiag(std::int32_t irand, std::int32_t n, double* diag) {
  const bool have = pedigreelist.iranno.allocated() && pedigreelist.iranno.size() > 0;
  std::int32_t k = have ? pedigreelist.iranno(irand) : 1;
  const bool incore = have && geninverse.nrmcore.allocated() && geninverse.nrmcore(irand);
  if (incore) {
    // Not shifted by one as in write_nrm: dia[0] belongs to animal 1, as diag[0] does.
    const double* dia = nnrminverse.cor_nrmdia.col(nnrminverse.corcol(irand));
    for (std::int32_t j = 0; j < n; ++j) diag[j] = dia[j];
    return;
  }
  double detl = 0.0;
  // nnrminverse.nnrm is passed by reference and takes the element count of the file, a side effect
  // that the in-memory path does not have.
  base::RecordReader in = open_nrm44(have ? irand : 0, k, nnrminverse.nnrm, detl, false);
  // The buffer is sized by the record and not by n, because the record is read whole: 8000 bytes
  // make 1000 values, of which the first n are copied.
  base::Vec<double> all(static_cast<std::int32_t>(in.next_record_length() / 8), "nrmdiag_in");
  if (n > all.size()) throw ProgrammedStop("get_nrmdiag: the stored inverse holds fewer than " + std::to_string(n) + " animals");
  in.read(all);
  for (std::int32_t j = 0; j < n; ++j) diag[j] = all(j + 1);
}

}  // namespace tarsil
