// Run options: what each option chooses besides its variables, and the
// checks across the options of a run that it serves (two runs, two values
// of a setting, options an estimation alone uses, options replaced).
#include "main/runoptions.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "main/runoptions_text.h"
#include "state/errorlines.h"

namespace tarsil {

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

const OptionRole* role_of(std::string_view entry) {
  for (const OptionRole& r : option_roles())
    if (r.option == entry) return &r;
  return nullptr;
}

// (Built up in place: the sum of literals and a string draws a false
// -Wrestrict from GCC 12 here.)
std::string in_quotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

}  // namespace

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

}  // namespace runopts

}  // namespace tarsil
