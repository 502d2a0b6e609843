// Listings that some run options print instead of an analysis: the run
// options with their help lines, the fixed limits of the program and a
// short text. Each ends the run through the normal end.
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "main/runoptions.h"
#include "services/trzroutines.h"

namespace tarsil {

namespace {

// Name and help text of each option of the help listing, in its order.
const std::pair<const char*, const char*> help_lines[] = {
    {"--aireml", "Use AI-REML algorithm"},
    {"--amd", "Use approximate minimum degree for re-ordering"},
    {"--bad", "I think I have bad starting values"},
    {"--batch", "Switch off programmed \"pause\"s "},
    {"--best", "Write out results for currently best point"},
    {"--blup", "Solve mixed model equations using direct inversion"},
    {" -c", "Continuation run"},
    {"--chooz", "Specify max. size of coefficient matrix interactively"},
    {"--dare", "Be a dare-devil & use an unstable feature"},
    {"--dpproc", "Have pre-processed data file"},
    {"--dense", "Treat MME as dense"},
    {"--dense2", "Treat MME as dense - fullstored"},
    {"--derinv", "Calculate derivatives inverting coefficient matrix"},
    {"--emai", "Use some iterates of EM, then AI-REML algorithm"},
    {"--emalg", "Use EM algorithm"},
    {"--force", "Enforce derivative-free search step"},
    {"--forchol", "Force Cholesky"},
    {"--good", "I think I have good starting values"},
    {"--help", "Produce this list"},
    {"--itsum", "Iterative summation of expanded part matrices"},
    {"--inveig", "Full-stored matrix inversion & eigen-decomposition"},
    {"--invrev", "Full-stored matrix inversion; reverse order"},
    {"--invspa", "Sparse matrix inversion"},
    {"--invert", "Full-stored matrix inversion; pivot on largest diag."},
    {"--like1", "Single likelihood evaluation only"},
    {"--limit", "List hard-coded program limitations"},
    {"--lemon", "Print a short text"},
    {"--logdia", "Always take logs of diagonals of Cholesky factors"},
    {"--maxgen", "Set size of arrays for Tier's inbreeding algorithm"},
    {"--metis", "Use METIS for re-ordering"},
    {"--mmeout", "Write out complete MME & solve iteratively"},
    {"--mmd", "Use multiple minimum degree for re-ordering"},
    {"--modaim", "Choose method to modify AI matrix"},
    {"--meuw", "Use Meuwissen algorithm to set up NRM inverse"},
    {"--nocent", "Do not center (subtract means) dependent variables"},
    {"--nologd", "Never take logs of diagonals of Cholesky factors"},
    {"--nolsq", "Skip LSQ analysis for fixed effects"},
    {"--nonly", "Use only the first n records"},
    {"--noprune", "Switch off pruning"},
    {"--norecon", ""},
    {"--noreord", "Do not allow reordering of MMM during iterations"},
    {"--norgmod", "Do not modify genetic correlation matrix at start"},
    {"--norped", "Do not reduce pedigree list to animals linked to data"},
    {"--nosolut", "Do not write out solutions "},
    {"--pivot", "Set lower limit for pivot in Cholesky decomposition"},
    {"--pool", "Pool estimates from part analysis using PL approach"},
    {"--powell", "Use Powell's derivative-free algorithm"},
    {"--ppproc", "Have pre-processed pedigree file"},
    {"--pxem", "Use PX-EM algorithm"},
    {"--pxai", "Use some iterates of PX-EM, then AI-REML algorithm"},
    {"--quaas", "Use \"Quaas\" algorithm to set up NRM inverse"},
    {"--quapp", "Quadratic approximation of profile likelihood"},
    {"--readai", ""},
    {"--reconst", ""},
    {"--reorder", "Allow re-ordering of MM during iterations"},
    {"--s1step", "Solve \"single-step\" mixed model equations (iterative)"},
    {"--sample", "Sample estimates of covariances"},
    {"--self", "Switch off pedigree checks on sire == dam"},
    {"--setup", "Carry out set-up steps only"},
    {"--simul", "Simulate data"},
    {"--tolp", "Invoke SNP Vimble for GWAS type analysis"},
    {"--simplex", "Use simplex algorithm"},
    {"--solvit", "Solve mixed model equations iteratively"},
    {"--subset", "Write out parameter files for subsets of traits"},
    {" -t", "Terse screen output"},
    {"--tex", "Write out .tex files"},
    {"--times", "Write out additional time information"},
    {" -v", "Verbose screen output"},
    {"--valid", "Carry out \"validation\" run"},
    {"--zero", "Choose operational zero"},
};

const std::pair<const char*, std::int32_t> limit_lines[] = {
    {"Maximum number of traits", 42},
    {"Maximum number of covariables", 19},
    {"Maximum number of fixed effects", 29},
    {"Maximum number of random effects", 7},
    {"Maximum number of extra effects", 9},
    {"Maximum number of RR control variables", 4},
    {"Maximum number of columns in data file", 49},
    {"Maximum number of combinations of records/animal", 2999},
    {"Maximum number of values of control variables", 9999},
    {"Maximum number of animals", 1999999},
    {"Maximum number of equations in MMM", 7555666},
    {"Maximum number of non-zero elements in MMM", 2112345678},
    {"Maximum number of equations for iterative solution", 1511133200},
    {"Maximum number of animals for iterative solution", 399999800},
    {"Maximum number of additonal covariance components", 40},
    {"Maximum number of additonal genetic parameters", 120},
    {"Maximum number of \"pseudofix\" effect levels", 399},
    {"Maximum number of add. fixed effect dependencies", 499},
    {"Maximum number of rows in dense matrix inversion", 70000},
};

// Text padded with blanks to width columns (never cut).
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace

std::string runopts_listing() {
  const std::string stars19(19, '*');
  std::string out = "\n";
  out += stars19 + "  Run time options recognised by TARSIL  " + stars19 + "\n";
  out += "\n";
  for (const auto& [name, text] : help_lines) {
    // Name from column 2, help text from column 20.
    std::string line(1, ' ');
    line += name;
    if (*text != '\0') {
      line = pad(line, 19);
      line += text;
    }
    out += line;
    out += '\n';
  }
  out += std::string(72, '*') + "\n";
  out += "\n";
  return out;
}

std::string param_limits_listing() {
  std::string out = "*********  Hard-coded program limits for \"TARSIL\"     ************\n";
  for (const auto& [label, value] : limit_lines) {
    // Label from column 2, "=" in column 54, the value in columns 55 to 66.
    const std::string number = std::to_string(value);
    std::string line(1, ' ');
    line += label;
    out += pad(line, 53);
    out += '=';
    out.append(12 - number.size(), ' ');
    out += number;
    out += '\n';
  }
  out += "\n";
  out += " All other limits on variables are set dynamically & essentially\n";
  out += " only limited by the amount of memory available\n";
  out += std::string(66, '*') + "\n";
  return out;
}

std::string lemon_text() {
  return "\n"
         " When the analysis hands you lemons, check the starting values,\n"
         " prune the pedigree and make lemonade.\n"
         "\n";
}

void print_runopts() {
  std::cout << runopts_listing();
  tarsildone();
}

void print_param_limits() {
  std::cout << param_limits_listing();
  tarsildone();
}

void print_lemon() {
  std::cout << lemon_text();
  tarsildone();
}

}  // namespace tarsil
