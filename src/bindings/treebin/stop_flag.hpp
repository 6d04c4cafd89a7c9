#pragma once
// How a fit stops early, and the only way: one flag per fit that the thread waiting for the
// fit's work sets (on Ctrl-C, or when one column fails) and that every native task of the fit
// polls, the columns' trees and the optimiser's searches alike. Python threads doing the
// columns' NumPy work read the same flag between their steps.
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>

namespace treebin {

struct StopFlag {
  std::atomic<bool> raised{false};

  void set() { raised.store(true); }
  bool isSet() const { return raised.load(std::memory_order_relaxed); }
};

/// Thrown once a fit's flag was seen set; raised in Python as `FitStopped`.
struct FitStopped : std::exception {
  const char* what() const noexcept override { return "the fit was stopped"; }
};

/// Registers `StopFlag` and the `FitStopped` exception on treebin's extension module.
void registerStopFlag(pybind11::module_& module);

}  // namespace treebin
