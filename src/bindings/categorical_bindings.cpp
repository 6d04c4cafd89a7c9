// The two categorical Python classes. Each holder keeps one discretizer whose criterion field
// is fixed from the constructor's string.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings/class_members.hpp"
#include "bindings/initialise_once.hpp"
#include "bindings/registration.hpp"
#include "categorical/categorical_training.hpp"

namespace discretizers::bindings {
namespace {

/// Holds one categorical discretizer, built from the criterion string, which selects (and
/// validates) its criterion once and for all.
template <typename Discretizer>
class CategoricalHolder {
 public:
  /// Training and binning may read any row of the feature matrix.
  using XMatrix = WholeX;

  explicit CategoricalHolder(const std::string& criterion) : discretizer(criterion) {}

  template <typename Fn>
  decltype(auto) visit(Fn&& fn) {
    return std::forward<Fn>(fn)(discretizer);
  }

 private:
  Discretizer discretizer;
};

using CategoricalClassificationDiscretizerPy =
    CategoricalHolder<CategoricalClassificationDiscretizer>;
using CategoricalRegressionDiscretizerPy = CategoricalHolder<CategoricalRegressionDiscretizer>;

}  // namespace

void registerCategoricalClassificationClass(py::module_& module) {
  py::class_<CategoricalClassificationDiscretizerPy> cls(module,
                                                         "CategoricalClassificationDiscretizer");
  cls.def(py::init<const std::string&>(), py::arg("criterion") = "gini");
  InitialiseOnce<CategoricalClassificationDiscretizerPy>::install(cls);
  defineClassificationTrain(cls);
  defineOutputMembers<std::uint64_t>(cls);
}

void registerCategoricalRegressionClass(py::module_& module) {
  py::class_<CategoricalRegressionDiscretizerPy> cls(module, "CategoricalRegressionDiscretizer");
  cls.def(py::init<const std::string&>(), py::arg("criterion") = "squared_error");
  InitialiseOnce<CategoricalRegressionDiscretizerPy>::install(cls);
  defineRegressionTrain(cls);
  defineOutputMembers<float>(cls);
}

}  // namespace discretizers::bindings
