// `StopFlag` and `FitStopped` as Python sees them.
#include "bindings/treebin/stop_flag.hpp"

namespace treebin {

namespace py = pybind11;

void registerStopFlag(py::module_& module) {
  py::class_<StopFlag>(module, "StopFlag", R"doc(The stop signal of one fit.

Set once the fit is to stop (Ctrl-C, or an error in one of its columns); the native work of
the fit (`fit_columns`, `optimal_partition`) polls it and ends with `FitStopped`.
)doc")
      .def(py::init<>())
      .def("set", &StopFlag::set, "Asks every task of the fit to stop.")
      .def("is_set", &StopFlag::isSet, "Whether the fit is to stop.");
  // A BaseException, like KeyboardInterrupt: no `except Exception` in column work swallows it.
  py::register_exception<FitStopped>(module, "FitStopped", PyExc_BaseException);
}

}  // namespace treebin
