// The file CurrentOptions: the run options as collected and the current
// settings of the maximiser.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "main/runoptions.h"
#include "services/trzroutines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/orders.h"

namespace tarsil {

// Writes a snapshot in two parts: first the option lines collected in runopts::echo_lines, then
// the values that the shared state blocks hold at the moment of the call. The two can differ where
// a setting was changed after the options were read, as tweak_options and tweak_more do.
void write_curropts() {
  const std::string name = filenames.curoptfile;
  // Under a temporary name, put in place whole. A file that cannot be
  // opened is said and left out.
  std::unique_ptr<base::TextOutFile> file;
  // Only the opening is guarded: a ProgrammedStop from it is caught, so the run goes on without
  // this file. The pointer lets the file object outlive the try block.
  try {
    file = std::make_unique<base::TextOutFile>(name);
  } catch (const ProgrammedStop&) {
    std::cout << base::list_line("failed to open ", name);
    return;
  }
  base::TextOutFile& out = *file;
  write_trzhead(out, "Current Run options", 19);

  // The options as they were read, one echo line each.
  for (const std::string& line : runopts::echo_lines) {
    // Trailing blanks are cut, and an echo line that is wholly blank still gives an empty line, so
    // the number of lines is kept.
    const auto e = line.find_last_not_of(' ');
    out << (e == std::string::npos ? std::string() : line.substr(0, e + 1)) << '\n';
  }

  out << '\n';
  out << base::list_line("reconstruct    ", options.reconstruct);
  {
    // The eight flags start as false, so the record has the same eight values even when
    // logdiagonals is not yet allocated. Its elements are counted from 0.
    bool l[8] = {};
    if (estimates.logdiagonals.allocated()) {
      for (int k = 0; k <= 7; ++k) l[k] = estimates.logdiagonals(k);
    }
    out << base::list_line("logdiagonals   ", l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7]);
  }
  out << base::list_line("reorder        ", estimates.reorder);
  out << base::list_line("emalgorithm    ", options.emalgorithm);
  out << base::list_line("pxem           ", options.pxem);
  out << base::list_line("pxai           ", options.pxai);
  out << base::list_line("emai           ", options.emai);
  out << base::list_line("strict_ai      ", options.strict_ai);
  out << base::list_line("optim_ai       ", options.optim_ai);
  out << base::list_line("mmmposdef      ", options.mmmposdef);
  out << base::list_line("order_type     ", orders.order_type);
  out << base::list_line("search_type    ", maximise.search_type);
  // The label is "continue", but the member is spelled continew because continue is a reserved
  // word in C++.
  out << base::list_line("continue       ", options.continew);
  out << base::list_line("verbose        ", options.verbose);
  out << base::list_line("pxem_its       ", maximise.pxem_its);
  out << base::list_line("aireml_its     ", maximise.aireml_its);
  out << base::list_line("aiconv_like    ", maximise.aiconv_like);
  out << base::list_line("aiconv_norm    ", maximise.aiconv_norm);
  out << base::list_line("parameter file: \"" + filenames.parfile + "\"");
  write_trzbottom(out);
  // Must stay last, after the closing lines, since the commit is what puts the finished file in
  // place.
  out.commit();
}

}  // namespace tarsil
