#include "relationships/h22add.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/stops.h"
#include "base/text.h"
#include "relationships/nrm_dispatch.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/hhinverse.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"

namespace tarsil {

namespace h22add {

bool read_record(base::RecordReader& in, std::int32_t& i, std::int32_t& j, double& value) {
  if (in.at_end()) return false;
  const std::int64_t length = in.next_record_length();  // stops on a damaged marker
  if (length < 0) return false;
  if (length < 16)
    throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " +
                         std::to_string(in.record_number() + 1) + ": the record holds " + std::to_string(length) +
                         " bytes, an addition needs 16 (two animals and a value)");
  if (length == 16) {
    in.read(i, j, value);
    return true;
  }
  if ((length - 16) % 4 != 0)
    throw ProgrammedStop("Error reading file \"" + in.name() + "\", record " +
                         std::to_string(in.record_number() + 1) + ": the record holds " + std::to_string(length) +
                         " bytes, not 16 (two animals and a value) and whole words after them");
  std::vector<std::int32_t> rest(static_cast<std::size_t>((length - 16) / 4));
  in.read(i, j, value, rest);
  return true;
}

}  // namespace h22add

void count_genos() {
  SinglestepBlock& s = singlestep;
  std::int32_t n1 = 0, n2 = 0;
  if (s.itvec.allocated()) {
    for (base::index_t a = s.itvec.lbound(); a <= s.itvec.ubound(); ++a) {
      const std::int32_t t = s.itvec(a);
      if (t == 1) {
        ++n1;
      } else if (t == 2) {
        ++n2;
      } else {
        errorlines.errl.put(1, "***** ERROR : animal " + std::to_string(a) + " has the animal type " +
                                   std::to_string(t));
        errorlines.errl.put(2, "      types are 1 (not genotyped) or 2 (genotyped)");
        write_errlines(1, 2, true);
      }
    }
  }
  s.nan_type1 = n1;
  s.nan_type2 = n2;
  s.nanim11 = n1;
  s.nanim22 = n2;
  numbers.nanim = n1 + n2;
  errorlines.errl.set(1, base::list_line("No. of non-genotyped animals = ", n1));
  errorlines.errl.set(2, base::list_line("No. of genotyped animals     = ", n2));
  errorlines.errl.set(3, base::list_line("Total no. of animals         = ", numbers.nanim));
  write_errlines(1, 3, false);
}

namespace {

[[noreturn]] void bad_record(const base::RecordReader& in, const std::string& what1, const std::string& what2,
                             const std::string& what3 = "") {
  errorlines.errl.put(1, "***** ERROR : file \"" + in.name() + "\", record " + std::to_string(in.record_number()) +
                             ": " + what1);
  errorlines.errl.put(2, "      " + what2);
  if (!what3.empty()) errorlines.errl.put(3, "      " + what3);
  write_errlines(1, what3.empty() ? 2 : 3, true);
  throw ProgrammedStop("bad record");  // not reached: write_errlines stops
}

// Reads the additions file once: every record must name two genotyped
// animals of the analysis, and each pair may be given once. With store,
// the values go into singlestep.h22add. Returns a checksum of the records.
// The identity of animal a of the pedigree of random effect r, as a text
// for messages ("" when the list is not at hand).
std::string identity_of(std::int32_t r, std::int32_t a) {
  const PedigreelistBlock& p = pedigreelist;
  if (!p.iranno.allocated() || r < p.iranno.lbound() || r > p.iranno.ubound()) return "";
  const std::int32_t k = p.iranno(r);
  if (!p.idwec.allocated() || k < p.idwec.lbound(2) || k > p.idwec.ubound(2) || a < p.idwec.lbound(1) ||
      a > p.idwec.ubound(1))
    return "";
  return " (identity " + std::to_string(p.idwec(a, k)) + ")";
}

std::uint64_t read_additions(bool store, std::int32_t r) {
  SinglestepBlock& s = singlestep;
  const std::int64_t n22 = s.nanim22;
  const std::int64_t nel = n22 * (n22 + 1) / 2;
  if (store) {
    reported_alloc("H22ADD", {n22, n22}, [&] {
      s.h22add.deallocate();
      s.h22add.allocate(1, nel);
    });
    s.h22add.fill(0.0);
  }
  const std::string name(base::trim_right(filenames.h22addfile));
  if (!std::filesystem::is_regular_file(name)) {
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" with the single-step additions of the genotyped");
    errorlines.errl.put(2, "      animals was not found (it is needed for the \"HIN\" effect)");
    write_errlines(1, 2, true);
  }
  base::RecordReader in(name);
  std::vector<bool> given(static_cast<std::size_t>(nel) + 1, false);
  const std::int32_t nanim = numbers.nanim;
  std::int32_t i = 0, j = 0;
  double v = 0.0;
  std::int64_t nread = 0;
  // The identity of the file: its pairs in any order of the records and
  // of the two animals of a pair (each pair is given once only).
  base::SetChecksum content;
  while (h22add::read_record(in, i, j, v)) {
    ++nread;
    content.add_values(std::max(i, j), std::min(i, j), v);
    if (i < 1 || j < 1 || i > nanim || j > nanim)
      bad_record(in, "animals " + std::to_string(i) + " and " + std::to_string(j),
                 "lie outside the " + std::to_string(nanim) + " animals of the pedigree");
    const std::int32_t g1 = s.ieqkk(i), g2 = s.ieqkk(j);
    if (g1 < 1 || g2 < 1)
      bad_record(in, "animal " + std::to_string(g1 < 1 ? i : j) + identity_of(r, g1 < 1 ? i : j) + " is not genotyped",
                 "additions are for pairs of genotyped animals only; the animals are numbered 1 to " +
                     std::to_string(nanim),
                 "in ascending order of identity over the whole pedigree, as the .codes file of --hinv");
    // An addition that is no number would make every element of H-inverse
    // it reaches none (and the inverse written by --hinv with it).
    if (!std::isfinite(v))
      bad_record(in, "the addition of animals " + std::to_string(std::max(i, j)) + identity_of(r, std::max(i, j)) +
                         " and " + std::to_string(std::min(i, j)) + identity_of(r, std::min(i, j)),
                 "is " + (std::isnan(v) ? std::string("not a number (NaN)") : std::string(v > 0 ? "+" : "-") + "infinite") +
                     ", at element (" + std::to_string(std::max(g1, g2)) + ", " + std::to_string(std::min(g1, g2)) +
                     ") of the triangle of the genotyped animals",
                 "give G-inverse minus A22-inverse as finite numbers");
    const std::int64_t p = SinglestepBlock::h22_pos(std::max(g1, g2), std::min(g1, g2));
    if (given[static_cast<std::size_t>(p)]) {
      errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" gives the pair of animals " +
                                 std::to_string(std::max(i, j)) + " and " + std::to_string(std::min(i, j)) +
                                 " more than once");
      errorlines.errl.put(2, "      each pair of genotyped animals may be given once only (one triangle)");
      write_errlines(1, 2, true);
    }
    given[static_cast<std::size_t>(p)] = true;
    if (store) s.h22add(p) = v;
  }
  // With genotyped animals the additions hold at least their diagonals: an
  // empty file would leave H-inverse at the inverse of the numerator
  // relationships.
  if (nread == 0 && n22 > 0) {
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" holds no single-step addition for the " +
                               std::to_string(n22) + " genotyped animals");
    errorlines.errl.put(2, "      give the additions G-inverse minus A22-inverse (one triangle, a record per pair)");
    write_errlines(1, 2, true);
  }
  return content.value();
}

void read_deth(std::int32_t r) {
  const std::string name = "deth.dat";
  if (!std::filesystem::is_regular_file(name)) {
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\" with the log determinant of H was not found");
    errorlines.errl.put(2, "      (asked for by the H-inverse option \"DET\")");
    write_errlines(1, 2, true);
  }
  base::FreeReader in(name);
  double d = 0.0;
  if (!in.try_read_real(d))
    throw ProgrammedStop("Error reading file \"" + name + "\": no log determinant of H in it");
  // The file holds that one number: anything after it is no part of it
  // and would otherwise be passed over unseen.
  const std::int64_t line = in.line_number();
  std::string more;
  if (in.try_read_text(more)) {
    errorlines.errl.put(1, "***** ERROR : file \"" + name + "\", line " + std::to_string(in.line_number()) + ": \"" +
                               more.substr(0, 20) + "\" after the log determinant of H (line " +
                               std::to_string(line) + ")");
    errorlines.errl.put(2, "      give the log determinant alone, as one number on one line");
    write_errlines(1, 2, true);
  }
  geninverse.detginv(r) = d;
}

}  // namespace

void get_h22add() {
  std::int32_t r = 0;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (base::trim_right(model.kovrnd(k)) == "HIN") {
      r = k;
      break;
    }
  if (r == 0) return;
  SinglestepBlock& s = singlestep;
  if (!s.itvec.allocated())
    throw ProgrammedStop("Single step: the types of the animals (genotyped or not) of the \"HIN\" effect \"" +
                         std::string(base::trim_right(model.krandom(r))) + "\" were not read");
  count_genos();
  const std::int32_t nanim = numbers.nanim;
  reported_alloc("JEQKK", {s.nanim22}, [&] {
    s.ieqkk.deallocate();
    s.jeqkk.deallocate();
    s.ieqkk.allocate(1, nanim);
    s.jeqkk.allocate(1, s.nanim22);
  });
  s.ieqkk.fill(0);
  std::int32_t g = 0;
  const base::index_t first = s.itvec.lbound();
  for (std::int32_t a = 1; a <= nanim; ++a)
    if (s.itvec(first + a - 1) == 2) {
      s.ieqkk(a) = ++g;
      s.jeqkk(g) = a;
    }
  base::Checksum content(read_additions(s.h22_incore, r));
  if (hhinverse.need_deth) {
    read_deth(r);
    content.add(geninverse.detginv(r));
  }
  // The additions (and the log determinant of H): what H holds beyond the
  // pedigree, for the identity of the data of the best point.
  GeninverseBlock& gi = geninverse;
  if (gi.ginsum.allocated() && r >= gi.ginsum.lbound() && r <= gi.ginsum.ubound()) gi.ginsum(r) = content.value();
}

}  // namespace tarsil
