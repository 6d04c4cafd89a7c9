#pragma once
// The checkpoint of every training started from Python.
#include <pybind11/pybind11.h>

namespace discretizers::bindings {

namespace py = pybind11;

/// Runs the handlers of signals that arrived since the last check (the interpreter lock stays
/// held throughout training, so they would otherwise wait for its end). An exception raised by
/// a handler, KeyboardInterrupt for Ctrl-C, aborts the training, which then changes nothing, and
/// reaches the caller of `Train`. Costs one test of a flag when no signal is pending.
inline void raisePendingSignals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace discretizers::bindings
