// The SPECIAL lines of genomic analyses: single-step options (S1STEP and
// S2STEP), options of the H-inverse (HINV), the marker effect (MARKER, also
// the single-step option MARKE) and the covariables of SNP effects (QTLEFF).
#include <algorithm>
#include <iostream>
#include <tuple>

#include "base/stops.h"
#include "input/parfile/readparfile.h"
#include "input/parfile/readparfile_internal.h"
#include "input/parfile/readparfile_options.h"
#include "services/threads.h"
#include "services/trzroutines.h"
#include "state/haploblup.h"
#include "state/hhinverse.h"
#include "state/mems.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"

namespace tarsil {

namespace readpar_genomic {

using readparfile::cols;
using readparfile::errline;
using readparfile::fixed_text;
using readparfile::item;
using readparfile::num;
using readparfile::rtrim;
using readparfile::upper;

// The next word of the line as the name of an effect, blank-padded to 20
// characters; blank when the line holds no further word. A longer name can
// match no effect of the model and is refused.
std::string next_name(std::string_view what) {
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) return std::string(20, ' ');
  return readparfile::model_name(item(), what, false);
}

// The next word (its first 20 characters), blank when there is none.
std::string next_word20() {
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90) return std::string(20, ' ');
  return fixed_text(item(), 20);
}

// Position of the covariance matrix of a random effect with the given name
// (trailing blanks ignored, case counts) among model.krandom(1..krand); -1
// when there is none.
std::int32_t random_effect_no(const std::string& name) {
  const std::string wanted = rtrim(name);
  if (wanted.empty() || !model.krandom.allocated()) return -1;
  const std::int32_t last = std::int32_t(std::min<base::index_t>(numbers.krand, model.krandom.ubound()));
  for (std::int32_t k = 1; k <= last; ++k)
    if (rtrim(model.krandom(k)) == wanted) return k;
  return -1;
}

// Stops the run for a named effect that is no random effect of the model.
[[noreturn]] void no_match(const std::string& what, const std::string& name) {
  errline(1, " " + what + " effect specified but no match among RE in model");
  errline(2, " " + name);
  write_errlines(1, 2, true);
  throw ProgrammedStop("exit");  // not reached: write_errlines stops
}

// Reads a text value of n characters with get_nextvar, upper-cased.
std::string next_text(std::int32_t n, std::string_view name) {
  std::int32_t ival = 0;
  double rval = 0;
  std::string text(std::size_t(n), ' ');
  get_nextvar("CH", ppline.i1, ppline.i2, ival, rval, text, n, true, name, std::int32_t(name.size()));
  return text.substr(0, std::size_t(n));
}

std::int32_t next_i4(std::string_view name) {
  std::int32_t ival = 0;
  double rval = 0;
  std::string text;
  get_nextvar("I4", ppline.i1, ppline.i2, ival, rval, text, 0, false, name, std::int32_t(name.size()));
  return ival;
}

double next_r8(std::string_view name) {
  std::int32_t ival = 0;
  double rval = 0;
  std::string text;
  get_nextvar("R8", ppline.i1, ppline.i2, ival, rval, text, 0, false, name, std::int32_t(name.size()));
  return rval;
}

// A number of markers: at least one, since it sizes the marker equations.
std::int32_t snp_count(std::string_view name) {
  const std::int32_t n = next_i4(name);
  if (n < 1) readparfile::parerr("Value for \"" + std::string(name) + "\" must be at least 1");
  return n;
}

// Upper-cases the first five characters of the current word in the line
// itself and returns the five columns that begin at it.
std::string five_columns_upper() {
  const std::int32_t n = std::min(5, ppline.i2 - ppline.i1 + 1);
  for (std::int32_t c = ppline.i1; c < ppline.i1 + n; ++c) {
    char& ch = ppline.pline[std::size_t(c - 1)];
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  }
  return fixed_text(cols(ppline.i1, ppline.i1 + 4), 5);
}

// The name of a covariable read as a free-format text value from the
// current word on: a quoted text, or the characters up to a blank, comma or
// slash. The cursor's end moves onto the end of the value. False when there
// is no value.
bool read_text_value(std::string& value) {
  const std::string rest = cols(ppline.i1, 90);
  if (rest.empty()) return false;
  const char q = rest[0];
  if (q == '\'' || q == '"') {
    std::string v;
    std::size_t p = 1;
    while (true) {
      if (p >= rest.size()) return false;  // no closing quote
      if (rest[p] == q) {
        if (p + 1 < rest.size() && rest[p + 1] == q) {
          v += q;
          p += 2;
          continue;
        }
        break;
      }
      v += rest[p++];
    }
    ppline.i2 = ppline.i1 + std::int32_t(p);
    value = v;
  } else {
    const std::size_t e = rest.find_first_of(" ,/");
    value = rest.substr(0, e);
    if (e != std::string::npos) ppline.i2 = ppline.i1 + std::int32_t(e) - 1;
  }
  return !rtrim(value).empty();
}

// What an S1STEP and a HINV line take, for the refusals.
std::string setting_list() {
  return "one setting: NTHREADS <n>, POLYGENIC <effect>, GENOMIC <effect>, MARKER <effect> <n> [<n>],\n"
         "IMPUTE CHO|PAR|PCG|PCS, MULTA21 MKLCS, INCORE GENOS|H22ADD|GGRPS, CENTER <how>, NRMINV,\n"
         "GHGBLOCK, GHG22 or NOGENOS";
}
std::string hinv_list() {
  return "one setting: SNP <n> [<n>], GAMMA <x>, LAMBDA <x>, CENTER <how>, A22 INDIREC|COLLEAU|A22ONLY,\n"
         "OUT DELTA|GIN|GRM|GRMIN|A22|A22IN|ALL, COMBINE <how>, AGAMMA, GRM, GRMINV or DET";
}

}  // namespace readpar_genomic

void get_markerinfo() {
  using namespace readpar_genomic;
  using readparfile::Line;
  readparfile::given_once(Line::marker, "", "The marker effect");
  singlestep.rr_marker = next_name("Name of \"marker\" effect");
  // Each line names the marker effect afresh: a name that matches no
  // random effect stops the run even when an earlier line matched.
  singlestep.krndmark = random_effect_no(singlestep.rr_marker);
  if (singlestep.krndmark < 0) no_match("\"Marker\"", singlestep.rr_marker);

  mems.nsnp = snp_count("No. marker/SNP");
  mems.msnp = mems.nsnp;
  std::int32_t last = ppline.i2;
  next_var(ppline.i1, ppline.i2);
  const bool more = ppline.i2 <= 90 && !readparfile::is_note();
  std::int32_t v = 0;
  // The number after the number of markers (a second number of markers of
  // the single-step mode, the largest number of alleles of a marker
  // otherwise) is kept with the marker effect and used by no step of the
  // analysis, which takes the markers' values from their files: a value
  // that is no such number is refused, and a number of alleles given says
  // that it is not used.
  const std::string effect = rtrim(singlestep.rr_marker);
  const std::string given = more ? rtrim(item()).substr(0, 20) : std::string();
  std::string unused;
  if (options.s5step) {
    if (more && readparfile::ld_int(item(), v)) {
      if (v < 1)
        readparfile::parerr("MARKER " + effect + ": the second number of markers " + given + " is below 1",
                            "give 1 or more, or leave it out: the line takes the marker effect and its number of "
                            "markers");
      mems.msnp = v;
      last = ppline.i2;
    }
    std::cout << " MARKER " << effect << ": " << mems.nsnp << " markers"
              << (last == ppline.i2 && more ? ", the second number of markers, " + std::to_string(mems.msnp) +
                                                  ", is read and not used"
                                            : std::string())
              << "\n";
  } else {
    haploblup.mxallel = 2;
    if (more) {
      if (!readparfile::ld_int(item(), v)) readparfile::parerr("Reading max. no. of alleles");
      if (v < 2)
        readparfile::parerr("MARKER " + effect + ": the number of alleles " + given + " is below 2",
                            "a marker has two alleles or more: give 2 or more, or leave the number out (2)");
      haploblup.mxallel = v;
      last = ppline.i2;
      unused = ": the number of alleles, " + given +
               ", is read and not used (the genotype file gives the markers' values)";
    }
  }
  readparfile::words_end(Line::marker, last);
  if (!unused.empty()) std::cout << " MARKER " << effect << unused << "\n";
}

namespace readparfile {

void s1step_opts() {
  using namespace readpar_genomic;
  const std::string key = upper(fixed_text(cols(ppline.i1, ppline.i1 + 5), 6));
  const Line kind = key == "S2STEP" ? Line::s2step : Line::s1step;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90 || is_note()) parerr(key + ": no setting on the line", "an " + key + " line takes " + setting_list());
  if (ppline.i2 < ppline.i1 + 4) refuse_item(kind);
  const std::string opt = upper(cols(ppline.i1, ppline.i1 + 4));
  const std::string opt_word = upper(item());
  // One line of each setting: a second would replace or repeat the first.
  // (S1STEP and S2STEP set the same settings.)
  auto once = [&](const std::string& setting) {
    if (opt != "MARKE") given_once(Line::s1step, setting, key + " " + opt_word + (setting == opt ? "" : " " + setting.substr(6)));
  };
  if (opt != "INCOR" && opt != "MARKE") once(opt);
  // A value that is none of those the setting takes.
  auto refuse_value = [&](const std::string& takes) {
    parerr(key + " " + opt_word + ": \"" + item().substr(0, 20) + "\" is not a setting of it",
           key + " " + opt_word + " takes " + takes);
  };

  if (opt == "MARKE") {
    if (options.s5step) {
      get_markerinfo();
    } else {
      errline(1, " Option only valid for \"single step\" analysis - ignored");
      errline(2, " " + rtrim(ppline.pline));
      write_errlines(1, 2, false);
    }
    return;  // the marker line checks its own words
  } else if (opt == "POLYG") {
    singlestep.rr_polyg = next_name("Name of \"polygenic\" effect");
    // Each line names the polygenic effect afresh (see get_markerinfo).
    singlestep.krndpoly = random_effect_no(singlestep.rr_polyg);
    if (singlestep.krndpoly < 0) no_match("\"Polygenic\"", singlestep.rr_polyg);
  } else if (opt == "IMPUT") {
    const std::string how = upper(next_word20().substr(0, 5)).substr(0, 3);
    if (how == "CHO") mems.how_impute = "choles";
    else if (how == "PAR") mems.how_impute = "cholez";
    else if (how == "PCG") mems.how_impute = "imppcg";
    else if (how == "PCS") mems.how_impute = "imppcs";
    else refuse_value("CHO, PAR, PCG or PCS");
    std::cout << " S1STEP IMPUTE " << how << ": the imputation of the genotypes is set\n";
  } else if (opt == "MULTA") {
    if (upper(next_word20().substr(0, 5)) == "MKLCS") mems.how_multa21 = "mklcs";
    else refuse_value("MKLCS");
    std::cout << " S1STEP MULTA21 MKLCS: the products with A21 are set\n";
  } else if (opt == "GENOM") {
    // The name must be one of the random effects of the model. A
    // single-step run takes it as its animal effect (a GIN effect, whose
    // codes carry the animal types), which it must be where the model has
    // several GIN effects; other runs choose the effect with the genomic
    // inverse by its covariance option.
    singlestep.rr_genomic = next_name("Name of \"genomic\" effect");
    singlestep.krndgenomic = random_effect_no(singlestep.rr_genomic);
    if (singlestep.krndgenomic < 0) no_match("Genomic", singlestep.rr_genomic);
  } else if (opt == "INCOR") {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) refuse_value("GENOS, H22ADD or GGRPS");
    const std::string what = five_columns_upper();
    if (what == "GENOS") singlestep.geno_incore = true;
    else if (what == "H22AD") singlestep.h22_incore = true;
    else if (what == "GGRPS") singlestep.ghg_incore = true;
    else refuse_value("GENOS, H22ADD or GGRPS");
    once("INCOR " + what);
  } else if (opt == "NRMIN") {
    singlestep.how_nrm = "nrm444";
  } else if (opt == "NTHRE") {
    std::int32_t n = 0;
    if (!ld_int(cols(ppline.i2 + 1, 90), n)) parerr(key + ": reading no. of OMP threads");
    next_var(ppline.i1, ppline.i2);
    if (n < 1 || n > 1024) parerr(key + ": no. of OMP threads must be 1 to 1024");
    // The number is applied, not only recorded: the parallel regions of the
    // run use it from here on.
    singlestep.nthread = n;
    set_program_threads(n);
    errline(1, " " + key + ": Set no. of OMP threads to" + num((long long)n));
    write_errlines(1, 1, false);
    log_note(blas_line());
  } else if (opt == "GHGBL") {
    mems.ghgblock = true;
    errline(1, " " + key + ": Blockwise preconditioner for genetic groups");
    write_errlines(1, 1, false);
  } else if (opt == "NOGEN") {
    mems.ignore_genos = true;
  } else if (opt == "GHG22") {
    mems.no_ghg22 = true;
    errline(1, " " + key + ": no gen groups for genos");
    write_errlines(1, 1, false);
  } else if (opt == "CENTE") {
    hhinverse.how_center = next_text(4, "the centring of the genotypes");
    if (options.verbose) std::cout << " S1STEP CENTER: " << hhinverse.how_center << "\n";
  } else {
    parerr(key + ": unknown setting \"" + item().substr(0, 20) + "\"", "an " + key + " line takes " + setting_list());
  }
  words_end(kind, ppline.i2);
}

void hinverse_opts() {
  using namespace readpar_genomic;
  next_var(ppline.i1, ppline.i2);
  if (ppline.i2 > 90 || is_note()) parerr("HINV: no setting on the line", "a HINV line takes " + hinv_list());
  if (ppline.i2 < ppline.i1 + 2) refuse_item(Line::hinv);
  const std::int32_t word_length = ppline.i2 - ppline.i1 + 1;
  const std::string opt = upper(cols(ppline.i1, ppline.i1 + 2));
  const std::string opt_word = upper(item());
  const bool verbose = options.verbose;
  // One line of each setting: a second would replace or repeat the first.
  auto once = [&](const std::string& setting) {
    given_once(Line::hinv, setting, "HINV " + opt_word + (setting == opt ? "" : " " + setting.substr(4)));
  };
  auto refuse_value = [&](const std::string& takes) {
    parerr("HINV " + opt_word + ": \"" + item().substr(0, 20) + "\" is not a setting of it",
           "HINV " + opt_word + " takes " + takes);
  };
  if (opt != "A22" && opt != "OUT") once(opt);

  if (opt == "SNP") {
    // A second number of markers may follow, kept with the first and used
    // by no step: one below 1 is refused, and one given is said to be read
    // and not used. Nothing may follow it.
    mems.nsnp = snp_count("No. marker/SNP");
    mems.msnp = mems.nsnp;
    std::int32_t last = ppline.i2;
    next_var(ppline.i1, ppline.i2);
    std::int32_t v = 0;
    const bool second = ppline.i2 <= 90 && !is_note() && ld_int(item(), v);
    if (second) {
      if (v < 1)
        parerr("HINV SNP: the second number of markers " + rtrim(item()).substr(0, 20) + " is below 1",
               "give 1 or more, or leave it out: the line takes the number of markers");
      mems.msnp = v;
      last = ppline.i2;
    }
    words_end(Line::hinv, last);
    ppline.i2 = last;  // a note after the numbers is no word of the line
    if (second)
      std::cout << " HINV SNP: " << mems.nsnp << " markers, the second number of markers, " << mems.msnp
                << ", is read and not used\n";
    else if (verbose)
      std::cout << " HINV SNP: " << mems.nsnp << " markers\n";
  } else if (opt == "GAM") {
    hhinverse.hgamma = next_r8("gamma");
    if (verbose) std::cout << " HINV GAMMA:" << num(hhinverse.hgamma) << "\n";
  } else if (opt == "LAM") {
    if (hhinverse.hlamb_set) {
      // The run option gave lambda: it replaces the line, which says so.
      ScreenAndLog() << " HINV LAMBDA (" << current_line_place() << ") not used: the run option gives lambda"
                << num(hhinverse.hlambda) << "\n";
      return;
    }
    hhinverse.hlambda = next_r8("lambda");
    if (verbose) std::cout << " HINV LAMBDA:" << num(hhinverse.hlambda) << "\n";
  } else if (opt == "CEN") {
    hhinverse.how_center = next_text(4, "the centring of the genotypes");
    if (verbose) std::cout << " HINV CENTER: " << hhinverse.how_center << "\n";
  } else if (opt == "A22") {
    const std::string how = next_text(7, "the setting of A22");
    if (how == "INDIREC" || how == "COLLEAU") {
      once("A22");
      hhinverse.how_a22 = how;
      if (verbose) std::cout << " HINV A22: " << hhinverse.how_a22 << "\n";
    } else if (how.compare(0, 5, "ONLY ") == 0 || how == "A22ONLY") {
      once("A22 A22ONLY");
      hhinverse.a22_only = true;
    } else {
      refuse_value("INDIREC, COLLEAU or A22ONLY");
    }
  } else if (opt == "OUT") {
    const std::string how = next_text(5, "the matrices to write");
    if (how == "DELTA" || how.compare(0, 3, "GIN") == 0) once("OUT");
    else once("OUT " + rtrim(how));
    if (how == "DELTA" || how.compare(0, 3, "GIN") == 0) {
      hhinverse.how_houtput = how;
      if (verbose) std::cout << " HINV OUT: " << rtrim(hhinverse.how_houtput) << "\n";
    } else if (how == "GRM  ") {
      hhinverse.g22_out = true;
    } else if (how == "GRMIN") {
      hhinverse.g22inv_out = true;
    } else if (how == "A22  ") {
      hhinverse.a22_out = true;
    } else if (how == "A22IN") {
      hhinverse.a22inv_out = true;
    } else if (how == "ALL  ") {
      hhinverse.g22_out = hhinverse.g22inv_out = hhinverse.a22_out = hhinverse.a22inv_out = true;
    } else {
      refuse_value("DELTA, GIN..., GRM, GRMIN, A22, A22IN or ALL");
    }
  } else if (opt == "COM") {
    hhinverse.how_combine = next_text(5, "the combination of G and A22");
    if (verbose) std::cout << " HINV COMBINE: " << rtrim(hhinverse.how_combine) << "\n";
  } else if (opt == "AGA") {
    hhinverse.agamma_only = true;
    if (pedigreelist.mf_gamma1 <= 0.0) {
      errline(1, " Need to specify fixed \"gamma\"  for this option" + num(pedigreelist.mf_gamma1));
      write_errlines(1, 1, true);
    }
    if (verbose) std::cout << " HINV: set up A-gamma inverse only - gamma =" << num(pedigreelist.mf_gamma1) << "\n";
  } else if (opt == "GRM") {
    // GRM alone (or any word but GRMIN... of six or more characters) asks
    // for G22, GRMINV and the like for its inverse.
    hhinverse.grm_only = true;
    hhinverse.g22inv_out = false;
    if (word_length > 5 && upper(cols(ppline.i1, ppline.i1 + 4)) == "GRMIN")
      hhinverse.g22inv_out = true;
    else
      hhinverse.g22_out = true;
  } else if (opt == "DET") {
    hhinverse.need_deth = true;
  } else {
    parerr("HINV: unknown setting \"" + item().substr(0, 20) + "\"", "a HINV line takes " + hinv_list());
  }
  words_end(Line::hinv, ppline.i2);
}

void vimble_opts() {
  using namespace readpar_genomic;
  if (!options.snipit) {
    errline(1, " " + rtrim(ppline.pline));
    errline(2, " option \"QTLEFF\" is only valid with run time option --tolp");
    write_errlines(1, 2, true);
  }
  // The covariables of the traits come from the MODEL block.
  if (!local.model_set) parerr("QTLEFF: give the MODEL block before it");

  next_var(ppline.i1, ppline.i2);
  std::string name;
  if (ppline.i2 > 90 || !read_text_value(name)) {
    errline(1, " ERROR: reading name of covariable representing QTL effect");
    errline(2, " " + rtrim(ppline.pline));
    write_errlines(1, 2, true);
  }
  name = rtrim(name);
  if (name.size() > 20) parerr("QTLEFF: name of covariable longer than 20 characters");

  constexpr std::int32_t max_qtl = 29;
  snp_analyses.nqtl += 1;
  const std::int32_t k = snp_analyses.nqtl;
  if (k > max_qtl) {
    errline(1, " Maximum no. of \"QTLEFF\" exceeded ");
    errline(2, " Current (hard-coded) limit =" + num((long long)max_qtl));
    write_errlines(1, 2, true);
  }
  if (!snp_analyses.qtleff.allocated()) {
    snp_analyses.qtleff.allocate(42, max_qtl);
    for (auto& q : snp_analyses.qtleff) q = 0;
  }

  for (std::int32_t t = 1; t <= numbers.nq; ++t) {
    for (std::int32_t j = 1; j <= numbers.ncov(t); ++j)
      if (rtrim(model.covar(j, t)) == name) {
        snp_analyses.qtleff(t, k) = j;
        break;
      }
    const std::int32_t pos = snp_analyses.qtleff(t, k);
    if (pos < 1) {
      errline(1, " Covariable \"" + name + "\" for SNP effect not found in model");
      errline(2, " ... valid names for trait no." + num((long long)t));
      std::string l = " ";
      for (std::int32_t j = 1; j <= std::min(numbers.ncov(t), 20); ++j) l += rtrim(model.covar(j, t)) + " ";
      errline(3, l);
      write_errlines(1, 3, true);
    } else if (pos > k) {
      errline(1, " Covariable \"" + name + "\" for SNP effect" + num((long long)k));
      errline(2, " ... this is cov. no." + num((long long)pos) + " -- it should be no." + num((long long)k));
      errline(3, " ... SNPs should be fitted as the FIRST covariable(s) in the model!");
      write_errlines(1, 3, true);
    }
  }

  // The last QTLEFF line decides NAMES and COVOUT: a line without a switch
  // that an earlier line gave says so.
  const bool had_names = k > 1 && snp_analyses.qtlname, had_covout = k > 1 && snp_analyses.tolpcovs;
  snp_analyses.tolpcovs = false;
  snp_analyses.qtlname = false;
  while (true) {
    next_var(ppline.i1, ppline.i2);
    if (ppline.i2 > 90 || is_note()) break;
    const std::string w = ppline.i2 - ppline.i1 + 1 < 5 ? std::string() : five_columns_upper();
    if (w == "NAMES") snp_analyses.qtlname = true;
    else if (w == "COVOU") snp_analyses.tolpcovs = true;
    else refuse_item(Line::qtleff);
  }
  for (const auto& [had, now, word] : {std::tuple{had_names, snp_analyses.qtlname, "NAMES"},
                                        std::tuple{had_covout, snp_analyses.tolpcovs, "COVOUT"}})
    if (had && !now)
      ScreenAndLog() << " QTLEFF (" << current_line_place() << "): " << word
                << " of an earlier QTLEFF line no longer holds: the last QTLEFF line decides\n";
}

}  // namespace readparfile

}  // namespace tarsil
