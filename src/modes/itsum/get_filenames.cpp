// Reader of the list of estimates files of subset analyses.
#include "modes/itsum/get_filenames.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/freereader.h"
#include "base/input_files.h"
#include "base/stops.h"
#include "base/text.h"
#include "modes/itsum/estimates_file.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/options.h"
#include "state/parameters.h"

namespace tarsil {

namespace get_filenames_internal {

// A line of the list that passed the checks. Entries wait in a vector because the arrays in itsum
// are allocated once the number of files is known.
struct Entry {
  std::string name;
  double weight = 1.0;
};

// lines_read counts the lines before the one at fault, so callers that refuse a line pass lineno -
// 1.
[[noreturn]] void list_error(const std::string& list, std::int64_t lines_read, const std::string& cause) {
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "POOL/ITSUM: Error reading list of filenames !");
  errl.put(2, "File name                      : \"" + list + "\" ");
  errl.set(3, base::list_line("No. of lines read successfully :", static_cast<long long>(lines_read)));
  errl.put(4, cause);
  write_errlines(1, 4, true);
  throw ProgrammedStop("exit");  // not reached
}

}  // namespace get_filenames_internal

void get_filenames() {
  using namespace get_filenames_internal;
  const std::string list(base::trim_right(filenames.subsetfile));
  require_regular_input(list);
  // Cleared so that the reason given in the message below is not left over from an earlier failed
  // call.
  errno = 0;
  base::TextInputFile in(list);
  if (!in) {
    errorlines.errl.put(1, "POOL/ITSUM: cannot open the list of estimates files \"" + list + "\": " +
                               base::system_reason(errno));
    write_errlines(1, 1, true);
  }
  itsum.nfiles = 0;
  options.weighted = false;
  std::vector<Entry> kept;
  std::string raw;
  std::int64_t lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    // Lines ending in CR LF keep the carriage return after getline. Left in place, it would become
    // part of the name or the weight, because it does not count as a separator.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const auto f = raw.find_first_not_of(" \t");
    if (f == std::string::npos) continue;
    const std::string text = raw.substr(f);
    // Tested at the first character that is not a blank or tab, so an indented comment line is
    // passed over too.
    if (text[0] == parameters.cmtsymbol) continue;
    // A comma does not end the name, although it may stand before the weight: "a.est,0.5" is one
    // name, while "a.est ,0.5" gives the name "a.est" and the weight 0.5.
    const auto e = text.find_first_of(" \t");
    const std::string name = text.substr(0, e);
    if (name.size() > ItsumBlock::fname_length)
      list_error(list, lineno - 1,
                 "line " + std::to_string(lineno) + ": the file name is longer than " +
                     std::to_string(ItsumBlock::fname_length) + " characters");
    Entry entry{name, 1.0};
    const std::string at = "line " + std::to_string(lineno) + ": ";
    if (e != std::string::npos) {
      const std::string rest = text.substr(e);
      const auto w = rest.find_first_not_of(" \t,");
      if (w != std::string::npos) {
        const auto we = rest.find_first_of(" \t,", w);
        const std::string item = rest.substr(w, we == std::string::npos ? std::string::npos : we - w);
        const auto v = base::to_real(item);
        if (!v) list_error(list, lineno - 1, at + "the weight \"" + item + "\" is not a number");
        // A weight scales the file's share of the pooled matrices: a
        // negative one (or one that is not finite) has no meaning, and a
        // huge one would overflow the weighted sums.
        if (!std::isfinite(*v) || *v < 0.0 || *v > largest_estimate)
          list_error(list, lineno - 1,
                     at + "the weight \"" + item +
                         "\" is not allowed: give a weight of 0 or more (at most 1e150) after the file name");
        // A weight of 0 is accepted: the file must still exist and counts in nfiles. iter_sumpart
        // refuses the weights when their sum is not above 0.
        entry.weight = *v;
        const auto more = we == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t,", we);
        if (more != std::string::npos)
          list_error(list, lineno - 1,
                     at + "\"" + std::string(base::trim_right(rest.substr(more))) +
                         "\" after the weight: a line gives the name of an estimates file and optionally its weight, "
                         "nothing else");
      }
    }
    // A file the list names and that is not there would leave the
    // covariances it estimates to the other files, or to nothing.
    if (!std::filesystem::exists(name))
      list_error(list, lineno - 1,
                 at + "the estimates file \"" + name + "\" does not exist: give the name of an estimates file of a "
                      "subset analysis (letter case counts), or begin the line with " + std::string(1, parameters.cmtsymbol));
    if (entry.weight != 1.0) options.weighted = true;
    // A name listed twice is kept twice, each time with the weight of its own line.
    kept.push_back(entry);
  }
  // getline ends the loop at a read failure as well as at the end of the file; without this test a
  // list cut short would pass as complete. Here lineno lines were read, so the failing one is
  // lineno + 1.
  if (in.bad())
    list_error(list, lineno, "line " + std::to_string(lineno + 1) + " cannot be read");
  if (kept.empty()) {
    MessageBuffer& errl = errorlines.errl;
    errl.put(1, "POOL/ITSUM: the list of estimates files \"" + list + "\" names no file that exists");
    errl.put(2, "  ... give one estimates file of a subset analysis per line: its name, then optionally its weight");
    write_errlines(1, 2, true);
  }
  itsum.nfiles = static_cast<std::int32_t>(kept.size());
  if (options.verbose) std::cout << base::list_line("POOL/ITSUM:  No. of subsets =", itsum.nfiles);
  itsum.fnames.deallocate();
  itsum.weights.deallocate();
  try {
    itsum.fnames.allocate(itsum.nfiles);
    itsum.weights.allocate(itsum.nfiles);
  } catch (const std::bad_alloc&) {
    throw ProgrammedStop("alloc filnames");
  }
  // The arrays count from 1 and the vector from 0, so file 1 comes from kept[0]. Name and weight
  // share the index, by which itsumcovmat pairs them again.
  for (std::int32_t i = 1; i <= itsum.nfiles; ++i) {
    itsum.fnames(i) = kept[static_cast<std::size_t>(i - 1)].name;
    itsum.weights(i) = kept[static_cast<std::size_t>(i - 1)].weight;
  }
}

}  // namespace tarsil
