// `optimal_partition`: the best partition of ordered pre-bins, searched with the interpreter
// lock released. Every argument is checked here or in the core, and a bad one raises
// ValueError; the search itself reads only its own copies, so several Python threads may call
// it at once.
#include "bindings/treebin/optimal_binding.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/treebin/stop_flag.hpp"
#include "optimal/optimal_partition.hpp"

namespace treebin {
namespace {

namespace py = pybind11;

/// A 2-D array of numbers as float64 rows; ValueError for anything else.
std::vector<double> readTable(const py::object& object, const char* name, std::size_t& nRows,
                              std::size_t& nColumns) {
  // `ensure` yields an empty handle instead of throwing when the object cannot become an array, so
  // `!array` must be tested before the dtype is read.
  py::array array = py::array::ensure(object);
  // The kinds are refused before the conversion to double below, because a forced cast could parse
  // numeric strings or drop the imaginary part of complex values. Booleans, integers and floats
  // pass; a boolean becomes 0 or 1.
  if (!array || array.dtype().kind() == 'O' || array.dtype().kind() == 'U' ||
      array.dtype().kind() == 'S' || array.dtype().kind() == 'c' || array.dtype().kind() == 'M' ||
      array.dtype().kind() == 'm' || array.dtype().kind() == 'V') {
    throw std::invalid_argument(std::string(name) + " must be an array of real numbers");
  }
  if (array.ndim() != 2) throw std::invalid_argument(std::string(name) + " must be 2-D");
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  // `c_style` makes the buffer contiguous and row by row, copying the input if it is strided, in
  // Fortran order or of another type. The flat read below depends on it: in a 3 x 2 table, element
  // 2 is row 1, column 0.
  Doubles values = Doubles::ensure(array);
  if (!values) throw std::invalid_argument(std::string(name) + " must be an array of numbers");
  nRows = static_cast<std::size_t>(values.shape(0));
  nColumns = static_cast<std::size_t>(values.shape(1));
  // The values are copied out of Python's memory, so the search can read them without the
  // interpreter lock, even if the caller changes the array meanwhile. Row r, column c sits at r *
  // nColumns + c.
  return std::vector<double>(values.data(), values.data() + values.size());
}

/// A Python real number (bool excluded) as a double; ValueError otherwise.
double realNumber(const py::object& object, const char* name) {
  // Python's bool is a subclass of int, so it has to be ruled out before the int test would accept
  // it. `__float__` lets NumPy scalars in. NaN and infinity pass here; any limit on the value is
  // for the caller to check.
  if (py::isinstance<py::bool_>(object) ||
      !(py::isinstance<py::float_>(object) || py::isinstance<py::int_>(object) ||
        py::hasattr(object, "__float__"))) {
    throw std::invalid_argument(std::string(name) + " must be a real number");
  }
  // An int too large for a double, such as 10**400, passes the type test above but fails the cast,
  // and is reported as ValueError too.
  try {
    return object.cast<double>();
  } catch (const py::cast_error&) {
    throw std::invalid_argument(std::string(name) + " must be a real number");
  }
}

/// A Python integer (bool excluded, NumPy integers accepted); ValueError otherwise.
std::int64_t integer(const py::object& object, const char* name) {
  // `__index__` separates integers from numbers that merely look whole: 3 and a NumPy int64 have
  // it, while the float 3.0 does not and is refused.
  if (py::isinstance<py::bool_>(object) || !py::hasattr(object, "__index__")) {
    throw std::invalid_argument(std::string(name) + " must be an integer");
  }
  try {
    // `PyNumber_Index` returns a new reference, so it is stolen; borrowing it would leak one
    // object per call. A value such as 2**63 does not fit and ends in the handler below.
    return py::reinterpret_steal<py::int_>(PyNumber_Index(object.ptr())).cast<std::int64_t>();
  } catch (const std::exception&) {
    // No Python error may stay pending beside the C++ exception, which pybind11 turns into a
    // ValueError of its own.
    PyErr_Clear();
    throw std::invalid_argument(std::string(name) + " must be an integer in the int64 range");
  }
}

/// The search's answer as Python reads it.
struct Partition {
  // Holds a reference to a Python object, so a `Partition` is created, copied and destroyed only
  // with the interpreter lock held.
  py::array_t<std::int64_t> starts;
  double objective = 0.0;
  bool feasible = false;
};

/// Thrown by the search's checkpoint once its fit's stop flag is set.
struct SearchCancelled {};

/// Time between two looks at the signals from inside a search.
constexpr std::chrono::milliseconds kSignalInterval{50};

/// The search, with the interpreter lock released, on the calling thread. Its checkpoint,
/// once per row of the dynamic program, ends it when `stop` is set (another thread of the fit
/// was interrupted or failed: `FitStopped`) and, every 50 ms, takes the lock to run the signal
/// handlers: a Ctrl-C on the main thread raises KeyboardInterrupt from here and sets `stop`
/// for the fit's other tasks. (Off the main thread no handler runs, and the look costs only
/// the lock.)
optimal::PartitionResult stoppableSearch(const optimal::PartitionProblem& problem, StopFlag* stop) {
  // The clock starts now, so a search that ends within 50 ms never takes the lock from its
  // checkpoint. The lambda holds this variable by reference and must not outlive the call.
  auto lastLook = std::chrono::steady_clock::now();
  const optimal::Checkpoint checkpoint = [stop, &lastLook]() {
    // Tested first because it is a plain atomic load that needs no lock, so a stop is noticed at
    // the next checkpoint and not at the next signal look.
    if (stop != nullptr && stop->isSet()) throw SearchCancelled{};
    const auto now = std::chrono::steady_clock::now();
    // With the last look at 0 ms, a checkpoint at 30 ms returns here and one at 52 ms goes on; the
    // next look then comes at 102 ms or later.
    if (now - lastLook < kSignalInterval) return;
    lastLook = now;
    // Running signal handlers needs the lock. It is given up again when this scope ends, by return
    // or by exception, and the search goes on without it.
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
      // Set before the throw, so that the fit's other tasks can begin to stop while this exception
      // is still unwinding.
      if (stop != nullptr) stop->set();
      throw py::error_already_set();  // fetched while the lock is held
    }
  };
  // Carries the cancellation out of the unlocked block, so that `FitStopped` is thrown once the
  // lock is held again.
  bool cancelled = false;
  optimal::PartitionResult result;
  {
    // The destructor takes the lock back however the block is left. A KeyboardInterrupt from the
    // checkpoint, or an error from the core, is not caught below and so reaches the caller with
    // the lock held.
    py::gil_scoped_release release;
    try {
      result = optimal::optimalPartition(problem, checkpoint);
    } catch (const SearchCancelled&) {
      cancelled = true;
    }
  }
  if (cancelled) throw FitStopped();
  return result;
}

// A `str` argument as a UTF-8 copy; any other type, None included, raises ValueError.
std::string text(const py::object& object, const char* name) {
  if (!py::isinstance<py::str>(object)) {
    throw std::invalid_argument(std::string(name) + " must be a string");
  }
  return object.cast<std::string>();
}

// None means no required order. Names are matched exactly, so 'Ascending' is refused.
optimal::Trend trendNamed(const py::object& object) {
  if (object.is_none()) return optimal::Trend::None;
  const std::optional<std::string> name = text(object, "monotonic_trend");
  if (*name == "ascending") return optimal::Trend::Ascending;
  if (*name == "descending") return optimal::Trend::Descending;
  if (*name == "peak") return optimal::Trend::Peak;
  if (*name == "valley") return optimal::Trend::Valley;
  if (*name == "auto") return optimal::Trend::Auto;
  throw std::invalid_argument(
      "monotonic_trend must be None, 'ascending', 'descending', "
      "'peak', 'valley' or 'auto', not '" +
      *name + "'");
}

// Fills a `PartitionProblem` from the Python arguments, runs it through `stoppableSearch` and
// copies the answer into a `Partition`. Arguments arrive as plain objects so that a wrong type
// reaches the readers above and raises ValueError, not the TypeError pybind11 gives when no
// signature matches. With several bad arguments, the first one checked here is reported.
Partition optimalPartition(const py::object& targetName, const py::object& preBins,
                           const py::object& criterionName, const py::object& maxNBinsObject,
                           const py::object& minBinWeight, const py::object& maxBinWeight,
                           const py::object& monotonicTrend, const py::object& minEventRateDiff,
                           const py::object& maxPvalueObject, const py::object& minBinEvents,
                           const py::object& outsideBins, const py::object& stopObject) {
  const std::string target = text(targetName, "target");
  const std::string criterion = text(criterionName, "criterion");
  const std::int64_t maxNBins = integer(maxNBinsObject, "max_n_bins");
  std::optional<double> maxPvalue;
  // Left empty for None, which skips the range check further down.
  if (!maxPvalueObject.is_none()) maxPvalue = realNumber(maxPvalueObject, "max_pvalue");
  optimal::PartitionProblem problem;
  if (target == "binary") {
    problem.kind = optimal::TargetKind::Binary;
  } else if (target == "continuous") {
    problem.kind = optimal::TargetKind::Real;
  } else if (target == "multiclass") {
    problem.kind = optimal::TargetKind::Multiclass;
  } else {
    throw std::invalid_argument("target must be 'binary', 'continuous' or 'multiclass'");
  }
  // Checked for every target, so an unknown criterion raises even when the target is not
  // multiclass.
  if (criterion == "gini") {
    problem.impurity = optimal::Impurity::Gini;
  } else if (criterion == "entropy") {
    problem.impurity = optimal::Impurity::Entropy;
  } else {
    throw std::invalid_argument("criterion must be 'gini' or 'entropy'");
  }
  problem.columns = readTable(preBins, "pre_bins", problem.nPreBins, problem.nColumns);
  if (!outsideBins.is_none()) {
    std::size_t rows = 0, columns = 0;
    problem.outsideBins = readTable(outsideBins, "outside_bins", rows, columns);
    // A table without rows is accepted whatever its width, since it adds no values.
    if (rows > 0 && columns != 2) {
      throw std::invalid_argument("outside_bins must have 2 columns (non-events, events)");
    }
  }
  // Has to come before the cast to `std::size_t` below, where -1 would turn into a huge limit.
  if (maxNBins < 0) throw std::invalid_argument("max_n_bins must be >= 0 (0: no limit)");
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. 0 is
  // out, 1 is in.
  if (maxPvalue && !(*maxPvalue > 0.0 && *maxPvalue <= 1.0)) {
    throw std::invalid_argument("max_pvalue must be in (0, 1]");
  }
  optimal::Constraints& c = problem.constraints;
  c.maxBins = static_cast<std::size_t>(maxNBins);
  c.minBinWeight = realNumber(minBinWeight, "min_bin_weight");
  c.maxBinWeight = realNumber(maxBinWeight, "max_bin_weight");
  c.trend = trendNamed(monotonicTrend);
  c.minRateDiff = realNumber(minEventRateDiff, "min_event_rate_diff");
  // None and 1.0 reach the search as the same value: no p-value exceeds 1, so that level rules
  // nothing out.
  c.maxPvalue = maxPvalue ? *maxPvalue : 1.0;
  c.minBinEvents = realNumber(minBinEvents, "min_bin_events");

  // Stays null without a flag; the search can then still be ended by a signal.
  StopFlag* stop = nullptr;
  if (!stopObject.is_none()) {
    if (!py::isinstance<StopFlag>(stopObject)) {
      throw std::invalid_argument("stop must be None or a StopFlag");
    }
    // A borrowed pointer: the caller's reference to `stopObject` keeps the flag alive while the
    // search runs unlocked.
    stop = stopObject.cast<StopFlag*>();
  }
  const optimal::PartitionResult result = stoppableSearch(problem, stop);
  // From here on the lock is held again, which creating the array requires. Its memory starts
  // uninitialised, and the loop writes each element.
  py::array_t<std::int64_t> starts(static_cast<py::ssize_t>(result.starts.size()));
  for (std::size_t b = 0; b < result.starts.size(); ++b) {
    starts.mutable_data()[b] = static_cast<std::int64_t>(result.starts[b]);
  }
  return Partition{starts, result.objective, result.feasible};
}

// Validates the sizes and asks the core for its memory bound without running a search. The two
// flags are real `bool` parameters, so pybind11 itself rejects a wrong type there, with TypeError.
std::size_t searchBytes(const py::object& nPreBins, const py::object& maxNBins, bool linked,
                        bool twoPhases) {
  const std::int64_t k = integer(nPreBins, "n_pre_bins");
  const std::int64_t bins = integer(maxNBins, "max_n_bins");
  // The lower bound also makes the cast to an unsigned size below valid.
  if (k < 1 || k > 40000) throw std::invalid_argument("n_pre_bins must be in [1, 40000]");
  if (bins < 0) throw std::invalid_argument("max_n_bins must be >= 0 (0: no limit)");
  return optimal::searchBytes(static_cast<std::size_t>(k), static_cast<std::size_t>(bins), linked,
                              twoPhases);
}

}  // namespace

// `Partition` is registered before the function that returns it, so pybind11 can name it in the
// signature. It gets no constructor, and its fields are read-only from Python. `registerStopFlag`
// must also have run before a `stop` is passed, or the type test in `optimalPartition` refuses it.
void registerOptimalPartition(py::module_& module) {
  py::class_<Partition>(module, "Partition", R"doc(The answer of `optimal_partition`.

When no partition meets the constraints, ``feasible`` is False and ``starts`` is [0]: one bin,
which may break the weight limits and ``min_bin_events``.
)doc")
      .def_readonly("starts", &Partition::starts, "int64 array: the first pre-bin of each bin.")
      .def_readonly("objective", &Partition::objective, "The objective of the partition.")
      .def_readonly("feasible", &Partition::feasible, "Whether it meets every constraint.");
  module.def("search_bytes", &searchBytes, py::arg("n_pre_bins"), py::kw_only(),
             py::arg("max_n_bins") = 0, py::arg("linked") = false, py::arg("two_phases") = false,
             R"doc(Most bytes one `optimal_partition` search takes for its table.

Parameters
----------
n_pre_bins : int
max_n_bins : int
    Most bins; 0 for no limit.
linked : bool
    A trend, a minimum rate difference or a p-value limit links adjacent bins.
two_phases : bool
    A peak or valley trend.

Returns
-------
int
    The bound with every bin a state, as without a minimum bin weight (with one, the search
    takes less).
)doc");
  // The numeric defaults switch their limits off: weights from 0 to infinity, a rate difference of
  // 0 and no cap on the bins.
  module.def("optimal_partition", &optimalPartition, py::arg("target"), py::arg("pre_bins"),
             py::kw_only(), py::arg("criterion") = "gini", py::arg("max_n_bins") = 0,
             py::arg("min_bin_weight") = 0.0,
             py::arg("max_bin_weight") = std::numeric_limits<double>::infinity(),
             py::arg("monotonic_trend") = py::none(), py::arg("min_event_rate_diff") = 0.0,
             py::arg("max_pvalue") = py::none(), py::arg("min_bin_events") = 0.0,
             py::arg("outside_bins") = py::none(), py::arg("stop") = py::none(),
             R"doc(Best partition of ordered pre-bins into contiguous bins, exactly.

Parameters
----------
target : {"binary", "continuous", "multiclass"}
    What the columns of ``pre_bins`` hold, and the objective maximised: information value
    (binary), weighted between-bin sum of squares (continuous), weighted impurity decrease of
    ``criterion`` (multiclass).
pre_bins : array of shape (n_pre_bins, n_columns)
    In the pre-bins' order. binary: (non-event weight, event weight); continuous: (weight,
    sum of w * (y - c), sum of w * (y - c) ** 2) for any offset c (a typical target value
    avoids cancellation); multiclass: the weight of each class.
criterion : {"gini", "entropy"}
    Impurity of a multiclass target.
max_n_bins : int
    Most bins; 0 for no limit.
min_bin_weight, max_bin_weight : float
    Limits on each bin's weight. Every bin also needs a positive weight.
monotonic_trend : {None, "ascending", "descending", "peak", "valley", "auto"}
    Order of the event rates (binary) or means (continuous) of the bins; equal neighbours
    are allowed. "auto" keeps the better of "ascending" and "descending".
min_event_rate_diff : float
    Adjacent bins' rates or means differ by at least this.
max_pvalue : float or None
    Adjacent bins differ at this level: chi-square test of the 2 x 2 table (binary), Welch's
    t test (continuous), chi-square test of the 2 x C table (multiclass); weights are read
    as counts.
min_bin_events : float
    Binary: each bin holds at least this weight of events and of non-events.
outside_bins : array of shape (n, 2) or None
    Binary: (non-events, events) of the bins left out of the search (special and missing
    bins); they enter the totals of the information value and its sum.
stop : StopFlag or None
    The fit's stop flag: the search ends with `FitStopped` soon after it is set. A Ctrl-C
    during the search raises KeyboardInterrupt and sets it.

Returns
-------
Partition
    ``starts`` (int64 array, the first pre-bin of each bin), ``objective`` and ``feasible``.
    When no partition meets the constraints, ``feasible`` is False and ``starts`` is [0]: one
    bin, which may break the weight limits and ``min_bin_events``.
)doc");
}

}  // namespace treebin
