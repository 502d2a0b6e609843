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
#include "state/densemme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/geninverse.h"
#include "state/ggibbs.h"
#include "state/hhinverse.h"
#include "state/iinversion.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model.h"
#include "state/nnrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/penpac.h"
#include "state/pevgibbs.h"
#include "state/plpool.h"
#include "state/px_lnklst.h"
#include "state/randasfix.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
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

const std::vector<OptionRole>& option_roles() {
  static const std::vector<OptionRole> roles = {
      // Runs of their own: each ends the run in its own step. (The order
      // of the rows is the order in which a refusal names two of them.)
      {.option = "--like1", .run = "a single likelihood evaluation", .estimates_nothing = true},
      {.option = "--valid", .run = "the validation of stored points"},
      {.option = "--blup", .run = "the solutions at the given values", .estimates_nothing = true},
      {.option = "--snpb", .run = "the solutions at the given values", .estimates_nothing = true},
      {.option = "--solve", .run = "the solutions at the given values", .estimates_nothing = true},
      {.option = "--best", .run = "the results of the best point so far", .estimates_nothing = true},
      {.option = "--tolp", .run = "the GWAS of each SNP in turn"},
      {.option = "--hinv", .run = "the H-inverse alone", .estimates_nothing = true},
      {.option = "--gibbs", .run = "Gibbs sampling", .setting = "the form of Gibbs sampling", .value = "single", .estimates_nothing = true},
      {.option = "--gibbb", .run = "Gibbs sampling", .setting = "the form of Gibbs sampling", .value = "blocks", .estimates_nothing = true},
      {.option = "--gibbz", .run = "Gibbs sampling", .setting = "the form of Gibbs sampling", .value = "multivariate", .estimates_nothing = true},
      {.option = "--solvit", .run = "the iterative solution", .estimates_nothing = true},
      {.option = "--mmeout", .run = "the iterative solution", .estimates_nothing = true},
      {.option = "--sweet", .run = "the iterative solution", .estimates_nothing = true},
      // The blocks of the single-step preconditioner take their diagonals
      // only as well.
      {.option = "--donly", .run = "the iterative solution", .joins = "the single-step solution", .estimates_nothing = true},
      {.option = "--ampair", .run = "the iterative solution", .estimates_nothing = true},
      {.option = "--s1step", .run = "the single-step solution", .setting = "the form of the single-step solution",
       .value = "1", .estimates_nothing = true},
      {.option = "--s2step", .run = "the single-step solution", .setting = "the form of the single-step solution",
       .value = "2", .estimates_nothing = true},
      {.option = "--s5step", .run = "the single-step solution", .setting = "the form of the single-step solution",
       .value = "5", .estimates_nothing = true},
      {.option = "--simul", .run = "simulated data", .estimates_nothing = true},
      {.option = "--setup", .run = "the set-up steps alone", .estimates_nothing = true},
      {.option = "--quapp", .run = "the quadratic approximation of the profile likelihood"},
      {.option = "--itsum", .run = "the iterative summation of part estimates", .estimates_nothing = true},
      {.option = "--pool", .run = "the pooling of part estimates"},
      {.option = "--sample", .run = "samples of the estimates", .estimates_nothing = true},
      {.option = "--subset", .run = "parameter files for subsets of traits", .estimates_nothing = true},
      {.option = "--inv", .run = "the inverse of a matrix", .estimates_nothing = true},

      // Settings that a later option changes again: the later one counts.
      {.option = "-v", .setting = "the screen output", .value = "verbose"},
      {.option = "-t", .setting = "the screen output", .value = "terse", .for_estimation = "leaves out the lines of the iterates of an estimation"},
      {.option = "--aireml", .setting = "the maximiser", .value = "--aireml", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--good", .setting = "the maximiser", .value = "--good", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--emalg", .setting = "the maximiser", .value = "--emalg", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--pxem", .setting = "the maximiser", .value = "--pxem", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--emai", .setting = "the maximiser", .value = "--emai", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--pxai", .setting = "the maximiser", .value = "--pxai", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--bad", .setting = "the maximiser", .value = "--bad",
       .again = "each \"--bad\" doubles the limit of AI-REML iterates set before it", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--simplex", .setting = "the maximiser", .value = "--simplex", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--powell", .setting = "the maximiser", .value = "--powell", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--pownew", .setting = "the maximiser", .value = "--pownew", .for_estimation = "chooses the maximiser of an estimation"},
      {.option = "--nologd", .setting = "whether the diagonals of Cholesky factors are taken as logarithms",
       .value = "never"},
      {.option = "--logdia", .setting = "whether the diagonals of Cholesky factors are taken as logarithms",
       .value = "always"},
      {.option = "--reorder", .setting = "whether the Cholesky factors of covariance matrices pivot", .value = "yes"},
      {.option = "--noreord", .setting = "whether the Cholesky factors of covariance matrices pivot", .value = "no"},
      {.option = "--reconst", .setting = "whether the parameters are rebuilt from BestPoint", .value = "yes"},
      {.option = "--norecon", .setting = "whether the parameters are rebuilt from BestPoint", .value = "no"},
      {.option = "--mmmpdst", .setting = "whether an invalid pivot of the MMM is an error", .value = "yes"},
      {.option = "--nommmpd", .setting = "whether an invalid pivot of the MMM is an error", .value = "no"},
      {.option = "--metis", .setting = "the ordering of the equations", .value = "--metis"},
      {.option = "--amd", .setting = "the ordering of the equations", .value = "--amd"},
      {.option = "--mmd", .setting = "the ordering of the equations", .value = "--mmd"},
      {.option = "--strictai", .setting = "which AI-REML iterates are accepted", .value = "strict", .for_estimation = "chooses which AI-REML iterates an estimation accepts"},
      {.option = "--nooptai", .setting = "which AI-REML iterates are accepted", .value = "strict", .for_estimation = "chooses which AI-REML iterates an estimation accepts"},
      {.option = "--optimai", .setting = "which AI-REML iterates are accepted", .value = "strict", .for_estimation = "chooses which AI-REML iterates an estimation accepts"},
      {.option = "--nostrict", .setting = "which AI-REML iterates are accepted", .value = "any valid", .for_estimation = "chooses which AI-REML iterates an estimation accepts"},

      // Options of an estimation alone.
      {.option = "--cycle", .for_estimation = "sets the cycles of AI-REML iterates of an estimation"},
      {.option = "--force", .for_estimation = "adds searches after an estimation has converged"},
      {.option = "--modaim", .for_estimation = "chooses how an estimation modifies the AI matrix"},

      // Settings whose values exclude each other: no option undoes the
      // Meuwissen-Luo algorithm, and Quaas's would be taken in its place.
      {.option = "--quaas", .setting = "the algorithm of the inbreeding coefficients", .value = "Quaas's algorithm",
       .exclusive = true},
      {.option = "--meuw", .setting = "the algorithm of the inbreeding coefficients",
       .value = "the Meuwissen-Luo algorithm", .exclusive = true},
      {.option = "--self", .setting = "the algorithm of the inbreeding coefficients",
       .value = "the Meuwissen-Luo algorithm", .exclusive = true},
  };
  return roles;
}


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

const OptionRole* role_of(std::string_view entry) {
  for (const OptionRole& r : option_roles())
    if (r.option == entry) return &r;
  return nullptr;
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Options of two different runs: refused, naming both as they were given
// (the last text of each run), in the order of the rows of option_roles().
void refuse_two_runs() {
  struct Run {
    std::string_view run;
    std::string text;
    std::string_view joins;  // what every option of the run may join
    std::size_t row = 0;     // the first row of the run in option_roles()
  };
  std::vector<Run> runs;
  const std::vector<OptionRole>& roles = option_roles();
  for (const GivenOption& g : given_options) {
    const OptionRole* r = role_of(g.entry);
    if (r == nullptr || r->run.empty()) continue;
    auto it = std::find_if(runs.begin(), runs.end(), [&](const Run& x) { return x.run == r->run; });
    if (it == runs.end()) {
      const auto first = std::find_if(roles.begin(), roles.end(), [&](const OptionRole& x) { return x.run == r->run; });
      runs.push_back({r->run, g.text, r->joins, static_cast<std::size_t>(first - roles.begin())});
    } else {
      it->text = g.text;
      if (it->joins != r->joins) it->joins = {};
    }
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.row < b.row; });
  for (std::size_t i = 0; i < runs.size(); ++i)
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      const Run &a = runs[i], &b = runs[j];
      if (a.joins == b.run || b.joins == a.run) continue;
      refuse("Run options " + in_quotes(a.text) + " and " + in_quotes(b.text) + " ask for two different runs",
             "... give one of them: " + std::string(a.run) + " or " + std::string(b.run));
    }
}

// Options of an estimation alone given with a run that estimates nothing
// change nothing in it: each is said to be not used, one line each.
std::vector<std::string> unused_estimation_options() {
  const GivenOption* run = nullptr;
  const OptionRole* run_role = nullptr;
  for (const GivenOption& g : given_options) {
    const OptionRole* r = role_of(g.entry);
    if (r != nullptr && r->estimates_nothing) {
      run = &g;
      run_role = r;
    }
  }
  std::vector<std::string> notes;
  if (run == nullptr) return notes;
  // The option that counts of each setting (a replaced one is said so).
  std::vector<std::string_view> seen;
  for (std::size_t k = given_options.size(); k-- > 0;) {
    const GivenOption& g = given_options[k];
    const OptionRole* r = role_of(g.entry);
    if (r == nullptr) continue;
    const std::string_view key = r->setting.empty() ? r->option : r->setting;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (r->for_estimation.empty()) continue;
    std::vector<std::string> lines = {" Run option " + in_quotes(g.text) + " is not used: it " +
                                      std::string(r->for_estimation) + ","};
    lines.push_back(" ... and " + in_quotes(run->text) + " (" + std::string(run_role->run) + ") estimates nothing");
    notes.insert(notes.begin(), lines.begin(), lines.end());
  }
  return notes;
}

// Two values of a setting whose values exclude each other.
void refuse_exclusive_values() {
  for (std::size_t j = 0; j < given_options.size(); ++j) {
    const OptionRole* b = role_of(given_options[j].entry);
    if (b == nullptr || !b->exclusive) continue;
    for (std::size_t i = 0; i < j; ++i) {
      const OptionRole* a = role_of(given_options[i].entry);
      if (a == nullptr || a->setting != b->setting || a->value == b->value) continue;
      const std::string &ta = given_options[i].text, &tb = given_options[j].text;
      refuse("Run options " + in_quotes(ta) + " and " + in_quotes(tb) + " choose two different values of " +
                 std::string(b->setting),
             "... give one of them: " + std::string(a->value) + " (" + in_quotes(ta) + ") or " + std::string(b->value) +
                 " (" + in_quotes(tb) + ")");
    }
  }
}

// One line for each option that replaces earlier ones: an option given
// again, or another value of a setting that a later option changes again.
std::vector<std::string> replacement_notes() {
  const std::size_t n = given_options.size();
  auto slot = [](const GivenOption& g) {
    const OptionRole* r = role_of(g.entry);
    if (r != nullptr && !r->setting.empty() && !r->exclusive) return "setting " + std::string(r->setting);
    return "option " + std::string(g.entry);
  };
  std::vector<std::string> notes;
  std::vector<std::string> seen;
  for (std::size_t k = n; k-- > 0;) {
    const GivenOption& last = given_options[k];
    const std::string key = slot(last);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    const OptionRole* r = role_of(last.entry);
    std::vector<std::size_t> replaced;
    bool again = false;
    for (std::size_t i = 0; i < k; ++i) {
      const GivenOption& g = given_options[i];
      if (slot(g) != key) continue;
      const OptionRole* rg = role_of(g.entry);
      // Two options of one value of a setting go together (--meuw, --self).
      if (g.entry != last.entry && rg != nullptr && r != nullptr && rg->value == r->value) continue;
      replaced.push_back(i);
      again = again || g.entry == last.entry;
    }
    if (replaced.empty()) continue;
    const GivenOption& before = given_options[replaced.back()];
    const std::string more =
        replaced.size() > 1 ? " and " + std::to_string(replaced.size() - 1) + " more given before it" : "";
    std::vector<std::string> lines;
    if (before.source == last.source) {
      lines.push_back(" Run option " + in_quotes(last.text) + " replaces " + in_quotes(before.text) +
                      (more.empty() ? " given before it" : more) + " (" + last.source + ")");
    } else {
      lines.push_back(" Run option " + in_quotes(last.text) + " (" + last.source + ") replaces " +
                      in_quotes(before.text) + " (" + before.source + ")" + more);
    }
    // A line that the message buffer would cut goes on on a second one.
    if (lines[0].size() > static_cast<std::size_t>(MessageBuffer::width)) {
      const std::size_t at = lines[0].find(" replaces ");
      lines.push_back(" ..." + lines[0].substr(at));
      lines[0].resize(at);
    }
    if (again && r != nullptr && !r->again.empty()) lines.push_back(" ... " + std::string(r->again));
    notes.insert(notes.begin(), lines.begin(), lines.end());
  }
  return notes;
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
  maximise.aiconv_like = 5e-4;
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
