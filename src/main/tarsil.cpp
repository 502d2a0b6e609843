#include "main/tarsil.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#define TARSIL_HAVE_MXCSR 1
#endif

#include "base/memory.h"
#include "base/screen_copy.h"
#include "base/folder_lock.h"
#include "base/format.h"
#include "base/stops.h"
#include "base/text.h"
#include "base/whole_files.h"
#include "covariances/checkraw.h"
#include "units/data_scale.h"
#include "covariances/covparams.h"
#include "covariances/covs2parvec.h"
#include "covariances/given_rank.h"
#include "covariances/stored_form.h"
#include "equations/recoding/data_recode.h"
#include "equations/ordering/eqnorders.h"
#include "equations/numbering/equation_nos.h"
#include "equations/recoding/new_eqnnos.h"
#include "estimation/get_estimates.h"
#include "estimation/em/pxem/pxem_setup.h"
#include "estimation/boundary/boundary_rank.h"
#include "estimation/boundary/factor_form_hand_over.h"
#include "estimation/step_rules/rows_at_zero.h"
#include "estimation/likelihood/setup4like.h"
#include "input/data/data_scan1st.h"
#include "input/data/datfile.h"
#include "input/mapping/model2mudmap.h"
#include "input/pedigree/pedigree_list.h"
#include "input/parfile/readparfile.h"
#include "input/pedigree/reducepeds.h"
#include "main/runoptions.h"
#include "services/threads.h"
#include "services/ending_signal.h"
#include "services/trzroutines.h"
#include "main/tweaks.h"
#include "modes/denseblup.h"
#include "modes/snp/snp_blup.h"
#include "modes/inverse_only.h"
#include "modes/itsumcovmat.h"
#include "modes/penpooling.h"
#include "modes/sample_aimatrix.h"
#include "modes/simulate_data.h"
#include "modes/singlestep/hinverse_only.h"
#include "modes/singlestep/single_step.h"
#include "modes/snp/snp_vimble.h"
#include "modes/split_analyses.h"
#include "output/approxai_covs.h"
#include "output/write_estimates.h"
#include "output/write_fixsolns.h"
#include "output/write_modelsum.h"
#include "output/write_randsolns.h"
#include "modes/bending/bending.h"
#include "relationships/gen_inverses.h"
#include "relationships/quad_approx.h"
#include "equations/dense/dense_equations.h"
#include "modes/solvit/solvit_mme.h"
#include "state/errorlines.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/penpac.h"
#include "state/residualvars.h"
#include "state/times.h"

namespace tarsil {

void flush_underflows_to_zero() {
#ifdef TARSIL_HAVE_MXCSR
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

void tarsil_startup() {
  flush_underflows_to_zero();
  release_datfile_text();
  // The BLAS starts with a thread per core: it is held to one thread in
  // every call, whichever build is loaded, so that its sums do not depend
  // on the number of threads.
  hold_blas_to_one_thread();
  // Under an address-space limit the buffers and stacks that the threads
  // take as they start working are kept out of reach of the arrays.
  reserve_thread_address_space();

  numbers.ibig = 2147483647;
  parameters.maxzhzits = numbers.ibig - 10;

  times.rate = system_clock_rate();
  times.wtim0 = -999.0;
  trztimes(0, nullptr, 0, "");
  times.wtim0 = times.wtim;
  times.tt0(1) = times.prev;
  times.tt0(2) = times.iprev;
  times.itstrt = times.iprev;
  times.tt00(1) = times.tt0(1);
  times.tt00(2) = times.tt0(2);

  // The log begins with the date and time of the start; its first lines
  // and the end of a line a killed run left cut wait for the first line
  // the run writes to the log or Iterates (a run that only prints a
  // listing writes nothing). Iterates and the temporary files of killed
  // runs are tidied once the run holds its folder (tidy_working_folder).
  std::ostringstream stamp;
  time_stamp(stamp);
  std::string text = stamp.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  hold_log_start(std::move(text));
}

namespace {

// The absolute path of a file of the working folder.
std::string working_file_path(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  return ec ? name : (folder / name).string();
}

// Refuses the working folder: the lines on the screen and in the log,
// written line by line, not through the message buffer, whose lines would
// cut a long folder or command.
[[noreturn]] void refuse_working_folder(const std::string& lines) {
  {
    const base::ScreenOnly screen_only;  // the log gets them below
    std::cout << lines;
    std::cout.flush();
  }
  log_unit() << lines;
  stoptarsil();
}

}  // namespace

base::FolderLock take_working_folder() {
  std::string command;
  for (const std::string& word : command_line) command += (command.empty() ? "" : " ") + word;
  base::FolderLockAttempt attempt = base::take_folder_lock(command);
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  if (attempt.holder)
    refuse_working_folder(" The working folder is in use by another run of TARSIL:\n ... folder \"" + folder + "\"\n ... " +
                          attempt.holder->description() +
                          "\n ... two runs in one folder overwrite each other's files: wait until that run has "
                          "ended,\n ... or run this analysis in a folder of its own\n ... (the lock of that run "
                          "is the file \"" +
                          base::folder_lock_name + "\": remove it only if that run no longer runs)\n");
  if (!attempt.not_a_file.empty())
    refuse_working_folder(" The lock of the working folder is " + attempt.not_a_file + ", not a file:\n ... \"" + folder +
                          "/" + base::folder_lock_name + "\"\n ... no run can take the lock of this folder while it is there: remove "
                          "or rename it,\n ... or run this analysis in a folder of its own\n");
  if (attempt.stale) {
    const std::string note = std::string(" Took over the lock \"") + base::folder_lock_name +
                             "\" of an earlier run that no longer runs\n ... (" + attempt.stale->description() + ")";
    if (!options.silent) {
      const base::ScreenOnly screen_only;  // the log gets it below, in every run
      std::cout << note << '\n';
    }
    log_unit() << note << '\n';
  }
  return std::move(attempt.lock);
}

void tidy_working_folder() {
  // Iterates is extended in place: a line that a killed run left cut is
  // ended first.
  base::end_cut_line("Iterates");
  // Temporary files of runs that were killed before they could remove
  // them; those of runs still going in this folder stay.
  for (const std::string& file : base::remove_leftover_temps())
    log_unit() << " Removed \"" << file << "\": temporary file of an earlier run (process "
               << base::temp_name_pid(file) << ") that no longer runs\n";
}

void tarsil_super() {
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "TARSIL now uses \"supernodal\" sparse matrix calculations");
  errl.put(2, "  -> This is usually faster but requires more memory! ");
  errl.put(3, "  -> It is also more prone to problems of rank deficiencies!");
  errl.put(4, "  -> Use run option \"--old\" to invoke previous strategy");
  errl.put(5, "     if you encounter \"rank problems\" with LAPACK routines");
  errl.put(6, "");
  write_errlines(1, 6, false);
}

namespace {

// Under --times, one timing line after each phase of the set-up: the
// processor and wall-clock seconds since the line before.
void phase_done(std::string_view phase) {
  if (options.print_times) trztimes(2, nullptr, static_cast<std::int32_t>(phase.size()), phase);
}

// The run modes that may come before any data are read; only the first
// that is selected runs.
void early_run_modes() {
  // The runs from a stored point read no data, save where a PEQ effect
  // needs the census of repeated records: a trait never recorded twice for
  // one individual has no parameters of it, so the parameters of the
  // point cannot be counted without it.
  if ((options.bestonly || options.aisample_only) && residualvars.peq_model) {
    hold_datfile_text();
    chkdata_sorted();
  }
  if (options.bestonly) {
    if (options.readaipars) approxai::refuse_information_under_sire_dam_weights("--readai");
    // A point of another model is not reported for this one.
    check_stored_bestpoint_analysis();
    // The units of the traits from the point (no records are read).
    (void)units_from_bestpoint();
    // Rows at zero stand at zero, as a continuation from the point holds them.
    take_given_point_at_its_rank();
    covs2parvec(true, false, chosen_maximiser());
    // Reported at the rank the estimation found.
    mark_stored_rows_at_zero();
    // The parameters of the stored best point are the best point of this
    // run: the sampling errors of its components take their derivatives
    // there.
    for (std::int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
    EstimationEnd end;
    end.held_note = {rank_note()};
    write_estimates(end);
    tarsildone();
  } else if (options.bivarsplits) {
    split_analyses();
  } else if (options.poolcovs) {
    if (options.itsumcov) {
      itsumcovmat();
    } else if (options.penpool) {
      penpooling();
      tarsildone();
    }
  } else if (options.aisample_only) {
    check_stored_bestpoint_analysis();
    sample_aimatrix();
  } else if (options.quapponly) {
    quad_approx();
  }
}

// A run without arguments reads "tarsil.par"; when there is none, the
// run says how to start one.
void usage_without_parameter_file() {
  const std::string name(base::trim_right(filenames.parfile));
  std::error_code ec;
  if (std::filesystem::exists(name, ec)) return;
  MessageBuffer& errl = errorlines.errl;
  errl.put(1, "No parameter file given, and there is no \"" + name + "\" in the working directory");
  errl.put(2, "... run as: tarsil [options] <parameter file>   (\"tarsil --help\" lists the options)");
  write_errlines(1, 2, true);
}

bool pxem_wanted() { return options.pxem || (options.emalgorithm && options.principal); }

// Threshold models and Gibbs sampling are not carried out: the run stops
// at the same step with dense and with sparse equations (an estimation in
// their place would be reported as a normal end).
void stop_modes_not_carried_out() {
  if (options.thrmodel) {
    std::cout << " Threshold models are not carried out by this version of TARSIL\n"
                 " ... leave out the THRESH or BINARY line of the SPECIAL block to analyse the records as they stand\n";
    throw ProgrammedStop("exit \"TARSIL\"");
  }
  if (options.gibbsonly) {
    std::cout << " Gibbs sampling is not carried out by this version of TARSIL\n"
                 " ... leave out the run option of Gibbs sampling (--gibbs, --gibbz) to estimate by REML\n";
    throw ProgrammedStop("exit \"TARSIL\"");
  }
}

void dense_branch() {
  setupdense();
  if (options.snipit) snp_vimble();
  stop_modes_not_carried_out();
  if (options.snpblup && !options.snipit) snp_blup();
  if (options.solvitonly || options.bluponly) denseblup();
  if (pxem_wanted()) pxem_setup();
  if (options.validateonly) validation();
  if (options.penalize && !penpac.pacpac) bending();
}

void sparse_branch() {
  if (pxem_wanted()) pxem_setup();
  setup4mmm();
  phase_done("matrix set-up");
  if (options.snipit) snp_vimble();
  stop_modes_not_carried_out();
  if (options.bluponly) get_ebvs();
  if (options.validateonly) validation();
  if (options.penalize && !penpac.pacpac) bending();
}

// An operational zero raised by --zero<n> makes the tests against it
// stricter everywhere (pivots, diagonals of inverses, eigenvalues): a run
// that stops then says so after its message, naming the option.
void say_raised_zero() {
  constexpr double builtin_zero = 1e-8;
  if (!(numbers.zero > builtin_zero)) return;
  std::string option = "--zero<n>";
  for (const runopts::GivenOption& g : runopts::given_options)
    if (g.entry == "--zero") option = "\"" + g.text + "\" (" + g.source + ")";
  const std::string line1 = base::list_line("... the run option " + option + " sets the operational zero to", numbers.zero,
                                            "(built-in 1e-8):") +
                            " ... tests against it may have caused this stop\n";
  const std::string line2 = " ... run without it, or give a larger n (a smaller zero), e.g. --zero8\n";
  {
    const base::ScreenOnly screen_only;  // the log gets them below
    std::cout << line1 << line2 << std::endl;
  }
  open_trzlog(-99);
  log_unit() << line1 << line2;
  close_trzlog();
}

// The files of the relationship inverses (the stored inverses, which the
// pattern of the equations reads first, and the pruned pedigree files,
// which the run does not read back), written in their order by a thread of
// their own (one thread, no team) while the equations are numbered and the
// records recoded. The run waits for them before the model summary, where
// a failed writing stops it, so that it stops before any later step reads
// them or any result file is put in place, as when they were written
// first; the pedigree summary is put in place after them. A run that stops
// on the way waits for them as it unwinds.
class FilesBeside {
 public:
  explicit FilesBeside(KeptFiles kept) : staged_(std::move(kept.staged)) {
    if (kept.files.empty()) return;
    writer_ = std::jthread([this, files = std::move(kept.files)] {
      try {
        // This thread opens no team (its setting ends with it).
        omp_set_num_threads(1);
        for (const KeptFile& f : files) f.write();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  FilesBeside(const FilesBeside&) = delete;
  FilesBeside& operator=(const FilesBeside&) = delete;
  // Waits for the files; raises the stop of their writing, else puts the
  // staged files in place.
  void finish() {
    if (writer_.joinable()) writer_.join();
    if (failure_) {
      staged_.clear();
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    put_staged_in_place();
  }
  ~FilesBeside() {
    if (writer_.joinable()) writer_.join();
    try {
      if (!failure_) put_staged_in_place();
    } catch (...) {
      // The run stops for another reason already.
    }
  }

 private:
  void put_staged_in_place() {
    std::vector<std::string> names;
    names.swap(staged_);
    for (const std::string& name : names) base::finish_staged(name);
  }
  std::vector<std::string> staged_;
  std::exception_ptr failure_;
  std::jthread writer_;  // the last member: joined before the others go
};

// Whether the files of the relationship inverses are written beside the
// numbering and the recoding: with more than one thread, in the runs that
// go on to them (the H-inverse, simulation and single-step runs end
// before), and not where lines on the screen (verbose) say when they are
// written.
bool inverse_files_beside() {
  return omp_get_max_threads() > 1 && !options.verbose && !options.details && !options.hinvonly &&
         !options.simulonly && !options.s1step;
}

void run_steps(int argc, char** argv);

// The estimation of the road the run options chose. One that reaches rows
// at zero in a layout the factor form carries hands its point over
// (estimation/boundary/factor_form_hand_over.h): the equations are set up
// again from it, numbered, recoded and ordered in the factor form at full
// order, as a continuation from such a point sets them up, and AI-REML goes
// on from it, counting its iterates on from those made, to the end. The
// factor form at full order leaves the equations' non-zeros as they were
// in most layouts: where the pattern formed again is the one the order in
// use was found for (first_order), that order and its symbolic factor are
// taken over.
EstimationEnd estimation_to_its_end(const OrderInHand& first_order) {
  try {
    const FactorFormHandOverTaken taken;
    return get_estimates(chosen_road());
  } catch (const FactorFormHandOver& handed) {
    say_in_iterates(" *** Rows at zero at log L = " + base::printed("%.6f", handed.logl) +
                    ": the equations are set up again with the random effects through the factors of their matrices");
    take_reached_point_at_its_rank(handed.covs);
    residual_zeros_held_exactly();
    equation_nos();
    data_recode();
    // (ListofCovs keeps the run's starting values.)
    covs2parvec(true, false, Maximiser::aireml, true, false, false, false);
    lsq_fixed();
    // (Dense equations take no order: their store is set up again at the
    // numbering of the factor form, as the first set-up made it.)
    if (!options.dense_mme) {
      eqnorders_again(first_order);
      new_eqnnos();
    }
    setup4like();
    // (The equations of AI-REML alone: no EM rounds follow.)
    if (options.dense_mme)
      setupdense();
    else
      setup4mmm();
    alloc_resids();
    return get_estimates(EstimationRoad{1, false, handed.iterates, handed.check});
  }
}

}  // namespace

void tarsil_program(int argc, char** argv) {
  try {
    run_steps(argc, argv);
  } catch (const ProgrammedStop& stop) {
    if (stop.status() == 1) say_raised_zero();
    throw;
  }
}

namespace {

void run_steps(int argc, char** argv) {
  command_line.assign(argv, argv + argc);
  tarsil_startup();

  runoptions();
  log_note(blas_line());
  // Fewer threads than asked for, chosen at the start for the
  // address-space limit: said once, on the screen and in the log.
  if (const std::optional<LoweredStart> lowered = threads_lowered_at_start()) {
    if (!options.silent) {
      const base::ScreenOnly screen_only;  // the log gets it below, in every run
      std::cout << lowered_start_note(*lowered) << '\n';
    }
    log_unit() << lowered_start_note(*lowered) << '\n';
  }
  // The working folder is this run's until the run ends, however it ends;
  // the runs that only print (--help, --limit) ended above.
  const base::FolderLock folder_lock = take_working_folder();
  tidy_working_folder();
  say_end_by_signal(working_file_path(filenames.errlogfile));
  {
    const std::string best(base::trim_right(filenames.bestfile));
    std::error_code ec;
    set_ending_note(bestpoint_note_unwritten(best, std::filesystem::exists(best, ec)));
  }
  if ((options.estimate || options.bluponly) && options.verbose && options.supernode) tarsil_super();
  if (options.invertonly) inverse_only();
  if (my_argnos() == 0) usage_without_parameter_file();

  read_parfile();
  tweak_options();
  // The H-inverse set-up reads the model and the pedigree, not the data.
  if (!options.minpar || options.hinvonly) {
    model2mudmap();
    check_marker_effect();
  }
  if (options.hinvonly) hinv_precheck();
  check_matrices_as_given();
  early_run_modes();
  if (options.s1step) s1step_precheck();
  if (options.solvitonly && !options.dense_mme) solvit_precheck();
  if (options.dense_mme && !options.hinvonly) dense_precheck();
  phase_done("parameter file");

  // The passes of the set-up read the data file from one copy in memory.
  hold_datfile_text();
  forget_fixsolns_counts();
  if (options.raw_incore && !options.hinvonly) read_rawdata();
  if (!options.hinvonly) {
    chkdata_sorted();
    phase_done("data order check");
  }
  if (options.pedigrees) {
    reducepeds();
    phase_done("pedigree reduction");
    pedigree_list();
    phase_done("pedigree list");
    secateurs();
    phase_done("pruning");
  } else if (options.ginfiles) {
    ginit_list();
  }
  if (options.hinvonly) {
    hinv_levels();
  } else {
    data_scan1st();
    // From here on the analysis runs in standard units (the records over
    // their traits' units): the starting values go there now, the records
    // as they are recoded.
    set_data_scale();
    enter_standard_units();
    // Starting values far below the records are brought to their size
    // before the parameter vector is formed from them.
    scale_starts_to_records();
    // A point taken as it stands with rows at zero: the equations at its rank.
    take_given_point_at_its_rank();
    phase_done("data scan");
  }
  KeptFiles kept_files;
  gen_inverses(inverse_files_beside() ? &kept_files : nullptr);
  FilesBeside files_beside(std::move(kept_files));
  phase_done("relationship inverses");
  if (options.hinvonly) write_hinverse();
  if (options.simulonly) simulate_data();
  if (options.s1step) single_step();

  equation_nos();
  phase_done("equation numbers");
  data_recode();
  release_datfile_text();
  files_beside.finish();
  phase_done("data recoding");
  write_modelsum();
  covs2parvec(true, false, chosen_maximiser());
  OrderInHand first_order;
  // The check of dependent fixed levels comes before the iterative solve
  // too: the levels it sets to zero are left out of the equations it
  // solves, as --blup leaves them out, and the solutions are the same.
  lsq_fixed();
  if (options.solvitonly && !options.dense_mme) solvit_mme();
  phase_done("least squares");
  if (!options.dense_mme) {
    // The counts of the levels for FixSolutions.out need nothing of the
    // order: with more than one thread they are gathered while the
    // equations are ordered.
    if (omp_get_max_threads() > 1) work_beside_ordering = gather_fixsolns_counts;
    // (An estimation that may go on in the factor form keeps what tells
    // its order, for the set-up again.)
    if (estimation_may_reach_factor_form() || converged_end_may_take_factor_form())
      first_order = eqnorders_kept();
    else
      eqnorders();
    new_eqnnos();
    phase_done("new equation numbers");
  }
  if (options.setup_only || options.details) std::cout << " Set-up complete" << std::endl;
  if (options.setup_only) tarsildone();
  open_trzlog(99);
  log_unit() << " \"TARSIL\": Pre-analysis steps completed\n";
  close_trzlog();

  if (!options.thrmodel) checkraw();
  tweak_more();
  setup4like();
  phase_done("likelihood set-up");
  if (options.dense_mme) {
    dense_branch();
  } else {
    sparse_branch();
  }
  alloc_resids();
  // A better point of this model and data in BestPoint is not replaced by
  // a worse one of this run.
  keep_stored_bestpoint();
  const EstimationEnd estimation = estimation_to_its_end(first_order);
  phase_done("estimation");
  // A sire model's prior variances of the sires (for the solution files),
  // timed as a phase of its own.
  keep_sire_model_diagonals();
  force_solerrors();
  // (The inverse stands in the store where the errors were forced.)
  spline_coefficients_for_results(options.force_solerrs && !options.dense_mme);
  write_fixsolns();
  write_randsolns();
  write_residuals(true);
  write_estimates(estimation);
  phase_done("results written");
  report_result_files();
  tarsildone();
}

}  // namespace

}  // namespace tarsil
