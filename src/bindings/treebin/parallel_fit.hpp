#pragma once
// Runs one task per column on worker threads while the calling thread, which holds the
// interpreter lock, waits: every ~50 ms it takes the lock back to let Python handle signals
// (Ctrl-C sets the fit's stop flag, which ends the remaining work) and to report progress.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bindings/treebin/column_training.hpp"
#include "bindings/treebin/stop_flag.hpp"
#include "discretizers/release_memory.hpp"

namespace treebin {

namespace py = pybind11;

/// Calls `task(i, cancelled)` for i in 0 .. nTasks - 1 on up to `nThreads` threads. The first
/// exception of a task (lowest i) is rethrown once every thread has stopped; the remaining
/// tasks are skipped. `cancelled` is the fit's stop flag (`stop`, or one of this call's own
/// when null), which tasks poll: a signal handler that raises (KeyboardInterrupt) sets it,
/// and its exception is raised once the threads have stopped; a flag set by another thread
/// of the fit ends the call with `FitStopped`. `progress`, when not None, is called with the
/// number of finished tasks whenever that number has grown.
inline void runParallel(std::size_t nTasks, std::size_t nThreads,
                        const std::function<void(std::size_t, const std::atomic<bool>&)>& task,
                        const py::object& progress, StopFlag* stop = nullptr) {
  StopFlag own;
  std::atomic<bool>& cancelled = (stop != nullptr ? *stop : own).raised;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::vector<std::exception_ptr> errors(nTasks);
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t runningThreads = 0;

  auto worker = [&]() {
    // The columns' scratch goes back to the system once, when all have finished (below), not
    // after each column; a cancelled fit skips that release and stops at once.
    const discretizers::DeferFreedMemoryRelease deferred;
    while (!cancelled.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= nTasks) break;
      try {
        task(i, cancelled);
      } catch (const Cancelled&) {
        // stopped because of another task's error or a signal, which is reported instead
      } catch (...) {
        errors[i] = std::current_exception();
        cancelled.store(true);
      }
      finished.fetch_add(1);
      wake.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --runningThreads;
    wake.notify_all();
  };

  const std::size_t threads = std::max<std::size_t>(1, std::min(nThreads, nTasks));
  std::vector<std::thread> pool;
  auto joinAll = [&]() {
    py::gil_scoped_release release;
    for (std::thread& thread : pool) thread.join();
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    runningThreads = threads;
  }
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);

  std::size_t reported = 0;
  while (true) {
    bool done = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex);
      done =
          wake.wait_for(lock, std::chrono::milliseconds(50), [&]() { return runningThreads == 0; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      cancelled.store(true);
      py::error_already_set interrupt;  // fetched before the lock is released again
      joinAll();
      throw interrupt;
    }
    const std::size_t now = finished.load();
    if (!progress.is_none() && now > reported) {
      reported = now;
      try {
        progress(now);
      } catch (...) {
        cancelled.store(true);
        joinAll();
        throw;
      }
    }
  }
  joinAll();
  {
    py::gil_scoped_release release;
    discretizers::releaseFreedMemory();
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  // Set from outside (another column of the fit failed or was interrupted): some tasks never
  // ran, so there is nothing to return.
  if (cancelled.load()) throw FitStopped();
  if (!progress.is_none() && finished.load() > reported) progress(finished.load());
}

}  // namespace treebin
