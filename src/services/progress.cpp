/*
 * Times long phases against a replaceable clock and prints a line to standard output when an
 * interval has passed. A counted phase registers in one shared pointer, so a single phase reports
 * at a time; any thread may add to its atomic counts, but only the thread whose number and nesting
 * level it recorded prints. A step that cannot count its work runs beside a thread that waits on a
 * condition variable. Interval, clock and pointer are plain globals without a lock.
 */
#include "services/progress.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

#include "state/options.h"

namespace tarsil {

namespace progress_lines {

double interval = 10.0;
PhaseProgress* reporting = nullptr;
ProgressClock clock = nullptr;

std::chrono::steady_clock::time_point now() { return clock != nullptr ? clock() : std::chrono::steady_clock::now(); }

std::chrono::steady_clock::duration interval_duration() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration<double>(d).count());
}

void write(const std::string& name, const std::string& state, std::chrono::steady_clock::duration elapsed) {
  std::cout << " Progress of the " << name << ": " << state << ", " << whole_seconds(elapsed) << " s so far"
            << std::endl;
}

}  // namespace progress_lines

double progress_interval() { return progress_lines::interval; }
void set_progress_interval(double seconds) { progress_lines::interval = std::max(seconds, 0.0); }
void set_progress_clock(ProgressClock clock) { progress_lines::clock = clock; }
ProgressClock progress_clock() { return progress_lines::clock; }

PhaseProgress::PhaseProgress(std::string_view name, double total)
    : name_(name), total_(total), start_(progress_lines::now()) {
  // Decided once: a phase begun while another reports stays silent to its end, even if the other
  // ends first.
  live_ = !options.silent && !omp_in_parallel() && progress_lines::reporting == nullptr;
  if (!live_) return;
  progress_lines::reporting = this;
  report_from_this_thread();
  next_ = start_ + progress_lines::interval_duration();
}

PhaseProgress::~PhaseProgress() {
  // Only the registered phase clears the pointer, so the end of a silent inner one leaves the
  // outer reporting.
  if (live_) progress_lines::reporting = nullptr;
}

PhaseProgress* PhaseProgress::active() { return progress_lines::reporting; }

void PhaseProgress::report_from_this_thread() {
  // Thread numbers start at 0 again in each nested team, so the number alone would let several
  // threads pass for the reporter.
  reporter_ = omp_get_thread_num();
  level_ = omp_get_level();
}

void PhaseProgress::add(double units) {
  done_.fetch_add(units, std::memory_order_relaxed);
  partial_.store(0.0, std::memory_order_relaxed);
}

void PhaseProgress::add_partial(double units) { partial_.fetch_add(units, std::memory_order_relaxed); }

void PhaseProgress::check(const std::function<std::string()>& state) {
  if (!live_ || omp_get_thread_num() != reporter_ || omp_get_level() != level_) return;
  const auto now = progress_lines::now();
  if (now < next_) return;
  // Counted from now, not from the missed time, so a late check is not followed by a burst of
  // lines.
  next_ = now + progress_lines::interval_duration();
  progress_lines::write(name_, state(), now - start_);
}

void PhaseProgress::check() {
  if (!live_ || omp_get_thread_num() != reporter_ || omp_get_level() != level_) return;
  const auto now = progress_lines::now();
  if (now < next_) return;
  next_ = now + progress_lines::interval_duration();
  // With total_ 200, 70 units done and 5 partial, the share is floor(37.5) = 37; a total of 0 or
  // less shows 0.
  const double done = done_.load(std::memory_order_relaxed) + partial_.load(std::memory_order_relaxed);
  // A running phase is never shown as complete.
  const double share = total_ > 0 ? std::clamp(std::floor(100.0 * done / total_), 0.0, 99.0) : 0.0;
  char state[32];
  std::snprintf(state, sizeof state, "%.0f %% done", share);
  progress_lines::write(name_, state, now - start_);
}

void with_time_lines(std::string_view name, const std::function<void()>& job) {
  if (options.silent || omp_in_parallel()) {
    job();
    return;
  }
  const std::string label(name);
  // The thread below wakes by the steady clock; whether a line is due, and
  // the seconds it shows, follow the clock of the phases (the steady clock
  // itself, unless a test has set its own).
  const auto woke = std::chrono::steady_clock::now();
  const auto start = progress_lines::now();
  // At a zero interval the interval has passed when the step starts.
  if (progress_lines::interval <= 0.0) progress_lines::write(label, "running", std::chrono::steady_clock::duration{});
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failed;
  // Two sections: the job, and the clock that waits for it. With one
  // thread they run in turn, the job first, and the clock finds it done.
#pragma omp parallel sections num_threads(2)
  {
#pragma omp section
    {
      try {
        job();
      } catch (...) {
        // An exception may not leave an OpenMP section, so it is kept here and raised again after
        // the region.
        failed = std::current_exception();
      }
      {
        // Set under the mutex, so that the waiter cannot miss the change between its test of done
        // and its sleep.
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_all();
    }
#pragma omp section
    {
      std::unique_lock<std::mutex> lock(m);
      const auto interval = progress_lines::interval_duration();
      // At least 1 ms, so that a zero interval does not keep the waiter spinning.
      const auto step = std::max<std::chrono::steady_clock::duration>(interval, std::chrono::milliseconds(1));
      auto wake = woke + step;
      auto due = start + interval;
      // False means that wake passed with the job still running; the lock is released while
      // waiting.
      while (!cv.wait_until(lock, wake, [&] { return done; })) {
        const auto now = progress_lines::now();
        if (now >= due) {
          progress_lines::write(label, "running", now - start);
          due += interval;
        }
        wake += step;
      }
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tarsil
