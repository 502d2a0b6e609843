// The SPECIAL block: option words matched against the option chain; the
// options read here, and the hand-over to the readers of the special options.
#include <cmath>
#include <iostream>

#include "base/memory.h"
#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/trzroutines.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/denseadjac.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/ssimulation.h"

namespace tarsil::readparfile {

namespace {

// The text from the first column of the next item to column 90 (empty when
// there is no further item); the cursor moves onto that item.
std::string rest_of_line() {
  // The search runs on copies of the cursor, so when no further item exists ppline.i1 and
  // ppline.i2 still point at the last item read.
  std::int32_t a = ppline.i1, b = ppline.i2;
  next_var(a, b);
  if (a > 90) return std::string();
  ppline.i1 = a;
  ppline.i2 = b;
  return cols(a, 90);
}

// Called first by the readers whose option makes sense only once the analysis line has been read;
// it stops them before they change any state.
void need_analysis(const std::string& word) {
  if (!local.anal_set) parerr("SPECIAL " + rtrim(word) + ": give the analysis line before it");
}

// Takes two items, the covariable's name and a code, and stores the code in model.covzer for each
// trait that fits a covariable of that name. The trait loop comes after the check for the MODEL
// block because the names it searches are set there.
void covzer() {
  need_analysis("COVZER");
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Error: reading covariable name for COVZER");
  std::string name = rtrim(fixed_text(item(), 20));
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Error: reading \"option\" for COVZER");
  // Only the first three letters of the item count, in either case: "ignore" gives "IGN" and "Fit"
  // gives "FIT". The resize keeps the code at three characters for the comparison and for the
  // message.
  std::string code = upper(cols(ppline.i1, ppline.i1 + 2));
  code.resize(3, ' ');
  if (code != "IGN" && code != "FIT") {
    errline(1, " COVZER: invalid option - must be FIT or IGN");
    errline(2, "        not \"" + code + "\" ");
    write_errlines(1, 2, true);
  }
  words_end(Line::special_option, ppline.i2, "a COVZER line takes the covariable and FIT or IGN");
  if (!local.model_set) parerr("SPECIAL COVZER: give the MODEL block before it");
  // Each trait has its own list of covariables, so the name is looked up trait by trait and may
  // stand at a different position k in each. Traits without covariables are skipped and raise no
  // message here.
  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    if (numbers.ncov(t) < 1) continue;
    std::int32_t found = 0;
    for (std::int32_t k = 1; k <= numbers.ncov(t); ++k)
      if (rtrim(model.covar(k, t)) == name) {
        found = k;
        break;
      }
    if (found > 0) {
      model.covzer(found, t) = code;
      continue;
    }
    errline(1, " COVZER: covariable name not found");
    errline(2, "        looking for \"" + name + "\"");
    errline(3, "        available names for trait" + num((long long)t) + " are");
    std::string l = "        ";
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j) l += fixed_text(model.covar(j, t), 20) + "  ";
    errline(4, l);
    // The count of this trait is set against that of the whole model. A trait that fits as many
    // covariables as the model should have had the name, so its absence is an error. With fewer,
    // say 1 of 2, the covariable may simply not be fitted for this trait, and the lines are
    // written as a warning before the loop goes on.
    numbers.mcov = numbers.ncov(1);
    if (!options.equal_model) cov_count(numbers.mcov);
    if (numbers.ncov(t) >= numbers.mcov) write_errlines(1, 4, true);
    write_errlines(1, 4, false);
    errline(1, " The no. of covariables fitted for this trait is");
    errline(2, " less than the total no. in the model -- this may");
    errline(3, " simply mean that the covariable with 0 values is");
    errline(4, " not fitted for this trait ");
    write_errlines(1, 4, false);
  }
  // A name that is no covariable of any trait would change nothing.
  {
    // The loop above lets a name pass when the traits have no covariables or when it gave only
    // warnings. This second pass over the traits settles whether the name matched anywhere and
    // collects the valid names for the message.
    bool any = false;
    std::string names;
    for (std::int32_t t = 1; t <= numbers.nq; ++t)
      for (std::int32_t k = 1; k <= numbers.ncov(t); ++k) {
        // Names are collected with their quotes so that the search for duplicates compares whole
        // names: "age" in quotes is not found inside "age2" in quotes, while a covariable shared
        // by several traits is listed once.
        std::string c = "\"";
        c.append(rtrim(model.covar(k, t))).append("\"");
        any = any || rtrim(model.covar(k, t)) == name;
        if (names.find(c) != std::string::npos) continue;
        if (!names.empty()) names += ", ";
        names += c;
      }
    // With no names collected the advice is to drop the line; otherwise the list is shown, cut to
    // 60 characters so that a long model does not flood the message.
    if (!any)
      parerr("COVZER: \"" + name + "\" is not a covariable of the model",
             names.empty() ? std::string("the model has no covariable (COV line): leave out the line")
                           : "name a covariable as its COV line writes it, with its brackets: " + names.substr(0, 60) +
                                 (names.size() > 60 ? " ..." : "") + "\n(letter case counts), then FIT or IGN");
  }
  if (options.verbose) std::cout << " Covariable:\"" << name << "\" Treat values of 0 as: " << code << "\n";
}

// Checks the code against the list of valid ones, and for TSELECT reads one more item, the column
// that holds the time. A missing code becomes seven blanks and goes through the same check.
void rptcov() {
  next_var(ppline.i1, ppline.i2);
  std::string code = ppline.i2 <= 90 ? item() : std::string();
  // Padding or cutting to seven characters gives the code the width of one slot in rpt_options, so
  // that short codes compare equal to their blank-filled entries.
  code = upper(fixed_text(code, 7));
  residualvars.repeat_resids = code;
  // The valid codes are packed in one string as four slots of seven characters, starting at 0, 7,
  // 14 and 21. A code added to the list must fill its slot to seven and the loop bounds here and
  // in the message must follow.
  const std::string opts = residualvars.rpt_options;
  bool ok = false;
  for (int j = 0; j < 4; ++j)
    if (opts.compare(std::size_t(7 * j), 7, code) == 0) ok = true;
  if (!ok) {
    errline(1, " Invalid option for resid. covar.s among repeated records");
    errline(2, "   option found: \"" + rtrim(code) + "\"");
    std::string l = "   valid codes: ";
    for (int j = 0; j < 4; ++j) l += "  \"" + opts.substr(std::size_t(7 * j), 7) + "\"";
    errline(3, l);
    write_errlines(1, 3, true);
  }
  residualvars.repeat_set = true;
  // The time column is read only for this code. The cursor then stands on that name, so the check
  // at the end of the method starts behind the last item that was used, whichever code was given.
  if (code == "TSELECT") {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90) parerr("Error reading time indicator for TSELECT");
    residualvars.repeat_time = model_name(item(), "Name of time indicator", false);
    std::cout << " repeat time \"" << rtrim(residualvars.repeat_time) << "\"\n";
    options.carry_tvar = true;
  }
  words_end(Line::special_option, ppline.i2,
            "an RPTCOV line takes INDESCR, ALIGNED, ZEROALL, or TSELECT and the column of the time");
}

namespace ggroup_internal {

// What the matrix of a GGROUP line is, for the refusals of values it does
// not take.
std::string matrix_hint(const std::string& name, std::int32_t n) {
  // Number of values in one triangle of a symmetric matrix with its diagonal: n = 1 gives 1, n = 2
  // gives 3 and n = 3 gives 6.
  const std::int32_t total = n * (n + 1) / 2;
  return "the matrix is that of every genetic group of \"" + name + "\" among its " + std::to_string(n) +
         (n == 1 ? " trait" : " traits (coefficients)") + ", the effect's order of fit,\n" +
         "not a matrix among the groups: order " + std::to_string(n) + " takes " +
         (n == 1 ? std::string("1 value, the variance of each group,")
                 : std::to_string(total) + " values, the upper triangle by rows (1,1) (1,2) ... (" + std::to_string(n) +
                       "," + std::to_string(n) + "),") +
         "\non the lines after the GGROUP line (absolute, in the units of the trait)";
}

// The line after the last value of the matrix, looked at and put back: a
// line of further values would be taken for an option of its own.
void no_more_value_lines(const std::string& name, std::int32_t n) {
  // Looking ahead needs a stream that can be set back, so the check is made only while lines come
  // straight from the parameter file. With another source, or when the position cannot be told, it
  // is left out and nothing has been read.
  std::istream* in = ppline.source;
  if (in == nullptr || in != ppline.parfile.get()) return;
  const std::streampos at = in->tellg();
  if (at == std::streampos(-1)) return;
  // Reading a line overwrites the text, the cursor and the line counters, so all of them are
  // copied first. A field of ppline that get_pline changes must be saved here and put back below,
  // or the peek would leave traces in the lines read later.
  const std::string pline = ppline.pline, long_line = ppline.long_line;
  const std::int32_t i1 = ppline.i1, i2 = ppline.i2, nline = ppline.nline, lines = ppline.parfile_lines,
                     lineno = ppline.lineno;
  const bool in_stval = ppline.lineno_in_stvalfile, cut = ppline.cut, skip = ppline.skip, verbose = options.verbose;
  options.verbose = false;  // the line is echoed when it is read for good
  std::int32_t status = 0;
  get_pline(status);
  options.verbose = verbose;
  // A failed read means there is no line after the matrix, so nothing is left to check. Otherwise
  // only the first item is tried: if it reads as a number the line is refused, and an option word
  // or END passes.
  if (status == 0) {
    first_char(1, ppline.i1);
    last_char(ppline.i1, ppline.i2);
    double v = 0.0;
    if (ppline.i1 <= 90 && ld_real(item(), v))
      parerr("GGROUP " + name + ": a line of values after the " + std::to_string(n * (n + 1) / 2) +
                 (n == 1 ? " value" : " values") + " of its matrix",
             matrix_hint(name, n));
  }
  // The peek may have run into the end of the file, and seekg does nothing on a stream whose fail
  // bit is set, so the state is cleared before the position is restored.
  in->clear();
  in->seekg(at);
  ppline.pline = pline;
  ppline.long_line = long_line;
  ppline.i1 = i1;
  ppline.i2 = i2;
  ppline.nline = nline;
  ppline.parfile_lines = lines;
  ppline.lineno = lineno;
  ppline.lineno_in_stvalfile = in_stval;
  ppline.cut = cut;
  ppline.skip = skip;
}

}  // namespace ggroup_internal

// Checks that the run allows the option, finds the random effect by name, sizes the matrix by that
// effect's order of fit and then reads its values from the following lines. The cursor ends on the
// last of these lines, which is why special_block can simply fetch the next line afterwards.
void ggroup() {
  if (!options.solvitonly) {
    ScreenAndLog() << ppline.pline << "\n this option is only valid with --solvit\n";
    stoptarsil();
  }
  if (!options.pseudofix) {
    errline(1, ppline.pline);
    errline(2, " this option is only valid with if \"PSEUFX\" codes");
    errline(3, " have been given earlier in the .par file       ");
    write_errlines(1, 3, true);
  }
  next_var(ppline.i1, ppline.i2);
  // A missing name is kept as an empty string, which the search below never matches, so the line
  // ends in the list of valid names.
  std::string name = ppline.i2 <= 90 ? rtrim(fixed_text(item(), 20)) : std::string();
  words_end(Line::special_option, ppline.i2,
            "a GGROUP line takes the name of the random effect; the covariance matrix of its groups follows\n"
            "on the next lines");
  std::cout << " read covariance matrix for:  " << fixed_text(name, 20) << "\n";
  // -1 stands for "not found" until the loop sets the position of the effect; the first match is
  // taken.
  randasfix.ggrand = -1;
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (rtrim(model.krandom(k)) == name && !name.empty()) {
      randasfix.ggrand = k;
      break;
    }
  if (randasfix.ggrand < 0) {
    std::cout << " Random effect for genetic groups covariances not found\n"
              << "   ... looking for: \"" << name << "\"\n";
    for (std::int32_t k = 1; k <= numbers.krand; ++k)
      std::cout << "   ... valid names: \"" << rtrim(model.krandom(k)) << "\"" << num((long long)k) << "\n";
    std::cout << " ? typing error in parameter file ?\n";
    stoptarsil();
  }
  // The order of fit sets every size below. An effect with n = 2 gets 3 packed values in covgg and
  // full 2 by 2 arrays for siggg and llziggg.
  std::int32_t n = model.kkfit(randasfix.ggrand);
  randasfix.ggfit = n;
  // special_once refuses a second GGROUP line before this reader is called, so finding the array
  // already allocated is an error of the program and not of the user.
  if (randasfix.covgg.allocated()) throw ProgrammedStop("ggfit");
  randasfix.covgg.assign(1, n * (n + 1) / 2, 0.0);
  randasfix.siggg.set_name("siggg");
  randasfix.siggg.allocate(1, n, 1, n);
  randasfix.llziggg.set_name("llziggg");
  randasfix.llziggg.allocate(1, n, 1, n);
  std::int32_t status = 0;
  // The values begin on a line of their own, so the GGROUP line is left here and the cursor is set
  // on the first item of the next line.
  get_pline(status);
  if (status != 0) stoptarsil();
  first_char(1, ppline.i1);
  last_char(ppline.i1, ppline.i2);
  randasfix.siggg.fill(0.0);
  // Elements go into the packed array in the order they are written, by rows of the upper
  // triangle: for n = 2 that is (1,1), (1,2), (2,2). The values may be spread over several lines,
  // since a new one is fetched whenever the current line is used up or shows a continuation mark.
  for (std::int32_t m = 1; m <= n * (n + 1) / 2; ++m) {
    while (ppline.i2 > 90 || is_continuation()) conti_line();
    randasfix.covgg(m) = need_real(item(), "Genetic-group covariance element");
    next_var(ppline.i1, ppline.i2);
  }
  // Nothing after the last value, on its line or on a line of its own.
  if (ppline.i2 <= 90 && !is_note())
    parerr("GGROUP " + name + ": \"" + item().substr(0, 20) + "\" after the last of the " +
               std::to_string(n * (n + 1) / 2) + (n == 1 ? " value" : " values") + " of its matrix",
           ggroup_internal::matrix_hint(name, n));
  // Must follow the check of the current line, because looking ahead replaces that line for a
  // moment and its text is needed for the message above.
  ggroup_internal::no_more_value_lines(name, n);
  randasfix.ggmatrix = true;
  randasfix.psfixfact = -1.0;
}

// One number serves two purposes: 0.4 means one metafounder with gamma 0.4, while 3 means three
// metafounders whose gamma matrix is in a file. The number is read from the rest of the line, and
// the cursor stays at its start for the checks and messages below.
void metafou() {
  std::string rest = rest_of_line();
  double x = 0;
  if (!ld_real(rest, x)) {
    errline(1, " SPECIAL: METAFOUNDERS - Failed to read \"gamma\" or no. MFs");
    write_errlines(1, 1, true);
  }
  items_end(Line::special_option, values_end(ppline.i1, 1),
            "a METAFOUNDERS line takes one number: the gamma of one metafounder or the number of metafounders");
  // Below 1 the value is the gamma of one metafounder, from 1 on their
  // number: 0 and below would fit no metafounder at all (the run would go
  // on as an ordinary one).
  if (!(x > 0))
    parerr("SPECIAL: METAFOUNDERS " + rtrim(cols(ppline.i1, values_end(ppline.i1, 1))).substr(0, 24) +
               ": 0 or below gives no metafounder",
           "give the gamma of one metafounder, above 0 and below 1, or the number of metafounders, 1 or more,\n"
           "whose matrix gamma is read from \"" + rtrim(filenames.gammafile) + "\"");
  // Stored in both cases. It is a gamma only when the value is below 1; from 1 on it repeats the
  // count, and nmfou is the field to go by.
  pedigreelist.mf_gamma1 = x;
  if (x < 1) {
    pedigreelist.nmfou = 1;
    std::cout << " meta founder one" << num(x) << "\n";
  } else {
    // From 1 on the value is a count, read as written: 2.5 is no number of
    // metafounders (it was rounded to 3).
    const std::string shown = rtrim(cols(ppline.i1, values_end(ppline.i1, 1)));
    const std::string give =
        "give the number of metafounders as a whole number (the animals of the pedigree whose parents are both\n"
        "unknown), or the gamma of one metafounder, above 0 and below 1";
    // The message gets the text as the user wrote it, not the converted number, so that a refused
    // value can be found in the parameter file.
    const std::int32_t n = whole_count(x, shown, "SPECIAL: METAFOUNDERS", give);
    // The upper triangle of their matrix gamma, n (n + 1) / 2 values, and
    // the elements of its inverse are counted in four bytes.
    if (n > max_metafounders)
      parerr("SPECIAL: METAFOUNDERS " + std::to_string(n) + ": more metafounders than their gamma matrix can hold",
             "the n (n + 1) / 2 values of the upper triangle of gamma are counted in four bytes: give at most " +
                 std::to_string(max_metafounders) + " metafounders");
    pedigreelist.nmfou = n;
    std::cout << " no. of meta founders" << num((long long)pedigreelist.nmfou) << "\n";
    std::cout << " Expect to read UPPER triangle of GAMMA matrix from \"" << rtrim(filenames.gammafile) << "\"\n";
  }
  // Both forms of the line set these three switches together, and only after the value has passed
  // all checks.
  options.meuwissen = options.metafounder = options.noprune = true;
}

// Marks one effect, fixed or covariable, by name. The name is taken from the rest of the line, so
// it may contain blanks, and is cut to 20 characters before it is compared.
void denserows() {
  need_analysis("DENSEROWS");
  denseadjac.dense_adjacency = true;
  std::string name = rtrim(fixed_text(rest_of_line(), 20));
  denseadjac.dense_name = name;
  bool found = false;
  // Fixed effects are searched first, then covariables, over all traits; one match in any trait is
  // enough. The second pair of loops does not start its work when the first has found the name.
  for (std::int32_t t = 1; t <= numbers.nq && !found; ++t)
    for (std::int32_t k = 1; k <= numbers.nfix(t); ++k)
      if (rtrim(model.fixed(k, t)) == name) found = true;
  for (std::int32_t t = 1; t <= numbers.nq && !found; ++t)
    for (std::int32_t k = 1; k <= numbers.ncov(t); ++k)
      if (rtrim(model.covar(k, t)) == name) found = true;
  // An empty name is refused on its own account, since a blank entry among the effect names would
  // otherwise count as a match.
  if (!found || name.empty()) {
    errline(1, " SPECIAL: DENSEROWS");
    errline(2, " No match found for name of \"dense\" effect");
    write_errlines(1, 2, true);
  }
  std::cout << " Set up rows/columns for \"" << name << "\" as dense\n";
}

void simulfmt() {
  // The format is taken as the whole rest of the line because it may contain blanks. Its case is
  // kept, and only trailing blanks are dropped.
  std::string rest = rtrim(rest_of_line());
  if (rest.empty()) {
    ScreenAndLog() << " Error when reading output FORMAT for simulated data\n\"" << rtrim(ppline.pline) << "\"\n";
    stoptarsil();
  }
  // A line is read to column 90, so a format starting in column 11 or later always fits (90 - 11 +
  // 1 = 80); one that starts earlier can exceed the limit and is refused instead of being cut.
  if (rest.size() > 80) parerr("SIMULFMT: format longer than 80 characters");
  ssimulation.simfmt = fixed_text(rest, 80);
  std::cout << " Read output format for simulated data " << ssimulation.simfmt << "\n"
            << " No checks performed - simulation will fail if this is erroneous!\n";
  options.simulform = true;
}

// The first item is optional and selects what is sampled; the items after it are switches that may
// come in any order. With no item at all singlemat is switched off and the other settings stay as
// they are.
void sampleai() {
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) {
    options.singlemat = false;
    return;
  }
  ssimulation.rr_aimat = fixed_text(item(), 20);
  std::string a3 = ssimulation.rr_aimat.substr(0, 3);
  // Any word that does not begin with "all" or "ALL" is taken as the choice of a single matrix,
  // and the word itself stays in rr_aimat.
  if (a3 != "all" && a3 != "ALL") options.singlemat = true;
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) break;
    // Five letters decide, so "TRUNCATE" and "trunc" mean the same. A shorter word becomes an
    // empty string, matches none of the three and is refused; this also keeps the text of a
    // following item from completing it.
    std::string w = ppline.i2 - ppline.i1 + 1 < 5 ? std::string() : upper(cols(ppline.i1, ppline.i1 + 4));
    if (w == "TRUNC") ssimulation.truncate = true;
    else if (w == "APPEN") ssimulation.appendd = true;
    else if (w == "COVAR") options.samplechols = false;
    else refuse_item(Line::sampleai);
  }
}

// Takes any number of words until the line ends or a note begins. The first three letters of each
// decide, and flags are only ever switched on, so repeated words do no harm and several lines add
// up.
void incore() {
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) break;
    std::string w = upper(fixed_text(item(), 5));
    std::string w3 = w.substr(0, 3);
    if (w3 == "DAT") options.dat_incore = true;
    else if (w3 == "RAW") options.raw_incore = true;
    else if (w3 == "NRM") options.nrm_incore = true;
    else if (w3 == "GIN") options.gin_incore = true;
    else if (w3 == "HIN") singlestep.h22_incore = true;
    else if (w3 == "ALL") {
      options.dat_incore = options.raw_incore = options.nrm_incore = options.gin_incore = true;
      singlestep.h22_incore = true;
    } else {
      // A word that keeps nothing in memory would be passed over.
      refuse_item(Line::special_option,
                  "an INCORE line takes one or more of DAT (recoded data), RAW (raw data), NRM (relationship inverse),\n"
                  "GIN (user inverses), HIN (single-step additions) and ALL");
    }
  }
  // Catches a line with no word after INCORE, for which the loop ends at once without setting a
  // flag.
  if (!(options.dat_incore || options.raw_incore || options.nrm_incore || options.gin_incore ||
        singlestep.h22_incore)) {
    errline(1, " no valid \"in-core\" option(s) given");
    errline(2, ppline.pline);
    write_errlines(1, 2, true);
  }
}

void marker() {
  // Both settings are required, since marker effects are fitted only in that kind of run;
  // get_markerinfo then reads the line itself.
  if (!(options.snpblup && options.bluponly)) {
    errline(1, " \"Marker\" effects model needs --snpb ");
    write_errlines(1, 1, true);
  }
  get_markerinfo();
}

// Reads the name of the random effect, the number of groups and an optional scale, in that order,
// and then looks for the effect in the model. The defaults are set first, so a line without a
// scale keeps 1000.
void gengroups() {
  geneticgroups.gengroups = true;
  geneticgroups.ggscale = 1000.0;
  geneticgroups.gkrand = -1;
  if (!options.daredevil) options.noprune = true;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) parerr("Reading name of genetic groups");
  geneticgroups.rr_ggroups = fixed_text(item(), 20);
  next_var(ppline.i1, ppline.i2);
  std::int32_t n = 0;
  if (ppline.i2 > 90) parerr("Reading no. of genetic groups: none after the name of their random effect");
  // Text that is no whole number and negative numbers end here; 0 passes on to the next check,
  // which has a message of its own. The hint on separators replaces the general advice when it has
  // something to say about the item.
  if (!ld_int(item(), n) || n < 0) {
    const std::string joined = separator_hint(item());
    parerr("Reading no. of genetic groups: \"" + item().substr(0, 20) + "\" is not a whole number",
           joined.empty() ? "give the number of genetic groups (1 or more) after the name of their random effect"
                          : joined);
  }
  if (n < 1)
    parerr("GENGROUPS: no. of genetic groups " + std::to_string(n),
           "give the number of genetic groups (1 or more) after the name of their random effect,\n"
           "for example \"GENGROUPS group 2\"");
  check_group_count(n, "GENGROUPS: " + std::to_string(n) + " genetic groups");
  // The PEDS line gives the number of columns of group proportions too:
  // two numbers would leave one of them unread.
  if (geneticgroups.ggrpeds && geneticgroups.nggroups != n) {
    const std::int32_t peds = given_line(Line::pedigree, "");
    parerr("GENGROUPS: " + std::to_string(n) + " genetic groups, and " + std::to_string(geneticgroups.nggroups) +
               " on the PEDS line" + (peds > 0 ? " (line " + std::to_string(peds) + ")" : std::string()),
           "give the same number on both lines: the number of columns of group proportions of the pedigree records");
  }
  // Set only after the number has been compared with that of the PEDS line, which is kept in the
  // same field.
  geneticgroups.nggroups = n;
  // The arrays of the groups' proportions are sized by it.
  if (n >= 1000000)
    base::note_size_origin(n, current_line_place() + ": " + std::to_string(n) + " genetic groups",
                           "give the number of genetic groups of the pedigree");
  // Holds the end of the last item accepted so far. For "GENGROUPS group 2 100" it moves on to the
  // 100, while for "GENGROUPS group 2 x" it stays at the 2, so that words_end sees the x as left
  // over.
  std::int32_t last = ppline.i2;
  next_var(ppline.i1, ppline.i2);
  // The next item is tried as a scale only if it starts like a number: with a digit, a point or a
  // sign. Once it does, it must read as a number above 0, because it serves as a divisor.
  const char c1 = col(ppline.i1);
  if (ppline.i2 <= 90 && (is_digit(std::string(1, c1)) || c1 == '.' || c1 == '-' || c1 == '+')) {
    last = ppline.i2;
    // The pedigree's proportions are divided by the scale.
    double s = 0;
    if (!ld_real(item(), s) || !(s > 0.0))
      parerr("Reading ggroups scale factor: \"" + item().substr(0, 20) + "\" is not a number above 0",
             "give the number by which the proportions of the pedigree are multiplied, for example\n"
             "\"GENGROUPS " + rtrim(geneticgroups.rr_ggroups) + " " + std::to_string(n) +
                 " 1000\" for thousandths, or leave it out (1000)");
    geneticgroups.ggscale = s;
  }
  words_end(Line::gengroups, last);
  geneticgroups.krndggrp = -1;
  // The name must be that of a random effect of the model, so the random effects have to be known
  // before this line is read.
  for (std::int32_t k = 1; k <= numbers.krand; ++k)
    if (rtrim(model.krandom(k)) == rtrim(geneticgroups.rr_ggroups)) {
      geneticgroups.krndggrp = k;
      break;
    }
  if (geneticgroups.krndggrp < 0) {
    errline(1, " Genetic groups specified but no match among RE in model");
    errline(2, " " + geneticgroups.rr_ggroups);
    write_errlines(1, 2, true);
  }
  // The proportions of the groups are held for every animal: a number of
  // groups whose arrays the memory cannot hold names this line.
  if (geneticgroups.nggroups >= 1000000)
    base::note_size_origin(geneticgroups.nggroups,
                           "parameter file \"" + rtrim(filenames.parfile) + "\", line " + std::to_string(ppline.lineno) +
                               ": " + std::to_string(geneticgroups.nggroups) + " genetic groups of GENGROUPS",
                           "give the number of genetic groups the pedigree has");
  errline(1, " SPECIAL: Fit \"explicit\" genetic groups");
  errline(2, " Random effect in model      : \"" + rtrim(geneticgroups.rr_ggroups) + "\"");
  errline(3, " No. of groups given         :" + num((long long)geneticgroups.nggroups));
  errline(4, " Scale factor for proportions:" + num(geneticgroups.ggscale));
  write_errlines(1, 4, false);
}

// Shared by THRESH and BINARY, which differ in the binary flag and the messages. An item after the
// option word matters only with several traits; with one trait it does not change the course.
void thresh(bool binary) {
  need_analysis(binary ? "BINARY" : "THRESH");
  options.thrmodel = true;
  options.binary = binary;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90 || numbers.nq == 1) {
    datavecs.categor.fill(true);
  } else {
    ScreenAndLog() << (binary ? " Binary multivariate\n" : " categorical multivariate\n");
    trz_notyet();
  }
  errline(1, binary ? " Binary threshold model selected" : " Threshold model selected");
  write_errlines(1, 1, false);
}

// A prefix test: "PENALTY" matches "PENAL" and "METAFOUNDERS" matches "METAFOU". No name in the
// chain of special_block is the beginning of another, so the order of the tests does not matter; a
// new name must keep to this or be placed with care.
bool matches(const std::string& word, const char* name) {
  std::string n(name);
  return rtrim(word).size() >= n.size() && word.compare(0, n.size(), n) == 0;
}

// Options of which a second line would replace or repeat the first: the
// key is the option, with the setting where several lines of one option
// each give a setting of their own (PENALTY LIMIT, S1STEP NTHREADS, HINV
// DET, INCORE RAW, KERNEL and COVZER per name, QTLEFF per covariable).
void special_once(const std::string& word) {
  struct Option {
    const char* name;
    bool keyed;  // the next word tells lines apart
  };
  // (WEIGHT, PENALTY, QTLEFF, MARKER, GIBBS, S1STEP, S2STEP and HINV lines are read by
  // readers that take several lines of their option and refuse what
  // conflicts themselves.)
  static const Option options_of_block[] = {
      {"COVZER", true},    {"RPTCOV", false},   {"RRCRPT0", false},  {"MECOVS0", false},
      {"RRCORR-ALL", false}, {"GGROUP", false}, {"REPEAT", false},   {"CLONES", false},   {"SOCIAL", false},
      {"KERNEL", true},         {"METAFOU", false},  {"DENSEROWS", true}, {"SIMULFMT", false},
      {"SAMPLEAI", false}, {"NOSAVE", false},   {"INCORE", true},    {"FORCE-SE", false}, {"AOM-RES", false},
      {"AOM-RAN", false},  {"MENDEL", false},   {"GENGROUPS", false}, {"THRESH", false},  {"BINARY", false},
  };
  // Stays empty for words outside the table, among them unknown ones; these return without a check
  // and are dealt with by the chain in special_block.
  std::string key;
  for (const Option& o : options_of_block)
    if (matches(word, o.name)) {
      key = o.name;
      if (o.keyed) {
        // Looks at the next word through copies, because the reader of the option expects the
        // cursor still on the option word.
        std::int32_t a = ppline.i1, b = ppline.i2;
        next_var(a, b);
        // Only a word that does not look like a number extends the key. "INCORE RAW" and "INCORE
        // NRM" therefore count as different lines, while two KERNEL lines that go straight to a
        // number share the key "KERNEL" and the second is refused.
        if (a <= 90 && !is_digit(cols(a, a)) && col(a) != '-' && col(a) != '.')
          key += " " + upper(cols(a, std::min(b, 90)));
      }
      break;
    }
  if (key.empty()) return;
  given_once(Line::special_option, key, "SPECIAL option " + key,
             "give each option once; a second line of the option would replace or repeat the first");
}

}  // namespace

// Reads the block line by line up to END, and for each line takes the first word, checks it for
// repeats and hands over to one reader. A reader must leave the cursor's line as the last one it
// used, because the loop then fetches the next line itself.
void special_block() {
  {
    std::int32_t end = 0;
    last_char(1, end);
    words_end(Line::special, end);
  }
  // Option words are capitalised one by one below, because the same lines carry effect names and
  // formats whose letter case counts.
  ppline.capital = false;
  ppline.blockmode = true;
  std::int32_t status = 0;
  get_pline(status);
  if (status != 0) parerr("Specials block not complete ?");
  // Only the first three columns are compared, so "END" and "END SPECIAL" both close the block;
  // the rest of that line is checked after the loop.
  while (ppline.pline.compare(0, 3, "END") != 0) {
    ppline.i1 = 1;
    last_char(1, ppline.i2);
    std::string word = fixed_text(item(), 20);
    capitalise(word, 20);
    // The readers move the cursor, so the end of the option word is kept for the check of the
    // switches.
    const std::int32_t word_end = ppline.i2;
    // A line whose first word begins with # is a note.
    if (word[0] == parameters.cmtsymbol) {
      get_pline(status);
      if (status != 0) parerr("Specials block not complete ?");
      continue;
    }
    // Done before any reader runs, so a repeated option is refused before it can overwrite what
    // the first line set.
    special_once(word);
    // An option that is a switch takes nothing after its word.
    auto flag = [&] { words_end(Line::special_option, word_end, "the option " + rtrim(word) + " takes nothing after it"); };
    // The first match takes the line. Options with values go to a reader that also checks the end
    // of its line, while plain switches call flag() first and then set their field.
    if (matches(word, "WEIGHT")) weighted_opts();
    else if (matches(word, "COVZER")) covzer();
    else if (matches(word, "RPTCOV")) rptcov();
    else if (matches(word, "RRCRPT0")) {
      flag();
      residualvars.repeat_rr0 = true;
      std::cout << " Allow for repeated values of RRC variable &\n set pertaining covariances to zero! \n";
    } else if (matches(word, "MECOVS0")) {
      flag();
      // (A diagonal residual, DIA, holds those covariances at zero.)
      if (options.randreg && numbers.nq > 1 && !model.rr_resdiag)
        combinations.rrmecovs0 = true;
      else if (options.randreg && numbers.nq > 1)
        ScreenAndLog() << " option MECOVS0: the residual is diagonal (DIA), its covariances held at zero\n";
      else
        ScreenAndLog() << " option only valid for MRR - ignored\n";
    } else if (matches(word, "RRCORR-ALL")) {
      flag();
      options.rrcor_all = true;
    }
    else if (matches(word, "QTLEFF")) vimble_opts();
    else if (matches(word, "GGROUP")) ggroup();
    else if (matches(word, "REPEAT")) {
      flag();
      options.repeatedtrue = true;
    } else if (matches(word, "CLONES")) {
      flag();
      options.clones = true;
    }
    else if (matches(word, "PENAL")) tuning_factors();
    else if (matches(word, "SOCIAL")) social_opts();
    else if (matches(word, "KERNEL")) get_bandwith();
    else if (matches(word, "GIBBS")) get_gibbsopts();
    else if (matches(word, "METAFOU")) metafou();
    else if (matches(word, "DENSEROWS")) denserows();
    else if (matches(word, "SIMULFMT")) simulfmt();
    else if (matches(word, "SAMPLEAI")) sampleai();
    else if (matches(word, "NOSAVE")) {
      flag();
      options.savebins = false;
    }
    else if (matches(word, "INCORE")) incore();
    else if (matches(word, "FORCE-SE")) {
      flag();
      options.force_solerrs = true;
    } else if (matches(word, "AOM-RES")) {
      flag();
      options.aomres = true;
    } else if (matches(word, "AOM-RAN")) {
      flag();
      options.aomran = true;
    } else if (matches(word, "MENDEL")) {
      flag();
      options.mendel = true;
    }
    else if (matches(word, "MARKER")) marker();
    else if (matches(word, "GENGROUPS")) gengroups();
    else if (matches(word, "THRESH")) thresh(false);
    else if (matches(word, "BINARY")) thresh(true);
    else if (matches(word, "S2STEP") || matches(word, "S1STEP")) s1step_opts();
    else if (matches(word, "HINV")) hinverse_opts();
    else {
      parerr("SPECIAL: unknown option \"" + rtrim(word) + "\"",
             "an option line of the SPECIAL block begins with the option's word (section 3.9 of the manual),\n"
             "for example WEIGHT, COVZER, REPEAT, PENALTY, SOCIAL, GENGROUPS, INCORE or FORCE-SE;\n"
             "the block ends with a line END");
    }
    // Running out of lines before END is an error, here as well as after a note line and at the
    // start of the block.
    get_pline(status);
    if (status != 0) parerr("Specials block not complete ?");
  }
  end_line_words(Line::block_end, "SPE", "END or END SPECIAL");
}

}  // namespace tarsil::readparfile
