// Option fix-ups.
#include "main/tweaks.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "services/trzroutines.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "state/mems.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/penalties.h"
#include "state/residualvars.h"
#include "state/singlestep.h"
#include "state/snp_analyses.h"

namespace tarsil {

namespace {

using base::same_text;

void say(std::string_view text) { std::cout << base::list_line(text); }

// Line 1 of the message buffer as a free-form line.
void message(std::string_view text) { errorlines.errl.set(1, base::list_line(text)); }

bool search_type_in_1_to_3() { return maximise.search_type >= 1 && maximise.search_type <= 3; }

// The road that --bad asked for (EM-type rounds, then AI-REML) stands.
bool bad_road() { return maximise.bad_start && maximise.search_type == 6 && !options.derfree_set; }

// "twice", "four times", ...: the factor of n doublings.
std::string times_of(std::int32_t n) {
  return n == 1 ? std::string("twice") : std::to_string(std::int64_t{1} << std::min(n, 30)) + " times";
}

}  // namespace

void tweak_options() {
  // 1. A maximiser chosen by a run option stays.
  if (options.pxai_set || options.derfree_set) options.allow_tweak = false;

  // 2. Reduced-rank models: PX-EM, then AI-REML, in one cycle.
  if (options.principal && !options.pxai_set) {
    options.pxai = options.pxem = true;
    maximise.ncycle = 1;
    options.pxai_set = true;
  }

  // 3. Correlated random effects.
  if (options.sigam && !options.derfree_set) {
    if (options.principal) options.superai = true;
    // The rounds that --bad asks for stay, as EM rounds.
    if (options.pxem && (options.pxai_set || bad_road())) {
      say("PX-EM algorithm not implemented for correlated random effects ");
      say(" ... switching to plain EM instead ! ");
    } else if (!options.pxai_set) {
      maximise.search_type = 1;
      options.emalgorithm = options.pxem = false;
      options.aireml = options.pxai_set = options.allow_tweak = true;
    }
    options.pxem = false;
  }

  // 4. Reconstruction of the parameters after a switch of maximiser.
  if (options.principal) {
    bool reduced_rank = false;
    for (int k = 1; k <= numbers.krand; ++k) {
      if (model.krfit(k) != model.kkfit(k)) {
        options.superai = true;
        reduced_rank = true;
        break;
      }
    }
    if (!reduced_rank) {
      if (!options.reconset) options.reconstruct = false;
      if (options.randreg) options.superai = true;
    }
  } else if (!options.reconset) {
    options.reconstruct = false;
  }

  // 5-6. Covariances held fixed.
  if (options.pxem && options.fixvariances) options.pxem = false;
  if (options.fixvariances && options.derfree_set) {
    trz_caution("covariances held fixed with a derivative-free search",
                "the search goes on over the parameters that are not fixed");
  }

  // 7. Penalised estimation.
  if (options.penalize) {
    const bool pacpac = same_text(penalties.penchoice, "PACPAC");
    if ((same_text(penalties.penchoice, "CANEIG") && penalties.no_canon) || options.derfree_set) {
      if (maximise.search_type == 2) {
        if (!pacpac) maximise.search_type = 10;
        options.pxai_set = true;
        options.pxai = false;
      } else if (penalties.no_canon || maximise.search_type == 3) {
        if (!pacpac) maximise.search_type = 9;
        options.pxai_set = true;
        options.pxai = false;
      }
      options.emalgorithm = options.pxem = options.aireml = false;
    } else {
      maximise.unpenalised_type = maximise.search_type;
      maximise.search_type = 8;
      options.pxai_set = true;
      options.pxai = options.emalgorithm = options.pxem = false;
      options.aireml = true;
    }
  }

  // The SNP analysis fits the covariables named on QTLEFF lines: without
  // one it would fit nothing.
  if (options.snipit && snp_analyses.nqtl < 1) {
    errorlines.errl.put(1, "Run option \"--tolp\": the parameter file names no SNP covariable");
    errorlines.errl.put(2, "... give a QTLEFF line for each covariable that stands for the SNP's effect");
    write_errlines(1, 2, true);
  }

  // SNP-BLUP solves for the marker effects named on the MARKER line:
  // without one it would solve the ordinary model under another name.
  if (options.snpblup && singlestep.krndmark < 1) {
    errorlines.errl.put(1, "Run option \"--snpb\": parameter file \"" + std::string(base::trim_right(filenames.parfile)) +
                               "\" names no marker effect");
    errorlines.errl.put(2, "... give a SPECIAL line MARKER <effect> <number of markers>, or \"--blup --dense\" for the "
                           "model as it stands");
    write_errlines(1, 2, true);
  }

  // 8. Means option under EM-type rounds: said once, naming the traits
  // and the rounds the run makes.
  std::string mean_traits;
  int nmean = 0;
  for (int q = 1; q <= numbers.nq; ++q)
    if (model.mean(q)) {
      mean_traits += " " + std::to_string(q);
      ++nmean;
    }
  if (!mean_traits.empty() && !options.setup_only && (options.pxem || (options.emalgorithm && options.principal))) {
    const std::string rounds = options.pxem ? "PX-EM rounds" : "EM rounds of a reduced-rank (PC) model";
    std::string runs;
    if (options.pxem && options.pxai)
      runs = "the run makes its PX-EM rounds, then goes on by AI-REML; give --aireml to leave the PX-EM rounds out";
    else
      runs = "the run goes on by " + std::string(options.pxem ? "PX-EM" : "EM") +
             " alone, which may end at another point; give --aireml to estimate by AI-REML";
    trz_caution("an overall mean (MEAN) for trait" + std::string(nmean > 1 ? "s" : "") + mean_traits +
                    " with " + rounds,
                runs);
  }
}

void check_marker_effect() {
  const std::int32_t mark = singlestep.krndmark;
  if (!options.snpblup || mark < 1 || mark > numbers.krand) return;
  const std::string name(base::trim_right(model.krandom(mark)));
  const std::int32_t nsnp = mems.nsnp;
  const std::string asked = "Marker effect \"" + name + "\" (SPECIAL line MARKER " + name + " " +
                            std::to_string(nsnp) + "): ";
  const bool user_basis = options.randreg && model.rrtype.allocated() && mark <= model.rrtype.ubound() &&
                          model.rrtype(mark) == 9;
  auto& errl = errorlines.errl;
  if (!user_basis) {
    errl.put(1, asked + "the data give it no genotypes");
    errl.put(2, options.randreg ? "... it is a random regression on functions of the program (LEG, POL, BSP, ...), "
                                  "not on the genotypes of its markers"
                                : "... it is fitted as an ordinary random effect, one equation per code of its data "
                                  "column, not one per marker");
    errl.put(3, "... give the genotypes as the user-supplied functions of a random regression: ANALYSIS RR,");
    errl.put(4, "    RAN " + name + "(" + std::to_string(nsnp) + ",USR), its control variable the column of the "
                "genotyped individual, and");
    errl.put(5, "    <control>_USR" + std::to_string(nsnp) + ".baf with one line of " + std::to_string(nsnp) +
                    " genotypes per individual (manual, section 10.12)");
    write_errlines(1, 5, true);
  }
  const std::int32_t ivar = model.kkmeta(mark);
  const std::string control =
      ivar >= 1 && ivar <= model.rrcontrol.ubound() ? std::string(base::trim_right(model.rrcontrol(ivar))) : "?";
  const std::int32_t width = ivar >= 1 && ivar <= model.mrrfit.ubound() ? model.mrrfit(ivar) : 0;
  for (std::int32_t r = 1; r <= model.nnq(mark); ++r) {
    const std::int32_t q = model.kqrun(r, mark);
    const std::int32_t k = model.ksfit(mark, q);
    if (k == nsnp) continue;
    errl.put(1, asked + "the data give " + std::to_string(k) + " markers, not " + std::to_string(nsnp));
    errl.put(2, "... trait " + std::to_string(q) + " fits it with " + std::to_string(k) +
                    " user-supplied functions, the genotypes in \"" + control + "_USR" + std::to_string(width) +
                    ".baf\"");
    errl.put(3, "... give the number of markers of the genotype file both as the order of fit of \"" + name +
                    "\" and on the MARKER line");
    write_errlines(1, 3, true);
  }
}

namespace tweaks {

void force_aireml() {
  if (bad_road()) {
    errorlines.errl.put(2, "... so the EM-type rounds that run option \"--bad\" asks for are left out");
    write_errlines(1, 2, false);
  } else {
    write_errlines(1, 1, false);
  }
  maximise.search_type = 1;
  options.emalgorithm = options.pxem = false;
  options.aireml = true;
  options.pxai = false;
  options.pxai_set = true;
  // The matrices are still the starting values of the parameter file (or of
  // BestPoint): converted for AI-REML as such.
  covs2parvec(false, false, Maximiser::aireml, true, true);
}

}  // namespace tweaks

void tweak_more() {
  using tweaks::force_aireml;
  // 1. Dense equations: no store capacity, no ordering.
  if (options.dense_mme) {
    if (options.choosezhz) {
      message("Option \"--choozhz\" not applicable dense mode - ignored!");
      write_errlines(1, 1, false);
    }
    if (orders.order_type != 0) {
      message("No equation reordering in  dense mode - Option for ordering strategy ignored!");
      write_errlines(1, 1, false);
    }
  }

  // 2-3. BLUP only: the outlier statistics of residuals are left to the
  // estimation (or --dare); nothing else applies.
  if (options.bluponly && options.aomres && !options.daredevil) {
    options.aomres = false;
    message("AOM-res with --blup does not work properly -- switched off");
    errorlines.errl.put(2, "... SPECIAL AOM-RES: the outlier statistics of the residuals are not computed in a --blup run;");
    errorlines.errl.put(3, "    an estimation writes them at its estimates, or give --dare with --blup to compute them here");
    write_errlines(1, 3, false);
  }
  if (options.bluponly) return;

  // 4. Few parameters (unless --bad asked for the rounds before AI-REML).
  if ((!options.pxai_set || options.allow_tweak) && estimates.nparm < 18 && !options.penalize &&
      !options.snipit && !bad_road()) {
    message("Few parameters --> switching to AI-REML ");
    force_aireml();
  }
  // 5. Sire model.
  if (options.siremodel && !options.pxai_set) {
    message("Sire model --> switching to AI-REML ");
    force_aireml();
  }
  // 6. Pseudo-fixed effects.
  if (options.pseudofix && options.emalgorithm) {
    message("PSEUDOFIX & (PX)EM alg not reliable--> switching to AI-REML");
    force_aireml();
  }
  // 6a. A random-effect matrix that is diagonal with one common variance
  // (DIAG1): the EM-type rounds update each of its variances on its own.
  if (maximise.search_type == 5 || maximise.search_type == 6 || options.emalgorithm || options.pxem) {
    for (int k = 1; k <= numbers.krand; ++k) {
      if (!(model.diagon1.allocated() && model.diagon1(k) && model.kkfit(k) > 1)) continue;
      message("DIAG1 (one common variance) & (PX)EM alg not available --> switching to AI-REML");
      force_aireml();
      break;
    }
  }
  // 7. Reduced-rank multivariate random regression (not the factor form at
  // full order of a direct and social joint matrix of several traits, whose
  // EM rounds take the factor's columns).
  if (!options.daredevil && options.principal && model.anal_type == 4 && !search_type_in_1_to_3() &&
      !em_rounds_on_factor_columns()) {
    message("Reduced rank MRR analysis --> switching to AI-REML ");
    force_aireml();
  }
  // 8. Residual covariances of repeated records selected by time.
  if (same_text(residualvars.repeat_resids, "TSELECT") && !search_type_in_1_to_3()) {
    message(" TSELECT  --> switching to AI-REML only");
    force_aireml();
  }
  // 9. Subjects with 400 records or more.
  if (numbers.mobx < numbers.mobs && !search_type_in_1_to_3()) {
    message(" Large no. of obs  --> switching to AI-REML only");
    force_aireml();
  }
  // 10. Weighted analysis.
  if (options.weighted && !options.daredevil && !search_type_in_1_to_3()) {
    message(" weighted analysis  --> switching to AI-REML only");
    force_aireml();
  }
  // 11. Explicit genetic groups.
  if (geneticgroups.gengroups && !options.daredevil && maximise.search_type > 3) {
    message(" analysis with explicit genetic groups --> forcing AI-REML");
    force_aireml();
  }
  // --bad doubles the limit of AI-REML iterates; one not given is the
  // driver's built-in limit for the number of parameters (get_estimates).
  if (maximise.bad_doublings > 0 && maximise.aireml_its == 0 &&
      (maximise.search_type == 1 || maximise.search_type == 6)) {
    const std::int32_t builtin = std::max(10, static_cast<std::int32_t>(1.4 * estimates.nparm));
    const std::int32_t n = std::min(maximise.bad_doublings, 20);
    maximise.aireml_its = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{builtin} << n, 1000000000));
    message("Run option \"--bad\": at most " + std::to_string(maximise.aireml_its) + " AI-REML iterates, " +
            times_of(n) + " the built-in limit of " + std::to_string(builtin) + " for " +
            std::to_string(estimates.nparm) + " parameters");
    write_errlines(1, 1, false);
  }
  // 12. Likelihood only; simulation uses every record.
  if (options.loglikeonly) maximise.search_type = 0;
  if (options.simulonly && options.nreconly) options.nreconly = false;
  // 13. Outlier statistics of random effects in PC models (a model on the
  // log scale of a diagonal matrix has them on the scale of the traits).
  if (options.aomran && options.principal && !options.principal_not_asked && !options.daredevil) {
    options.aomran = false;
    message("AOM-ran: not implemented for PC models -- switched off");
    write_errlines(1, 1, false);
  }
}

}  // namespace tarsil
