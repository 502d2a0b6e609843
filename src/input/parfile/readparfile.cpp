// The parameter-file reader: defaults, the reading loop with its keyword
// dispatch, and the file and analysis lines.
#include "input/parfile/readparfile.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "base/input_files.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/usrdefcovs.h"

namespace tarsil {

namespace readparfile {

namespace {

// Closes the parameter file (and a starting-values file) however the read ends.
struct OpenFiles {
  // Runs on a normal return and when a stop thrown as an exception unwinds the read. source is a
  // plain pointer to one of the two readers, so it is cleared before the readers are released and
  // cannot be left pointing at a closed one.
  ~OpenFiles() {
    ppline.lineno = 0;
    ppline.source = nullptr;
    ppline.parfile.reset();
    ppline.stvalfile.reset();
  }
};

// Takes as heading everything after the first word of the line, with its leading blanks removed. A
// line with the keyword alone gives an empty heading, and the comment option is still switched on.
void com_line() {
  ppline.i1 = 1;
  last_char(ppline.i1, ppline.i2);
  std::string rest = cols(ppline.i2 + 1, 90);
  auto f = rest.find_first_not_of(' ');
  rest = f == std::string::npos ? std::string() : rest.substr(f);
  given_once(Line::comment, "", "COMMENT line");
  // The text past column 90 of a long line, and past the 75 characters a
  // heading holds, is cut: the run says so.
  if (ppline.cut) {
    // The 90-column line has lost its tail here, so the heading is taken again from the full text:
    // first letter of the keyword, the blank after it, then the next non-blank. For "COMMENT
    // Growth" these are positions 0, 7 and 9, and the heading begins at 9. A search that finds
    // nothing gives npos, which the next search passes on, so the heading ends up empty.
    const std::string whole = rtrim(ppline.long_line);
    const std::size_t b = whole.find_first_not_of(' ');
    const std::size_t keyword_end = whole.find(' ', b);
    const std::size_t t = keyword_end == std::string::npos ? std::string::npos : whole.find_first_not_of(' ', keyword_end);
    rest = t == std::string::npos ? std::string() : whole.substr(t);
  }
  // Trailing blanks go before the length test, so that they do not count towards the 75 characters
  // and set off the message.
  rest = rtrim(rest);
  if (rest.size() > 75) {
    errline(1, " The text of the COMMENT line (" + current_line_place() + ") has " + std::to_string(rest.size()) +
                   " characters: the result files show its first 75,");
    errline(2, " ... \"" + rest.substr(0, 75) + "\"");
    write_errlines(1, 2, false);
  }
  model.commentline = fixed_text(rest, 75);
  options.comment = true;
}

// The item after the keyword's word, for the file lines.
// A name that runs on past column 90 of the line as written (column edge of
// the line left-adjusted) is either longer than its field or cut there:
// said so rather than taken as the name, or as missing.
void name_not_cut(const std::string& what) {
  // Returns quietly unless the current word ends exactly at the edge and the full line has
  // characters in both columns 90 and 91 (indexes 89 and 90), which means the word runs across the
  // cut. The length test comes before the two index tests because it makes them valid.
  const std::string& whole = ppline.long_line;
  if (ppline.i1 > 90 || !ppline.cut || ppline.i2 != ppline.edge || whole.size() <= 90 || whole[89] == ' ' ||
      whole[90] == ' ')
    return;
  // Counts the characters of the name that fit before the edge. With the edge at 90, a name from
  // column 60 has 31 of them and is certainly too long. From column 61 it has 30, so its full
  // length is what the cut leaves in doubt and the second message is given.
  if (ppline.edge + 1 - ppline.i1 > 30) parerr(what + " longer than 30 characters");
  parerr(what + " reaches column 90, the end of a line, and is cut there: at most 30 characters within 90 columns");
}

// Starts again from column 1: the keyword's end is found first, then the word after it. i1 and i2
// are left on the name, and the callers go on from there to look at the rest of the line.
std::string name_item(const char* what) {
  ppline.i1 = 1;
  last_char(ppline.i1, ppline.i2);
  next_var(ppline.i1, ppline.i2);
  // Comes before the test for a missing name, so that a name running over the edge gets its own
  // message. With no word on the line name_not_cut returns at once.
  name_not_cut(what);
  if (ppline.i2 > 90) parerr(std::string(what) + " missing !");
  return item();
}

// Reads the file name, then the option words, then resets the column tables and hands the lines of
// the block to one of two readers. The options must be known first, since GRP decides which reader
// takes the block.
void dat_line() {
  // One data file a run: a second block would replace the first one's
  // file and columns.
  given_once(Line::data, "", "DATA block");
  filenames.datfile = file_name(name_item("Data file name"), "Data file name");
  filenames.datfile_place = current_line_place();
  if (options.verbose) std::cout << "  Data file : \"" << filenames.datfile << "\"\n";
  // The options GRP and COR (any word that begins with them); any other
  // word is refused.
  while (true) {
    // Keeps the end of the last accepted word, because next_var overwrites i2. When no further
    // word is found, the check for leftovers starts from this column.
    const std::int32_t last = ppline.i2;
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) {
      words_end(Line::data, last);
      break;
    }
    std::string code = upper(cols(ppline.i1, ppline.i1 + 2));
    if (ppline.i2 - ppline.i1 + 1 >= 3 && code == "GRP") {
      local.grp_cols = true;
    } else if (ppline.i2 - ppline.i1 + 1 >= 3 && code == "COR") {
      options.dat_incore = true;
    } else {
      // Starts one column before the unknown word, so that the word itself is the first thing
      // words_end meets and the one it reports.
      words_end(Line::data, ppline.i1 - 1);
    }
  }
  // Cleared before the block is read, so that no column count, level or line number of an earlier
  // read mixes with the columns found now.
  datafile.ndatcol.fill(0);
  datafile.mlevels.fill(-1);
  datafile.colline.fill(0);
  // Both switches hold for the lines of the block and are not put back here: the loop in
  // read_parfile sets them again before it reads each line.
  ppline.capital = false;
  ppline.blockmode = true;
  if (local.grp_cols)
    grp_dat_cols();
  else
    indiv_dat_cols();
  // The data block counts as given when its reader stopped at an END line; with any other last
  // code dat_set keeps its value.
  if (local.lastcode == "END") local.dat_set = true;
}

void mrk_line() {
  given_once(Line::marker_file, "", "MRK line");
  filenames.hmmarkerfile = file_name(name_item("Marker counts file name"), "Marker counts file name");
  words_end(Line::marker_file, ppline.i2);
  if (options.verbose) std::cout << "  Marker counts file : \"" << filenames.hmmarkerfile << "\"\n";
}

// Reads the file name and then the codes in the order written. nidin counts the columns of the
// pedigree file: it starts at 3, and +INBR, +SEX and +GGRP each add one and stand for the column
// just added. With "+INBR +SEX" the first is column 4 and the second column 5; written the other
// way round, the columns change places too.
void ped_line() {
  given_once(Line::pedigree, "", "Pedigree file", "", " already given");
  filenames.pedfile = file_name(name_item("Pedigree file name"), "Pedigree file name");
  filenames.pedfile_place = current_line_place();
  if (options.verbose) std::cout << "  Pedigree file : \"" << filenames.pedfile << "\"\n";
  options.pedigrees = true;
  // The codes below switch these settings on and leave the others alone, so each one has to start
  // from off.
  options.siremodel = false;
  options.siremgd = false;
  pedigreelist.nidin = 3;
  pedigreelist.inbrpredef = pedigreelist.dosage = pedigreelist.sexpredef = false;
  pedigreelist.dose_ainv = false;
  pedigreelist.ivarinbr = pedigreelist.ivarsex = 0;
  geneticgroups.gengroups = geneticgroups.ggrpeds = false;
  // Every item is a code; the number of groups of +GGRP may stand apart.
  // Letters joined to a code (+INBRX, +SEX2x) would be passed over.
  auto code_ends = [](const std::string& item, std::size_t used, const char* code) {
    // used is the number of characters the code has accounted for. An item of exactly that length
    // is complete; anything longer is refused with the remaining characters quoted.
    if (used >= item.size()) return;
    parerr("\"" + item.substr(0, 20) + "\" on the PEDS line: \"" + item.substr(used, 20) + "\" after " + code +
               " is no part of it",
           "a PEDS line takes the pedigree file's name, then SIRE or SIRE+MGD, +INBR, +SEX[<factor>] and +GGRP <n>\n"
           "(groups), each a word of its own, for example \"PEDS " +
               rtrim(filenames.pedfile) + " +SEX2\"");
  };
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) break;
    std::int32_t len = ppline.i2 - ppline.i1 + 1;
    // The codes are compared in capitals on a copy, while code_ends is given item() afresh, so
    // that its message quotes the word from the line.
    std::string it = upper(item());
    if (it.compare(0, 3, "SIR") == 0) {
      options.siremodel = true;
      if (options.verbose) std::cout << " Sire Model analysis\n";
      if (len >= 8 && it.compare(0, 8, "SIRE+MGD") == 0) {
        // SIRE+MGD sets nidin to 4 outright instead of adding one. A value above 3 means that
        // column 4 is already taken by an earlier code, whose column number would then be wrong; a
        // repeated SIRE+MGD stops here as well.
        if (pedigreelist.nidin > 3) {
          ScreenAndLog() << " Give SIRE+MGD specification before +VAR\n";
          stoptarsil();
        }
        options.siremgd = true;
        pedigreelist.nidin = 4;
        code_ends(item(), 8, "SIRE+MGD");
      }
    } else if (len >= 5 && it.compare(0, 5, "+INBR") == 0) {
      pedigreelist.nidin += 1;
      pedigreelist.inbrpredef = true;
      pedigreelist.ivarinbr = pedigreelist.nidin;
      code_ends(item(), 5, "+INBR");
    } else if (len >= 4 && it.compare(0, 4, "+SEX") == 0) {
      pedigreelist.nidin += 1;
      pedigreelist.sexpredef = true;
      pedigreelist.ivarsex = pedigreelist.nidin;
      // c is the column after "+SEX", and e moves on over digits, points and minus signs, so the
      // factor is the text from c to e - 1. If e stays at c there is no factor, and dosage remains
      // off.
      std::int32_t c = ppline.i1 + 4, e = c;
      while (e <= 90 && (is_digit(std::string(1, col(e))) || col(e) == '.' || col(e) == '-')) ++e;
      // e - i1 is the length of the code with its factor. For "+SEX2x" it is 5 out of 6
      // characters, so "x" is reported as no part of it.
      code_ends(item(), static_cast<std::size_t>(e - ppline.i1), e > c ? "+SEX and its factor" : "+SEX");
      if (e > c) {
        double g = 0;
        if (!ld_real(cols(c, e - 1), g)) {
          ScreenAndLog() << " Error: trying to read dosage comp. factor\n" << rtrim(ppline.pline) << "\n";
          stoptarsil();
        }
        if (options.verbose) std::cout << " Dosage compensation factor for males =" << num(g) << "\n";
        pedigreelist.dosage = true;
        // The sign is a switch and not part of the factor: "+SEX-2" stores the factor 2 and sets
        // dose_ainv, while "+SEX2" stores the same 2 and leaves it off.
        if (g < 0) {
          g = -g;
          pedigreelist.dose_ainv = true;
        }
        pedigreelist.dc_gamma = g;
      }
    } else if (len >= 5 && it.compare(0, 5, "+GGRP") == 0) {
      pedigreelist.nidin += 1;
      geneticgroups.gengroups = true;
      geneticgroups.ggrpeds = true;
      geneticgroups.ggscale = 1000.0;
      // The number is looked for directly behind the five letters, which serves both "+GGRP2" and
      // "+GGRP 2". If c lies past the last character of the line there is nothing to read, and
      // that gets a message of its own.
      std::int32_t c = ppline.i1 + 5;
      if (c > trimmed_length()) {
        errline(1, " Pedigree file: +GGRP but no. of groups missing");
        errline(2, std::string(" ").append(rtrim(ppline.pline)));
        write_errlines(1, 2, true);
      }
      std::int32_t n = 0;
      // A negative number is refused together with an unreadable one. Zero passes this test and
      // goes on to check_group_count.
      if (!ld_int(cols(c, 90), n) || n < 0) {
        errline(1, " Pedigree file: +GGRP - error reading no. of groups");
        errline(2, std::string(" ").append(rtrim(ppline.pline)));
        write_errlines(1, 2, true);
      }
      // The count is checked before it is stored in nggroups.
      check_group_count(n, "PEDS: +GGRP " + std::to_string(n) + " genetic groups");
      geneticgroups.nggroups = n;
      // A very large count is noted with the line it came from, so that a later failure to get the
      // memory for it can name this line.
      if (n >= 1000000)
        base::note_size_origin(n, current_line_place() + ": " + std::to_string(n) + " genetic groups",
                               "give the number of genetic groups of the pedigree");
      // "+GGRP 2": the number is the next item.
      if (len == 5) next_var(ppline.i1, ppline.i2);
    } else {
      std::cout << " Unknown code " << item() << "\n";
      words_end(Line::pedigree, ppline.i1 - 1);
    }
  }
}

// Takes the name of the starting values file and opens it at once. The covariance blocks that use
// its lines come later in the parameter file, so the reader stays open in ppline after this method
// returns.
void sta_line() {
  given_once(Line::start_file, "", "STA line");
  ppline.i2 = 4;
  next_var(ppline.i1, ppline.i2);
  name_not_cut("Starting values file name");
  if (ppline.i2 > 90) parerr("Starting values file name missing !");
  filenames.stvalfile = file_name(item(), "Starting values file name");
  words_end(Line::start_file, ppline.i2);
  if (options.verbose) std::cout << "  Read starting values from :\"" << filenames.stvalfile << "\"\n";
  // The file holds the value lines of the covariance blocks, in their order;
  // it is read by the covariance blocks that follow this line.
  require_regular_input(filenames.stvalfile, "Starting values file");
  // Cleared before the open, so that a reason found afterwards belongs to this attempt. It is
  // copied as soon as the open fails, because building the message may change errno.
  errno = 0;
  auto f = std::make_unique<base::TextInputFile>(filenames.stvalfile);
  if (!*f) {
    const int err = errno;
    errline(1, " Can not open starting values file !");
    errline(2, " ... tried to open \"" + filenames.stvalfile + "\" but failed: " + base::system_reason(err));
    errline(3, " -> correct the name on the STA line (" + current_line_place() + ") or provide the file");
    write_errlines(1, 3, true);
  }
  // Handed over once the open has succeeded. From here ppline owns the reader, and a non-empty
  // stvalfile is what makes read_parfile check for unused lines at the end.
  ppline.stvalfile = std::move(f);
  ppline.stvalfile_lines = 0;
  options.startfile = true;
}

// Finds the analysis code, sets the type and the number of traits, and creates the tables that
// hold one entry for each trait. While it works, ppline.pline is cut down step by step to the part
// not yet read, because col and cols look at that line; the full line is put back for messages and
// at the end.
void ana_line() {
  given_once(Line::analysis, "", "Analysis type", "", " given twice !");
  const std::string whole_line = ppline.pline;
  ppline.i1 = 1;
  last_char(ppline.i1, ppline.i2);
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Invalid analysis type specified");
  std::int32_t e = 0;
  end_char(ppline.i2, e);
  // The text shown in the verbose output is taken here, before the line is shifted and partly
  // capitalised.
  model.analysis = fixed_text(cols(ppline.i1, e), 15);
  std::string line = cols(ppline.i1, 90);
  // Moves the text to column 1 and pads it to 90 characters again, since the column functions are
  // used on it up to column 90.
  auto left = [](std::string s) {
    auto f = s.find_first_not_of(' ');
    s = f == std::string::npos ? std::string() : s.substr(f);
    s.resize(90, ' ');
    return s;
  };
  line = left(line);
  capitalise(line, 3);
  ppline.pline = line;
  // After the words the code takes, the line (as left from the code on)
  // holds nothing but a note: the message shows the whole line.
  auto nothing_after = [&](std::int32_t last, const char* takes) {
    // Looks for the first non-blank column after last. Reaching the end of the line or a "#" is
    // accepted; otherwise the word is copied before the full line is put back, as the columns a
    // and b fit the shortened line and not the full one.
    std::int32_t a = last + 1;
    while (a <= 90 && col(a) == ' ') ++a;
    if (a > 90 || col(a) == '#') return;
    std::int32_t b = a;
    while (b < 90 && col(b + 1) != ' ') ++b;
    const std::string word = cols(a, b);
    ppline.pline = whole_line;
    parerr("\"" + word.substr(0, 20) + "\" on the ANALYSIS line: a word it does not take",
           std::string(takes) + "\n(a note after the last word begins with #)");
  };
  // End of the word that starts in column 1 of the shortened line. It relies on left having
  // removed the blanks in front.
  auto first_item_end = [&]() {
    std::int32_t e = 1;
    while (e < 90 && col(e + 1) != ' ') ++e;
    return e;
  };
  // The number of traits, from the line as left after the code; a
  // refusal shows the whole line.
  auto read_nq = [&]() {
    // The shortened line is set aside while the full one stands in for the messages, and put back
    // before nothing_after, whose columns count from the shortened text. For "ANALYSIS MUV PC 3"
    // that text is "3", so the check for leftovers starts after column 1.
    const std::string rest = ppline.pline;
    ppline.pline = whole_line;
    if (rtrim(rest).empty()) parerr("Number of traits missing");
    std::int32_t n = need_int(rest, "Number of traits");
    if (n < 1 || n > 42) parerr("Number of traits must be 1 to 42");
    ppline.pline = rest;
    numbers.nq = n;
    nothing_after(first_item_end(), "MUV and MRR take PC (reduced rank) and the number of traits, for example "
                                    "\"ANALYSIS MUV 2\" or \"ANALYSIS MUV PC 3\"");
  };
  // Drops the first from characters, which are the code, and then a PC if one follows. "MUV PC 3"
  // becomes "PC 3" and then "3"; "MUV 2" becomes "2" and gives false. The line is left ready for
  // read_nq either way, so a caller may ignore the result.
  auto pc_part = [&](std::size_t from) {
    ppline.pline = left(ppline.pline.substr(from));
    capitalise(ppline.pline, 2);
    if (rtrim(ppline.pline).size() > 1 && ppline.pline.compare(0, 2, "PC") == 0) {
      options.principal = true;
      ppline.pline = left(ppline.pline.substr(2));
      return true;
    }
    return false;
  };
  // Needs numbers.nq, which sizes nmeta, so it is called after the number of traits has been set.
  auto rr_tables = [&]() {
    numbers.nmeta.assign(1, numbers.nq, 0);
    options.randreg = true;
    local.ktfit.fill(0);
  };
  if (line.compare(0, 3, "UNI") == 0) {
    numbers.nq = 1;
    model.anal_type = 1;
    options.equal_model = true;
    model.bnalysis = "UNI";
    nothing_after(first_item_end(), "UNI (one trait) takes nothing after it: for several traits give \"ANALYSIS MUV "
                                    "<no. of traits>\",\nfor a reduced rank fit MUV PC or RR PC");
  } else if (line.compare(0, 3, "MUV") == 0) {
    model.anal_type = 2;
    model.bnalysis = "MUV";
    pc_part(3);
    read_nq();
  } else if (line.compare(0, 2, "RR") == 0) {
    numbers.nq = 1;
    model.anal_type = 3;
    model.bnalysis = "RR1";
    ppline.pline = left(ppline.pline.substr(2));
    // Stays 0 when no PC follows, so that the check for leftovers begins at column 1. With PC it
    // is the end of that word.
    std::int32_t last = 0;
    if (rtrim(ppline.pline).size() > 1) {
      capitalise(ppline.pline, 2);
      if (ppline.pline.compare(0, 2, "PC") == 0) {
        options.principal = true;
        last = first_item_end();
      }
    }
    nothing_after(last, "RR (one trait) takes PC (reduced rank) and nothing else: for several traits give "
                        "\"ANALYSIS MRR <no. of traits>\"");
    rr_tables();
  } else if (line.compare(0, 3, "MRR") == 0) {
    model.anal_type = 4;
    model.bnalysis = "MRR";
    if (pc_part(3)) std::cout << " Reduced rank analysis for multivariate RR model\n";
    read_nq();
    rr_tables();
    trz_caution("a multivariate random regression (ANALYSIS MRR)", "the analysis goes on as given");
  } else if (line.compare(0, 3, "SPE") == 0) {
    // The code is recognised so that it gets a message of its own instead of the one for an
    // invalid type.
    model.anal_type = 5;
    model.bnalysis = "SPE";
    parerr("Special analysis - not yet implemented");
  } else {
    ppline.pline = whole_line;
    parerr("Invalid analysis type specified");
  }
  // From here on the line is whole again, as the messages below and the code after this method
  // expect.
  ppline.pline = whole_line;
  // Tested after the code has been handled, because randreg is set by rr_tables.
  if (options.randreg && options.snipit) {
    errline(1, " --tolp not implemented for RR analyses");
    write_errlines(1, 1, true);
  }
  local.anal_set = true;
  // A line read earlier was kept because it could not be judged before the analysis type was
  // known. Types 1 and 3 (UNI and RR) let it pass. For the others its text and number are made
  // current again, so that the message shows that line and not the ANALYSIS line.
  if (local.tr_column_line > 0 && model.anal_type != 1 && model.anal_type != 3) {
    ppline.pline = local.tr_column_text;
    ppline.lineno = local.tr_column_line;
    no_trait_number();
  }
  if (options.verbose) {
    std::cout << "  Analysis type =" << num((long long)model.anal_type) << "  \"" << rtrim(model.analysis)
              << "\"\n";
    std::cout << "  No. of traits =" << num((long long)numbers.nq) << "\n";
  }
  std::int32_t nq = numbers.nq;
  // One entry for each trait, indexed from 1 to nq. The counts start at zero and the flags at
  // false, and whatever fills these tables needs the ANALYSIS line to have been read first.
  model.trait.assign(1, nq, std::string(20, ' '));
  local.itrvec.assign(1, nq, 0);
  numbers.ncov.assign(1, nq, 0);
  numbers.nfix.assign(1, nq, 0);
  numbers.nrand.assign(1, nq, 0);
  model.mean.assign(1, nq, false);
  numbers.neff.assign(1, nq, 0);
  numbers.nfr.assign(1, nq, 0);
  numbers.n2fr.assign(1, nq, 0);
  numbers.next.assign(1, nq, 0);
  numbers.nsemip.assign(1, nq, 0);
  model.subject_set.assign(1, nq, false);
  datavecs.categor.assign(1, nq, false);
}

}  // namespace

// Puts the shared state back to its starting values, so that nothing from an earlier read reaches
// this one. Blocks that belong wholly to the parameter file are replaced; those that also carry
// run options are reset field by field or have those fields carried over.
void readpar_init() {
  local = Local{};
  // A fresh model description and data layout for this read; the settings
  // that the run options put into these blocks stay.
  {
    // Saved before the block is replaced by an empty one and put back after it.
    std::string runopline = model.runopline;
    std::int32_t subset_type = model.subset_type;
    model = tarsil::ModelBlock{};
    model.runopline = runopline;
    model.subset_type = subset_type;
    // The new block is filled with the three kept settings first and then moved into place, so
    // they are read while the old block still exists.
    DatafileBlock fresh;
    fresh.nd1print = datafile.nd1print;
    fresh.nr_only = datafile.nr_only;
    fresh.dheadset = datafile.dheadset;
    datafile = std::move(fresh);
  }
  model.analysis = fixed_text("XXX", 15);
  // Released, not just zeroed. nmeta, for example, is created for RR and MRR alone, so one left
  // from an earlier read would still be there in a UNI analysis.
  for (auto* v : {&numbers.nrand, &numbers.nfix, &numbers.ncov, &numbers.next, &numbers.neff,
                  &numbers.nfr, &numbers.n2fr, &numbers.nsemip, &numbers.nmeta})
    v->deallocate();
  datavecs.categor.deallocate();
  fixparameters = FixparametersBlock{};
  mmequations = MmequationsBlock{};
  usrdefcovs = UsrdefcovsBlock{};
  // Freed one by one because the rest of randasfix is not replaced here. npsfix, set to zero
  // further down, belongs with these tables.
  randasfix.psfixname.deallocate();
  randasfix.psfixcode.deallocate();
  randasfix.psfixplace.deallocate();
  randasfix.nnpsfix.deallocate();
  randasfix.psfixrand.deallocate();
  randasfix.covgg.deallocate();
  randasfix.siggg.deallocate();
  randasfix.llziggg.deallocate();
  estimates.change2logs.deallocate();

  // options is not replaced as a whole: settings such as verbose and snipit are used during the
  // read and must keep their values.
  options.pedigrees = options.ginfiles = options.comment = options.nestedcov = false;
  options.equal_model = options.principal = options.randreg = options.sigam = false;
  options.principal_not_asked = false;
  options.startfile = false;
  errorlines.print_curline = true;
  model.varset.fill(false);
  model.iqrun.fill(0);
  model.jqrun.fill(0);
  // The count has to start at zero, since a RUNOP line is accepted only while nline is 1.
  ppline.nline = 0;
  numbers.nq = numbers.krand = numbers.mmeta = 0;
  mmequations.naddzer = 0;
  usrdefcovs.naddsigs = usrdefcovs.naddgps = 0;
  geneticgroups.maxngg1 = geneticgroups.nggroups = 0;
  randasfix.npsfix = 0;
  numbers.nq_repeats = numbers.nq_single = 0;
  residualvars.krndpeq = -99;
  penalties.no_canon = false;
  penalties.no_unpen = true;
  penalties.ptune = -1.0;
  penalties.read_pentarget = true;
  penalties.kulleib = false;
  penalties.limitlogl = false;
  penalties.penliklim = 1000.0;
  penalties.lrange_set = false;
  penalties.splitpen = false;
  // What the PENALTY lines create belongs to one read of the file.
  penalties.penchoice.clear();
  // Set to zero together with the tables freed below, so that the count does not refer to entries
  // that are gone.
  penalties.nmatpen = 0;
  penalties.iirndpen.deallocate();
  penalties.jjrndpen.deallocate();
  penalties.ptvec.deallocate();
  penpac.make_target = false;
  penpac.pacpac = false;
  penpac.xness.deallocate();
  penpac.phentarg.deallocate();
}

}  // namespace readparfile

// Clears the old state, opens the file and reads it line by line, sending each line to the reader
// of its keyword. A block reader takes its further lines from the same source, so the loop goes on
// after the block. When the lines run out, leftover starting values are looked for, the files are
// closed and the final checks run.
void read_parfile() {
  using namespace readparfile;
  readpar_init();
  // Stands before the first open, so that a stop thrown anywhere below still closes the files.
  OpenFiles guard;
  {
    errno = 0;
    // A folder opens as a stream but reads as nothing.
    std::error_code ec;
    // The form with an error code does not throw: a path that cannot be examined counts as no
    // folder here and goes on to the checks that follow.
    if (std::filesystem::is_directory(rtrim(filenames.parfile), ec)) {
      errline(1, " Can not open parameter file !");
      errline(2, " ... \"" + rtrim(filenames.parfile) + "\" is a folder, not a file");
      errline(3, " -> give the name of the parameter file (a text file), as the last item of the command line");
      write_errlines(1, 3, true);
    }
    require_regular_input(filenames.parfile, "Parameter file");
    auto f = std::make_unique<base::TextInputFile>(filenames.parfile);
    if (!*f) {
      const int err = errno;
      errline(1, " Can not open parameter file !");
      errline(2, " ... tried to open \"" + rtrim(filenames.parfile) + "\" but failed: " + base::system_reason(err));
      errline(3, " -> give the name of a parameter file that exists and can be read, as the last item of the command line");
      write_errlines(1, 3, true);
    }
    ppline.parfile = std::move(f);
    // source is the reader lines are taken from, while parfile owns it. The two are kept apart so
    // that source can be pointed at the starting values file instead.
    ppline.source = ppline.parfile.get();
    ppline.parfile_lines = ppline.lineno = 0;
  }
  if (options.verbose) std::cout << " Parameter file opened : \"" << rtrim(filenames.parfile) << "\"\n";

  while (true) {
    // Set on each pass because block readers change them, as dat_line does, and leave them
    // changed.
    ppline.capital = true;
    ppline.blockmode = false;
    std::int32_t status = 0;
    get_pline(status);
    if (status != 0) break;
    std::string key = ppline.pline.substr(0, 3);
    if (key == "RUN") {
      // The run options of a RUNOP line are read from the first line of
      // the file that is not a comment; anywhere else the line would do
      // nothing.
      std::string word = ppline.pline.substr(0, 5);
      // The first three letters have been matched already; the fourth and fifth may still be in
      // lower case, so the copy is capitalised before it is compared with RUNOP.
      capitalise(word, 5);
      if (ppline.nline == 1 && word == "RUNOP") continue;
      parerr(ppline.nline == 1 ? "Line beginning with \"RUN\" is not a RUNOP line"
                               : "RUNOP line that is not the first line of the file",
             "run options on a line RUNOP <options> are read only from the first line of the parameter file\n"
             "(comments and blank lines may stand before it): move the line there, or give the options on the "
             "command line");
    }
    if (key == "COM") {
      com_line();
    } else if (key == "DAT") {
      dat_line();
    } else if (key == "MRK") {
      mrk_line();
    } else if (key == "PED") {
      ped_line();
    } else if (key == "STA") {
      sta_line();
    } else if (key == "ANA") {
      ana_line();
    } else if (key == "MOD") {
      mod_block();
    } else if (key == "VAR") {
      var_line();
    } else if (key == "ZER") {
      zer_block();
    } else if (key == "PSE") {
      pse_block();
    } else if (key == "TOT") {
      // accepted and ignored
    } else if (key == "SE+") {
      // FIX alone is not enough: columns 5 and 6 must hold the AR of FIXVAR, in capitals or in
      // lower case. Other lines that begin with FIX fall through to the message for an invalid
      // descriptor.
      seplus_block();
    } else if (key == "FIX" && (cols(5, 6) == "AR" || cols(5, 6) == "ar")) {
      fixvar_block();
    } else if (key == "POO") {
      get_poolopts();
    } else if (key == "SPE") {
      // Here the whole keyword is required, not just its first three letters. It is capitalised in
      // the line itself, so special_block meets it in capitals.
      capitalise(ppline.pline, 7);
      if (ppline.pline.compare(0, 7, "SPECIAL") != 0) parerr("Invalid descriptor !");
      special_block();
    } else if (key == "END") {
      parerr("Invalid descriptor !",
             "an END line ends the block opened before it (DATA, MODEL, ZEROOUT, PSEUDOFIX, SE+, FIXVAR, SPECIAL or\n"
             "POOL), and this one stands after no open block: remove it (a VAR line and its values need no END)");
    } else {
      parerr("Invalid descriptor !",
             "a line outside a block begins with one of the keywords COMMENT, DATA, PEDS, ANALYSIS, MODEL, VAR,\n"
             "ZEROOUT, PSEUDOFIX, SE+, FIXVAR, SPECIAL, POOL, STA, MRK or TOTAL (the first three letters count), or\n"
             "is a comment (# in its first column)");
    }
  }
  if (ppline.stvalfile) {
    // Every value line of the starting-values file must have been used.
    ppline.source = ppline.stvalfile.get();
    std::int32_t status = 0;
    // The line read below is only a probe, so the line count is kept and put back. A status of
    // zero means that the probe found a line no covariance block had taken, which is an error.
    std::int32_t n = ppline.nline;
    get_pline(status);
    ppline.nline = n;
    if (status == 0)
      parerr("Starting values file holds more lines than the covariance blocks use");
  }
  // The pointer is cleared first because it may refer to either reader. guard repeats these steps
  // when the method ends and then finds them empty.
  ppline.source = nullptr;
  ppline.parfile.reset();
  ppline.stvalfile.reset();
  // Reached once the loop has run out of lines, so these checks see the result of the complete
  // parameter file.
  end_checks();
}

}  // namespace tarsil
