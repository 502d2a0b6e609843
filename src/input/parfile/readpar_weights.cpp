// SPECIAL lines WEIGHT (weighted records: the weight column and the mode of
// weighting) and GIBBS (chain lengths of the Gibbs sampler).
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "base/format.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "input/parfile/parlines.h"
#include "services/trzroutines.h"
#include "state/ggibbs.h"
#include "state/model.h"
#include "state/options.h"
#include "state/ppline.h"
#include "state/weightedanal.h"

namespace tarsil::readparfile {

namespace {

// A message of the WEIGHT line: a free-format line on the screen only.
void say(const std::string& text) { std::cout << base::list_line(rtrim(text)); }

[[noreturn]] void say_and_stop(const std::string& text) {
  say(text);
  stoptarsil();
}

// Moves to the next word of the line; false when there is none.
bool next_word() {
  next_var(ppline.i1, ppline.i2);
  return ppline.i2 <= 90;
}

// The current word read as one free-format text value: a comma or a slash
// ends it and enclosing quotes (' or ") are removed, a doubled quote inside
// them standing for one. Empty when the word holds no value (it begins with
// a comma or a slash, or a quote is not closed). used: the characters of
// the word it reads (through the closing quote).
std::string text_value(std::string_view word, std::size_t& used) {
  used = 0;
  if (word.empty()) return {};
  const char q = word.front();
  if (q != '\'' && q != '"') {
    used = std::min(word.find_first_of(",/"), word.size());
    return std::string(word.substr(0, used));
  }
  std::string v;
  for (std::size_t p = 1; p < word.size(); ++p) {
    if (word[p] != q) {
      v.push_back(word[p]);
    } else if (p + 1 < word.size() && word[p + 1] == q) {
      v.push_back(q);
      ++p;
    } else {
      used = p + 1;
      return v;
    }
  }
  used = word.size();
  return {};
}

// The name of a random effect given on the WEIGHT line (20 characters), or
// the stop with missing when there is no word or it holds no name.
std::string effect_name(const std::string& missing) {
  if (!next_word()) say_and_stop(missing);
  const std::string word = item();
  std::size_t used = 0;
  std::string v = text_value(word, used);
  if (rtrim(v).empty()) say_and_stop(missing);
  // What the word holds after the name is no part of it: a comma or a
  // slash may end it, anything else is refused.
  std::int32_t end = ppline.i1 + static_cast<std::int32_t>(used) - 1;
  if (end < ppline.i2 && (col(end + 1) == ',' || col(end + 1) == '/')) ++end;
  if (end < ppline.i2) words_end(Line::weight, end);
  return model_name(v, "Name of random effect on WEIGHT line", false);
}

}  // namespace

void weighted_opts() {
  // A second WEIGHT line would replace the first.
  given_once(Line::weight, "", "SPECIAL option WEIGHT");
  auto& w = weightedanal;
  // One WEIGHT line decides the mode: nothing of another choice stays
  // switched on.
  w.useweights = true;
  w.prescale = false;
  options.weighted = false;

  w.weightname = next_word() ? model_name(item(), "Name of weight column", false) : std::string(20, ' ');
  say("read weights from data column:  " + w.weightname);

  const std::int32_t name_end = ppline.i2;
  if (!next_word() || is_note()) {
    words_end(Line::weight, name_end);
    w.prescale = true;
    w.weigh_type = "presca";
    say("weights applied prior to analysis");
    return;
  }
  // A word shorter than a mode is none.
  if (ppline.i2 - ppline.i1 + 1 < 4) refuse_item(Line::weight);
  std::string mode = ppline.pline.substr(std::size_t(ppline.i1 - 1), 4);
  capitalise(mode, 4);
  ppline.pline.replace(std::size_t(ppline.i1 - 1), 4, mode);

  if (mode == "DESI") {
    w.weigh_type = "design";
    options.weighted = true;
  } else if (mode == "MACE") {
    say("MACE style weights for each iterate");
    w.macevar = effect_name("MACE style weights: associated RE missing ?");
    say("... variance due to " + w.macevar);
    w.weigh_type = "macewt";
    options.weighted = true;
  } else if (mode == "SD-M") {
    say("Sire + Dam model - Scale residuals");
    say("assume inbreed(sire) is data column:  " + w.weightname);
    w.sirevar = effect_name("Error reading name for RE due to sires");
    say("... variance due to sires " + w.sirevar);
    if (!next_word()) say_and_stop("Error reading name for inbreeding(dam)");
    w.weightname2 = model_name(item(), "Name of inbreeding(dam) column", false);
    say("read inbreed(dam) from data column:  " + w.weightname2);
    w.damvar = effect_name("Error reading name for RE due to dams");
    say("... variance due to dams " + w.damvar);
    w.weigh_type = "sirdam";
    options.weighted = true;
    if (model.anal_type != 1) {
      say("Sire+dam model; univariate analysis only");
      trz_notyet();
    }
  } else if (mode == "RESI") {
    w.weigh_type = "covres";
    options.weighted = true;
  } else {
    say_and_stop("invalid option for mode of weighing");
  }
  words_end(Line::weight, ppline.i2);
}

void get_gibbsopts() {
  auto failed = [] {
    errline(1, " Failed to read parameters for Gibbs Sampler");
    write_errlines(1, 1, true);
  };
  // Each length once, given alone or in the row of numbers.
  static const char* const lengths[] = {"SAMP", "BURN", "THIN", "DUMP"};
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 <= 90 && !is_note()) {
    const std::string rest = cols(ppline.i1, 90);
    if (is_digit(std::string(1, col(ppline.i1)))) {
      std::int32_t v[4] = {0, 0, 0, 0};
      std::int32_t count = 4;
      if (ld_ints(rest, 4, v)) {
        ggibbs.ndump = v[3];
      } else if (ld_ints(rest, 3, v)) {
        count = 3;
      } else {
        failed();
      }
      items_end(Line::gibbs, values_end(ppline.i1, count));
      for (std::int32_t k = 0; k < count; ++k) given_once(Line::gibbs, lengths[k], std::string("GIBBS ") + lengths[k]);
      ggibbs.nrgibbs = v[0];
      ggibbs.nburn = v[1];
      ggibbs.nthin = v[2];
    } else if (ppline.i2 - ppline.i1 + 1 >= 4) {
      std::string key = ppline.pline.substr(std::size_t(ppline.i1 - 1), 4);
      capitalise(key, 4);
      ppline.pline.replace(std::size_t(ppline.i1 - 1), 4, key);
      std::int32_t* target = key == "SAMP"   ? &ggibbs.nrgibbs
                             : key == "BURN" ? &ggibbs.nburn
                             : key == "THIN" ? &ggibbs.nthin
                             : key == "DUMP" ? &ggibbs.ndump
                                             : nullptr;
      if (target == nullptr) refuse_item(Line::gibbs);
      given_once(Line::gibbs, key, "GIBBS " + key);
      std::int32_t v = 0;
      if (!ld_int(cols(ppline.i2 + 1, 90), v)) failed();
      items_end(Line::gibbs, values_end(ppline.i2 + 1, 1));
      *target = v;
    } else {
      refuse_item(Line::gibbs);
    }
  }
  errline(1, base::list_line("Parameters set for Gibbs Sampler"));
  errline(2, base::list_line("No. of samples         = ", ggibbs.nrgibbs));
  errline(3, base::list_line("\"Burn-in\"              = ", ggibbs.nburn));
  errline(4, base::list_line("\"Thinning\" interval    = ", ggibbs.nthin));
  errline(5, base::list_line("Interval to dump chain = ", ggibbs.ndump));
  write_errlines(1, 5, false);
}

}  // namespace tarsil::readparfile
