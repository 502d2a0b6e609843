// User-supplied relationship inverses: reading and checking the files,
// their level codes, and their in-memory copies.
#include "relationships/ginverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/checksum.h"
#include "base/format.h"
#include "base/freereader.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "services/trzroutines.h"
#include "relationships/nrminverse_internal.h"
#include "state/errorlines.h"
#include "state/geninverse.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace tarsil {

using nrm_inverse_internal::free_line;

namespace ginverse_internal {

std::string gin_name(std::int32_t irand, const char* ending) {
  const std::string name(base::trim_right(model.krandom(irand)));
  base::check_safe_file_component(name, "Random effect");
  return name + ending;
}

struct GinFile::Impl {
  std::optional<base::FreeReader> text;
  std::optional<base::RecordReader> bin;
};

[[noreturn]] void stop_lines(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, true);
  throw ProgrammedStop("exit");  // not reached
}

GinFile::GinFile(std::int32_t irand) : impl_(std::make_unique<Impl>()) {
  geninverse.bin45 = false;
  const auto& rows = geninverse.level_of_row;
  if (irand >= 1 && static_cast<std::size_t>(irand) < rows.size() && !rows[static_cast<std::size_t>(irand)].empty())
    level_of_row_ = &rows[static_cast<std::size_t>(irand)];
  name_ = gin_name(irand, ".gin");
  // Either file that is a folder, a pipe or a device is named as such, not
  // taken as missing.
  require_regular_input(name_, "Generalised inverse file");
  if (std::filesystem::is_regular_file(name_)) {
    impl_->text.emplace(name_);
    std::string_view line;
    const std::string line1 = "Generalised inverse file \"" + name_ + "\", line 1";
    const std::string what =
        " ... line 1 holds the log determinant of the relationship matrix, then one line per element of the "
        "lower triangle: column, row, value";
    if (!impl_->text->read_line(line)) stop_lines({line1 + ": the file is empty", what});
    if (base::ends_lines_with_cr_only(line))
      stop_lines({line1 + ": the lines of the file end with a carriage return (CR) only",
                  " ... so the whole file reads as one line and no element can be told from the next",
                  " ... give the file with line feeds (LF, or CR LF) at the ends of its lines"});
    line1_ = std::string(base::trim(line));
    const std::size_t blank = line1_.find_first_of(" ,\t");
    const std::optional<double> v = base::to_real(line1_.substr(0, blank));
    if (!v)
      stop_lines({line1 + (line1_.empty() ? std::string(" is empty")
                                          : ": \"" + line1_.substr(0, std::min<std::size_t>(blank, 40)) +
                                                "\" is not a number"),
                  what});
    first_ = *v;
    // The log determinant may be followed by one more number; a line of
    // three numbers is an element, and the log determinant is missing.
    std::vector<std::string_view> words;
    for (std::size_t b = 0; words.size() < 3;) {
      b = line1_.find_first_not_of(" ,\t", b);
      if (b == std::string::npos) break;
      const std::size_t e = std::min(line1_.find_first_of(" ,\t", b), line1_.size());
      words.push_back(std::string_view(line1_).substr(b, e - b));
      b = e;
    }
    if (words.size() == 3 && base::to_real(words[1]) && base::to_real(words[2]))
      stop_lines({" Error: line 1 of \"" + name_ + "\" holds three numbers, an element of the inverse",
                  " ... line 1 must hold the log determinant of the relationship matrix: add it as the first line"});
    return;
  }
  name_ = gin_name(irand, ".bin");
  require_regular_input(name_, "Generalised inverse file");
  if (!std::filesystem::is_regular_file(name_))
    stop_lines({"**** ERROR : cannot locate generalised inverse",
                free_line("     Random effect no.", irand) + "  \"" +
                    std::string(base::trim_right(model.krandom(irand))) + "\"",
                "     File with G-inverse expected : \"" + gin_name(irand, ".gin") + "\" (text) or \"" + name_ +
                    "\" (binary records), neither is in the working folder",
                " ... give the inverse of the effect's relationship matrix in one of them (and its levels in \"" +
                    gin_name(irand, ".codes") + "\")"});
  binary_ = true;
  geninverse.bin45 = true;
  impl_->bin.emplace(name_);
  if (impl_->bin->next_record_length() < 8)
    stop_lines({" Error: reading 1st record of \"" + name_ + "\"", " ... check log determinant of G-inverse"});
  std::vector<double> head(1);
  const std::int64_t len = impl_->bin->next_record_length();
  if (len == 8) {
    impl_->bin->read(head[0]);
  } else {
    // Further bytes of the first record are not read here.
    std::string bytes;
    impl_->bin->read(head[0], base::text_field(bytes, static_cast<std::size_t>(len - 8)));
  }
  first_ = head[0];
  // Two small positive integers (column and row of an element) read as one
  // real give a denormal number (exponent bits 0, fraction not): the log
  // determinant is missing. (The bits are looked at: the run treats
  // denormal numbers as zero.)
  std::uint64_t bits = 0;
  std::memcpy(&bits, &first_, sizeof bits);
  if ((bits & 0x7ff0000000000000ULL) == 0 && (bits & 0x000fffffffffffffULL) != 0)
    stop_lines({" Error: record 1 of \"" + name_ + "\" holds an element of the inverse, not the log determinant",
                " ... record 1 must hold the log determinant of the relationship matrix: write it as the first record"});
}

GinFile::~GinFile() = default;

bool GinFile::next(std::int32_t& col, std::int32_t& row, double& value) {
  if (binary_) {
    base::RecordReader& in = *impl_->bin;
    if (in.at_end()) return false;
    if (in.next_record_length() != 16)
      stop_lines({"***** ERROR : Reading file \"" + name_ + "\"",
                  free_line("      Records processed so far :", in.record_number() - 1)});
    in.read(col, row, value);
    entry_place_ = in.record_number();
  } else {
    // One element per line: column, row and value, nothing more or less.
    base::FreeReader& in = *impl_->text;
    if (!in.next_record()) return false;
    entry_place_ = in.line_number();
    if (in.item_count() != 3)
      throw ProgrammedStop("Error reading file \"" + name_ + "\", line " + std::to_string(entry_place_) + ": " +
                           std::to_string(in.item_count()) + (in.item_count() == 1 ? " value" : " values") +
                           " where an element needs 3: give column, row and value of one element of the lower "
                           "triangle per line");
    col = in.item_int32(1);
    row = in.item_int32(2);
    value = in.item_real(3);
  }
  if (level_of_row_ != nullptr) {
    // The file's rows renumbered as levels, the element kept in the lower
    // triangle.
    const std::size_t n = level_of_row_->size();
    if (col < 1 || row < 1 || static_cast<std::size_t>(col) >= n || static_cast<std::size_t>(row) >= n)
      throw ProgrammedStop("\"" + name_ + "\" changed while the run read it: " + where() + " holds an element " +
                           std::to_string(col) + " " + std::to_string(row) + " outside its codes file");
    col = (*level_of_row_)[static_cast<std::size_t>(col)];
    row = (*level_of_row_)[static_cast<std::size_t>(row)];
    if (col > row) std::swap(col, row);
  }
  return true;
}

// Position key of element (row, column).
std::uint64_t element_key(std::int32_t r, std::int32_t c) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r)) << 32) | static_cast<std::uint32_t>(c);
}

// A file whose elements are not in increasing order of row and column may
// give an element twice, which the equations would add up: the positions
// are sorted and a repeat stops the run with the two places.
void refuse_repeated_elements(std::int32_t irand, std::int64_t count) {
  std::vector<std::uint64_t> keys;
  reported_alloc("GIN positions", {count}, [&] { keys.reserve(static_cast<std::size_t>(count)); });
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  {
    GinFile f(irand);
    while (f.next(c, r, v)) keys.push_back(element_key(r, c));
  }
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice == keys.end()) return;
  const std::uint64_t key = *twice;
  keys.clear();
  keys.shrink_to_fit();
  GinFile f(irand);
  std::int64_t first = 0, second = 0;
  while (second == 0 && f.next(c, r, v)) {
    if (element_key(r, c) != key) continue;
    (first == 0 ? first : second) = f.entry_place();
  }
  const char* places = f.binary() ? "records " : "lines ";
  stop_lines({"***** ERROR : file \"" + f.name() + "\" gives the element " + std::to_string(key & 0xffffffffu) + " " +
                  std::to_string(key >> 32) + " twice (" + places + std::to_string(first) + " and " +
                  std::to_string(second) + ")",
              "      each element of the lower triangle may be given once only (the two would be added up)"});
}

void warn(std::initializer_list<std::string> lines) {
  std::int32_t i = 0;
  for (const std::string& l : lines) errorlines.errl.put(++i, l);
  write_errlines(1, i, false);
  trz_pause();
}


// Line 1 of a text file after the log determinant: the lambda of the
// H-inverse set-up that wrote the file (a number, recorded there for the
// reader), then the words DENSE and METAF <n> [<gamma>], compared on five
// characters. Any other word is refused.
void read_line1_words(const GinFile& f, std::int32_t irand, bool& is_dense) {
  GeninverseBlock& gi = geninverse;
  std::vector<std::string> words;
  {
    std::string w;
    for (char c : f.first_line() + " ") {
      if (c == ' ' || c == ',' || c == '\t' || c == '\r') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
  }
  const auto refuse_word = [&](const std::string& why) {
    stop_lines({"Error reading file \"" + f.name() + "\", line 1: " + why,
                " ... after the log determinant line 1 may hold the lambda of the H-inverse set-up (a number),",
                " ... DENSE, and METAF with the number of metafounders (and gamma for one metafounder)"});
  };
  std::size_t w = 1;
  if (w < words.size() && base::to_real(words[w])) ++w;
  for (; w < words.size(); ++w) {
    const std::string key = base::upper(words[w]).substr(0, 5);
    if (words[w].size() >= 5 && key == "DENSE") {
      is_dense = true;
      gi.gincore(irand) = true;
    } else if (words[w].size() >= 5 && key == "METAF") {
      const std::optional<std::int32_t> nmf = w + 1 < words.size() ? base::to_int32(words[w + 1]) : std::nullopt;
      if (!nmf || *nmf < 1)
        throw ProgrammedStop("\"" + f.name() + "\": METAF needs the number of metafounders after it (1 or more)");
      pedigreelist.nnmf(irand) = *nmf;
      pedigreelist.nmfou = *nmf;
      ++w;  // the count
      // One metafounder: its gamma follows, the setting a scan over gamma
      // records with the log L. Several: the inverse is fitted as it
      // stands (line 1 holds the log determinant of the whole matrix, the
      // block of the metafounders included), with no single setting.
      if (*nmf == 1) {
        const std::optional<double> gamma = w + 1 < words.size() ? base::to_real(words[w + 1]) : std::nullopt;
        if (!gamma) throw ProgrammedStop("\"" + f.name() + "\": METAF 1 needs the gamma value of the metafounder");
        pedigreelist.mf_gamma1 = *gamma;
        options.metafounder = true;
        ++w;  // gamma
      }
    } else {
      refuse_word("\"" + words[w] + "\" is not a word this line takes");
    }
  }
}

// What the pass over the elements finds.
struct ElementCounts {
  std::int64_t count = 0, zeros = 0, nearzero = 0, ndiag = 0;
  std::int64_t place_of_last = 0;  // where the element of the largest level number is
  // The rows whose diagonal element was given, one per such element (as
  // many as the file has lines, not as its largest row number says).
  std::vector<std::int32_t> diagonal_rows;
  bool in_order = true;  // in increasing order of row and column
};

// The elements checked one by one (lower triangle, rows and columns from
// 1, positive diagonals) and counted; nrow the largest row; their identity
// added to elements in any order.
ElementCounts check_elements(GinFile& f, std::int32_t irand, std::int32_t& nrow, base::SetChecksum& elements) {
  const GeninverseBlock& gi = geninverse;
  const std::int32_t ibig = numbers.ibig > 0 ? numbers.ibig : 2147483647;
  const std::int32_t every = gi.nginprn > 0 ? gi.nginprn : 500000;
  const std::string name(base::trim_right(model.krandom(irand)));
  ElementCounts n;
  std::int32_t c = 0, r = 0;
  double v = 0.0;
  std::uint64_t last_key = 0;
  while (f.next(c, r, v)) {
    elements.add_values(c, r, v);
    const auto at = [&] { return " ... file \"" + f.name() + "\", " + f.where(); };
    if (c > r)
      stop_lines({free_line("Column no. > row no.", c, r), "*** Gen. inverse should be given as lower triangle ROW-wise !",
                  at() + ": give each element once, as column, row and value with column <= row"});
    if (r < 1 || r > ibig)
      stop_lines({free_line("Generalized Inverse: Invalid row no.", r),
                  at() + ": rows are numbered from 1 to the order of the matrix"});
    if (c < 1 || c > ibig)
      stop_lines({free_line("Generalized Inverse: Invalid column no.", c),
                  at() + ": columns are numbered from 1 to the order of the matrix"});
    if (!gi.ggkernel && r == c && !(v > 0.0))
      stop_lines({free_line(name + " GIN - Non-positive diagonal element?", r, v),
                  at() + ": a diagonal element of a positive definite inverse is above 0"});
    if (r > nrow) n.place_of_last = f.entry_place();
    if (r == c) n.diagonal_rows.push_back(r);
    const std::uint64_t key = element_key(r, c);
    if (key <= last_key) n.in_order = false;
    last_key = key;
    ++n.count;
    if (v == 0.0)
      ++n.zeros;
    else if (std::fabs(v) < 1e-12)
      ++n.nearzero;
    nrow = std::max({nrow, r, c});
    if (r == c) ++n.ndiag;
    if (options.verbose && n.count % every == 0)
      std::cout << free_line("Check \"" + f.name() + "\"", static_cast<long long>(n.count)) << "\n";
  }
  return n;
}

// The summary of the elements on the screen, with warnings for a matrix
// nearly full and for many zeros; is_dense above 80 % fill.
void element_summary(const GinFile& f, std::int32_t irand, const ElementCounts& n, std::int32_t nrow, bool kernel,
                     bool& is_dense, double& denseness) {
  const GeninverseBlock& gi = geninverse;
  const std::int64_t count = n.count;
  denseness = 200.0 * static_cast<double>(count) / (static_cast<double>(nrow) * (nrow + 1.0));
  std::cout << " File \"" << f.name() << "\"\n"
            << base::format_of("(1x,a,t45,a,i10)")("No. of records", "=", static_cast<long long>(count))
            << base::format_of("(1x,a,t45,a,f10.1,a)")("Denseness of matrix", "=", denseness, "%");
  if (denseness > 80.0) is_dense = true;
  if (nrow > 125 && denseness > 75.0 && !options.dense_mme && !gi.gincore(irand))
    warn({"Warning: GIN matrix >75% full - sparse mode ", " may take a long time to set up the MME",
          " use \"--dense\" instead or store in core ?"});
  std::cout << base::format_of("(1x,a,t45,a,i10)")("No. of diagonal elements found", "=", static_cast<long long>(n.ndiag))
            << base::format_of("(1x,a,t45,a,i10)")("No. of zero elements found    ", "=", static_cast<long long>(n.zeros));
  if (100.0 * static_cast<double>(n.zeros) / static_cast<double>(count) > 25.0)
    warn({"Warning: Proportion of zero elements exceeds 25% ", "TARSIL will *not* disregard these automatically ",
          "Delete zero elements for efficient computation?"});
  std::cout << base::format_of("(1x,a,t45,a,i10,f6.1,a)")("No. of elements close to zero", "=",
                                                          static_cast<long long>(n.nearzero),
                                                          100.0 * static_cast<double>(n.nearzero) / static_cast<double>(count), "%")
            << base::format_of("(1x,a,t45,a,g18.9)")("Log determinant given", "=", gi.detginv(irand));
  if (n.ndiag != nrow && gi.ggkernel && !kernel)
    warn({free_line("Warning: No. of diagonal elements & no. of levels differ", static_cast<long long>(n.ndiag), nrow)});
}

// Every row needs its diagonal element: the first row without one is named.
void refuse_missing_diagonal(const GinFile& f, ElementCounts& n, std::int32_t nrow) {
  std::sort(n.diagonal_rows.begin(), n.diagonal_rows.end());
  std::int32_t missing = 1;
  for (const std::int32_t row : n.diagonal_rows) {
    if (row > missing) break;
    if (row == missing) ++missing;
  }
  stop_lines({"***** ERROR : \"" + f.name() + "\" gives no diagonal element of row " + std::to_string(missing) + " (" +
                  std::to_string(n.ndiag) + " diagonal elements for " + std::to_string(nrow) + " rows)",
              " ... the inverse must be positive definite: give every row its diagonal element, above 0"});
}

}  // namespace ginverse_internal

void check_ginverse(std::int32_t irand, std::int32_t& nrow, bool& is_dense, double& denseness) {
  using namespace ginverse_internal;
  GeninverseBlock& gi = geninverse;
  is_dense = false;
  nrow = 0;
  // The elements are checked as the file numbers them.
  if (gi.level_of_row.size() <= static_cast<std::size_t>(irand)) gi.level_of_row.resize(static_cast<std::size_t>(irand) + 1);
  gi.level_of_row[static_cast<std::size_t>(irand)].clear();
  GinFile f(irand);
  gi.detginv(irand) = f.first_value();
  const bool kernel = gi.ggkernel && gi.gkernel.allocated() && gi.gkernel(irand);
  if (!f.binary()) {
    if (std::fabs(f.first_value()) > 1e36)
      warn({" Invalid value for log determinant of G-inverse ?", free_line(" ... value encountered :", f.first_value())});
    read_line1_words(f, irand, is_dense);
    if (kernel) {
      is_dense = true;
      gi.gincore(irand) = true;
    }
  }
  if (options.details)
    std::cout << free_line("det g-inv", irand, gi.detginv(irand), " incore", gi.gincore(irand) ? "T" : "F") << "\n";

  // The identity of the file: its log determinant, the metafounder it
  // names and its elements in any order (an element is given once only).
  base::Checksum content;
  content.add(gi.detginv(irand));
  const auto& metafounders = pedigreelist.nnmf;
  if (metafounders.allocated() && irand <= metafounders.ubound() && metafounders(irand) > 0) {
    content.add(metafounders(irand));
    content.add(pedigreelist.mf_gamma1);
  }
  base::SetChecksum elements;
  ElementCounts n = check_elements(f, irand, nrow, elements);
  if (n.count == 0) throw ProgrammedStop("\"" + f.name() + "\" holds no element of the inverse");
  if (!n.in_order) refuse_repeated_elements(irand, n.count);
  if (kernel && n.ndiag == 0) n.count += nrow;
  if (n.count > 2147483647) throw ProgrammedStop("\"" + f.name() + "\" holds more elements than 4-byte counts allow");
  gi.nnginv(irand) = static_cast<std::int32_t>(n.count);
  content.add(elements.value());
  std::cout << " Elements of \"" << f.name() << "\" read: " << n.count << "\n";

  element_summary(f, irand, n, nrow, kernel, is_dense, denseness);
  content.add(gin_levels(irand, nrow, f.binary() ? "record " : "line ", n.place_of_last));
  if (!gi.ggkernel && n.ndiag < nrow) refuse_missing_diagonal(f, n, nrow);
  if (gi.ginsum.allocated() && irand >= gi.ginsum.lbound() && irand <= gi.ginsum.ubound())
    gi.ginsum(irand) = content.value();
}

}  // namespace tarsil
