// Run options: their collection from the four sources, the checks across
// options, and the defaults.
#include "main/runoptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/input_files.h"
#include "base/memory.h"
#include "base/stops.h"
#include "base/text.h"
#include "covariances/pivot_limit.h"
#include "input/parfile/parlines.h"
#include "main/runoptions_text.h"
#include "main/tarsil.h"
#include "services/trzroutines.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/ssimulation.h"
#include "state/weightedanal.h"

namespace tarsil {

int my_argnos() {
  return command_line.empty() ? 0 : static_cast<int>(command_line.size()) - 1;
}

std::string my_getarg(int i) {
  if (i < 0 || i >= static_cast<int>(command_line.size())) return std::string();
  return command_line[static_cast<std::size_t>(i)].substr(0, runopts::arg_length);
}

namespace runopts {


namespace {

// Echo line of an option read from a file or the command line.
std::string echo_line(const std::string& source, const std::string& text) {
  static const base::Format layout("(1x,3a,t40,a)");
  return record(layout(source, "", "", trim_right(text)));
}

void echo(const std::string& source) { echo_lines.push_back(echo_line(source, arg)); }

// The words of a RUNOP line after its keyword: runs of non-blank
// characters, delimited by blanks.
std::vector<std::string> runop_line_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t p = 0;
  bool keyword = true;
  while (true) {
    const std::size_t b = line.find_first_not_of(' ', p);
    if (b == std::string::npos) break;
    const std::size_t e = std::min(line.find(' ', b), line.size());
    if (!keyword) words.push_back(line.substr(b, e - b));
    keyword = false;
    p = e;
  }
  return words;
}

// Shows lines on the screen and in the log, as many at a time as the
// message buffer holds (with none, the log is opened and closed all the
// same).
void show_lines(const std::vector<std::string>& lines) {
  constexpr int buffer_lines = MessageBuffer::nlines;
  const int n = static_cast<int>(lines.size());
  if (n == 0) {
    write_errlines(1, 0, false);
    return;
  }
  for (int first = 0; first < n; first += buffer_lines) {
    const int k = std::min(buffer_lines, n - first);
    for (int i = 1; i <= k; ++i) errorlines.errl.set(i, lines[static_cast<std::size_t>(first + i - 1)]);
    write_errlines(1, k, false);
  }
}


}  // namespace

void set_defaults() {
  // Screen and output.
  options.verbose = options.verbose2 = options.terse = options.details = false;
  options.silent = options.print_times = options.batchrun = false;
  options.wide_output = options.wider = options.texfile = options.nosolutions = false;
  options.rnsol_head = options.raw_means = true;
  options.aomres = options.aomran = options.force_solerrs = options.rrcor_all = false;
  options.quorl = options.hdf5 = options.recoded = false;

  // Run modes.
  options.estimate = true;
  options.bestonly = options.setup_only = options.loglikeonly = options.validateonly = false;
  options.quapponly = options.invertonly = options.simulonly = options.aisample_only = false;
  options.bivarsplits = options.itsumcov = options.poolcovs = options.penpool = false;
  options.minpar = options.bluponly = options.solvitonly = options.writemme = false;
  options.dense_mme = options.s1step = options.s2step = options.s5step = false;
  options.s5blup = options.imputeonly = options.hinvonly = options.snpblup = false;
  options.snipit = options.gibbsonly = options.thrmodel = false;

  // Maximiser: cleared, then the default road (PX-EM rounds, then AI-REML).
  options.emalgorithm = options.pxem = false;
  maximise.pxem_its = maximise.aireml_its = maximise.simplx_its = maximise.powell_its = 0;
  pxai_default();
  options.aireml = true;
  options.emai = options.derfree_set = options.search_may = false;
  options.allow_tweak = options.switch_ai = options.strict_ai = true;
  options.optim_ai = false;
  options.tryem = options.firstlogl = options.reconstruct = true;
  options.reconset = options.superai = false;
  options.continew = options.readaipars = options.serrors = false;
  maximise.ncycle = 1;
  maximise.aiconv_like = builtin_aiconv_like;
  maximise.aiconv_norm = 1e-4;
  maximise.emconv_like = 1e-6;
  maximise.modify_chol = 2;
  maximise.aim_factor = false;
  maximise.ff_aimfact = 1.0;

  // Parameterisation, factorisation and numerics.
  options.nologdiags = options.canrreg = options.approx_px = options.override_invalid = false;
  options.force_chol = options.fixvariances = options.mmmposdef = false;
  options.supernode = options.supernode2 = true;
  options.switch2old = options.fudge_diags = options.choosezhz = options.setuplrg = false;
  options.redoeqns = false;
  options.savebins = true;
  options.skiplsq = options.ampaired = options.sweetfa = options.fixseeds = false;
  options.daredevil = options.useliabs = false;
  default_pivot_limit();

  // Data, pedigree and model.
  options.nreconly = options.countskip = options.datpreproc = options.pedpreproc = false;
  options.reduce_peds = options.no_reduce_peds = options.noprune = options.selfing = false;
  options.meuwissen = options.quaasnrm = options.siremodel = false;
  options.raw_incore = options.dat_incore = options.nrm_incore = options.gin_incore = false;
  options.clones = options.mendel = options.metafounder = false;
  options.ycenter = true;
  options.legendre = options.limit_rrc = options.repeatedtrue = options.carry_tvar = false;
  options.weighted = options.socialint = options.penalize = options.pseudofix = false;
  options.semipar = options.fa_model = options.runopar = false;

  datafile.nd1print = 50000;
  datavecs.ndprint = 100000;
  geninverse.nginprn = 500000;
  datafile.nr_only = 0;
  datafile.dheadset = false;
  weightedanal.weigh_type = "XXXXXX";
  weightedanal.useweights = weightedanal.prescale = weightedanal.scale2 = false;
  snp_analyses.nqtl = 0;
  if (!snp_analyses.qtleff.allocated()) snp_analyses.qtleff.allocate(42, 29);
  for (auto& q : snp_analyses.qtleff) q = 0;

  residualvars.res_identity = residualvars.peq_model = false;
  residualvars.repeat_set = residualvars.repeat_rr0 = false;
  residualvars.repeat_resids = "XXXXXXX";
  pedigreelist.sexpredef = pedigreelist.inbrpredef = pedigreelist.dosage = false;
  geneticgroups.gengroups = geneticgroups.ggrpeds = false;
  geneticgroups.krndggrp = geneticgroups.gkrand = -1;
  geneticgroups.rr_ggroups = "XXXXX";
  geninverse.ggkernel = false;
  socialeffects.dilset = false;
  socialeffects.kksocial = -1;
  randasfix.ggmatrix = false;
  penalties.modifyrg = true;
  penalties.force_check = penalties.singlepen = false;
  penalties.no_canon = false;
  penpac.pacpac = false;
  ssimulation.truncate = false;

  orders.order_type = orders.iamdopt = 0;
  orders.metis_opts.fill(0);
  estimates.reorder = true;
  for (auto& f : estimates.logdiagonals) f = false;
  sparse.denseprop = 0;
  sparse.mmdense = 0;
  px_lnklst.dense_mme2 = false;
  solveits.diagsonly = false;

  ggibbs.nrgibbs = 12500;
  ggibbs.nburn = 2500;
  ggibbs.nthin = 50;
  ggibbs.ninter = 250;
}

namespace {

// The file RunOptions: each line is one option, used as it stands.
void apply_runoptions_file() {
  const std::string runopfile = trim_right(filenames.runopfile);
  std::error_code ec;
  if (std::filesystem::exists(runopfile, ec)) {
    // A folder of that name holds no options: it would be read as an empty
    // file, and the options the user meant to give would be missing.
    if (std::filesystem::is_directory(runopfile, ec))
      refuse("\"" + runopfile + "\" in the working folder is a folder, not a file of run options",
             "... give the run options in a file \"" + runopfile + "\", one a line, or rename the folder");
    require_regular_input(runopfile, "Run options file");
    errno = 0;
    base::TextInputFile in(runopfile);
    if (!in) throw ProgrammedStop("Error opening file \"" + runopfile + "\" for reading: " + base::system_reason(errno));
    pass_flag = true;
    const std::string source = "Read from \"" + runopfile + "\" : ";
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A blank line holds no option, and one beginning with "#" is a
      // comment (an unknown option would stop the run).
      if (trim_right(line).empty() || line[0] == '#') continue;
      // One option a line: a second word (another option, a note) would be
      // taken as part of the first and passed over.
      const std::string text = trim_right(base::blanks_for_tabs(line));
      const std::string where = "line " + std::to_string(lineno) + " of \"" + runopfile + "\"";
      const std::string file_line = "Run options file \"" + runopfile + "\", line " + std::to_string(lineno);
      // Blanks before an option would be taken as part of it.
      if (text[0] == ' ')
        refuse(file_line + ": \"" + text.substr(0, 60) + "\" begins with a blank",
               "... give one option a line, from the line's first column (a line whose first column holds # is a "
               "comment)");
      if (const auto blank = trim_left(text).find(' '); blank != std::string::npos)
        refuse("Run options file \"" + runopfile + "\", line " + std::to_string(lineno) + ": \"" + text.substr(0, 60) +
                   "\" holds more than one word",
               "... give one option a line, from the line's first column (a line whose first column holds # is a comment)");
      refuse_long_option(text, where);
      set_arg(line);
      echo(source);
      runopfile_line = lineno;
      get_option();
      runopfile_line = 0;
    }
  }
}

// Preliminary pass: the last argument may name the parameter file.
void apply_last_argument() {
  nargs = my_argnos();
  iarg = nargs;
  if (nargs >= 1) {
    set_arg(trim_left(my_getarg(nargs)));
    consumed = false;
    pass_flag = false;
    get_option();
  }
}

// The RUNOP line: the first significant line of the parameter file.
void apply_runop_line() {
  std::error_code ec;
  // A folder is refused, with its own message, where the file is read.
  if (!std::filesystem::is_directory(trim_right(filenames.parfile), ec))
    require_regular_input(filenames.parfile, "Parameter file");
  base::TextInputFile in(trim_right(filenames.parfile));
  std::string line;
  bool found = false;
  while (in && std::getline(in, line)) {
    // Lines ended by a carriage return alone: the file reads as one line,
    // which the reader of the parameter file refuses.
    if (base::ends_lines_with_cr_only(line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = base::blanks_for_tabs(std::move(line)).substr(0, 90);
    if (trim_right(line).empty() || line[0] == parameters.cmtsymbol) continue;
    found = true;
    break;
  }
  if (found) {
    line = trim_left(line);
    if (trim_right(line).size() > 4) {
      capitalise(line, 5);
      if (line.compare(0, 5, "RUNOP") == 0) {
        options.runopar = true;
        model.runopline = trim_right(line);
        pass_flag = true;
        runop_words = true;
        for (const std::string& word : runop_line_words(line)) {
          refuse_long_option(word, "RUNOP line");
          set_arg(word);
          echo("Read from parameter file : ");
          get_option();
        }
        runop_words = false;
      }
    }
  }
}

// The command line.
void apply_command_line() {
  nargs = my_argnos();
  pass_flag = true;
  consumed = false;
  for (int i = 1; i <= nargs; ++i) {
    iarg = i;
    set_arg(trim_left(my_getarg(i)));
    echo("Read from command line   : ");
    if (consumed) {
      consumed = false;
    } else {
      // (The parameter file's name is checked against its own limit.)
      const std::string text = full_argument(i);
      if (!text.empty() && text[0] == '-') refuse_long_option(text, "command line");
      get_option();
    }
  }
}

}  // namespace

}  // namespace runopts

void runoptions() {
  using namespace runopts;
  estimates.logdiagonals.allocate(0, 7);
  set_defaults();
  echo_lines.clear();
  given_options.clear();
  blupm_text.clear();
  iarg = -1;
  nargs = 0;
  consumed = false;
  runop_words = false;
  runopfile_line = 0;

  apply_runoptions_file();
  apply_last_argument();
  apply_runop_line();
  apply_command_line();

  close_trzlog();
  show_lines(echo_lines);

  // Two runs that end on their own: the one reached first would drop the
  // other without a word. Two values of a setting that exclude each other.
  refuse_two_runs();
  refuse_exclusive_values();
  const std::vector<std::string> unused = unused_estimation_options();

  // The sampling errors from the stored average-information matrix are
  // for the results of the best point: an estimation forms its own from
  // its last AI-REML iterate, and --readai would change nothing there.
  if (options.readaipars && !options.bestonly)
    refuse("Run option \"--readai\" takes the sampling errors from \"AvInfoCovs\" for the results of \"--best\" only",
           "... give \"--best\" as well (the best point of an earlier run), or leave out \"--readai\"");
  // The sparse direct solution writes no equations.
  if (!blupm_text.empty() && options.bluponly && options.writemme && !options.dense_mme)
    refuse("Run option \"" + blupm_text + "\" writes out the equations only when they are dense",
           "... give \"--dense\" as well, or \"--blup\" for the solutions alone");

  // What a later option replaced, one line each, after every refusal.
  std::vector<std::string> notes = replacement_notes();
  notes.insert(notes.end(), unused.begin(), unused.end());
  if (!notes.empty()) show_lines(notes);

  // A continuation run without a maximiser of its own goes on with AI-REML.
  if (options.continew && !options.pxai_set) {
    options.emalgorithm = options.pxem = false;
    maximise.search_type = 1;
    options.pxai_set = options.search_may = options.allow_tweak = true;
  }
}

}  // namespace tarsil
