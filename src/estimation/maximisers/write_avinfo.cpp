// The average-information files.
#include "estimation/maximisers/write_avinfo.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/records.h"
#include "base/stops.h"
#include "base/text.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"

namespace tarsil {

namespace {

// Writes name through a temporary file renamed into place, so that a reader
// never meets a torn file.
template <class F>
void write_whole(const std::string& name, F&& body) {
  base::TextOutFile f(name);
  body(f);
  f.commit();
}

}  // namespace

void write_avinfo(double flike) {
  const std::int32_t nparm = estimates.nparm;
  write_whole(std::string(base::trim_right(filenames.aiparsfile)), [&](std::ofstream& f) {
    f << base::list_line(flike, nparm);
    std::int32_t p = 0;
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) f << base::list_line(i, j, derivs.der2(++p));
    f << " \n";
    const base::Format& head = base::format_of("(a,l2,(40i3))");
    const std::int32_t rows = estimates.index.rows();
    for (std::int32_t k = 0; k <= numbers.krand; ++k) {
      std::string word = estimates.para_form(k);
      word.resize(8, ' ');
      std::vector<base::FmtArg> items{base::FmtArg(std::string_view(word)), base::FmtArg(static_cast<bool>(estimates.logdiagonals(k)))};
      for (std::int32_t r = 1; r <= rows; ++r) items.emplace_back(estimates.index(r, k));
      f << head.write(std::span<const base::FmtArg>(items.data(), items.size()));
    }
  });
  if (options.principal) return;
  write_whole(std::string(base::trim_right(filenames.aicovsfile)), [&](std::ofstream& f) {
    f << base::list_line(flike);
    std::int32_t p = 0;
    for (std::int32_t i = 1; i <= nparm; ++i)
      for (std::int32_t j = i; j <= nparm; ++j) f << base::list_line(i, j, -derivs.devl2(++p));
  });
}

}  // namespace tarsil
