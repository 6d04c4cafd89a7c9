// The two univariate Python classes. Each holder keeps one discretizer whose splitter type is
// the criterion, as an alternative of a variant chosen once at construction.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <variant>

#include "bindings/class_members.hpp"
#include "bindings/initialise_once.hpp"
#include "bindings/registration.hpp"
#include "discretizers/criterion_names.hpp"
#include "discretizers/univariate_training.hpp"

namespace discretizers::bindings {
namespace {

// Exposes two discretizer classes to Python, one for classification and one for regression. A
// criterion string given at construction is normalized and matched to a splitter, which fixes the
// active variant alternative. Later calls reach that discretizer through `visit`, so the splitter
// is resolved at run time without a common base class here. The register functions at the end
// attach the constructor, training and output members to each class.
class UnivariateClassificationDiscretizerPy {
 public:
  /// Training and binning read one column of X.
  using XMatrix = UnivariateX;

  explicit UnivariateClassificationDiscretizerPy(const std::string& criterion) {
    const std::string normalized = normalizeCriterion(criterion);
    // Default construction has already activated alternative 0, the Gini one, so nothing needs to
    // be emplaced.
    if (normalized == "gini") return;
    if (normalized == "entropy" || normalized == "log_loss") {
      discretizer.emplace<1>();
      return;
    }
    // pybind11 turns std::invalid_argument into a Python ValueError, and no object is created.
    throw std::invalid_argument(classificationCriterionError(normalized));
  }

  template <typename Fn>
  decltype(auto) visit(Fn&& fn) {
    // `fn` must accept both alternatives and return the same type for each, as std::visit
    // requires.
    return std::visit(std::forward<Fn>(fn), discretizer);
  }

 private:
  // The order matters: the constructor selects by index, and the first type is the default.
  std::variant<UnivariateClassificationDiscretizer<GiniSplitter>,
               UnivariateClassificationDiscretizer<EntropySplitter>>
      discretizer;
};

class UnivariateRegressionDiscretizerPy {
 public:
  using XMatrix = UnivariateX;

  explicit UnivariateRegressionDiscretizerPy(const std::string& criterion) {
    const std::string normalized = normalizeCriterion(criterion);
    if (normalized == "squared_error" || normalized == "mse") {
      discretizer.emplace<0>();
      return;
    }
    // Both spellings select index 1, so "mae" and "absolute_error" build the same discretizer
    // type.
    if (normalized == "absolute_error" || normalized == "mae") {
      discretizer.emplace<1>();
      return;
    }
    throw std::invalid_argument(regressionCriterionError(normalized));
  }

  template <typename Fn>
  decltype(auto) visit(Fn&& fn) {
    return std::visit(std::forward<Fn>(fn), discretizer);
  }

 private:
  std::variant<UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
               UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>
      discretizer;
};

}  // namespace

void registerUnivariateClassificationClass(py::module_& module) {
  py::class_<UnivariateClassificationDiscretizerPy> cls(module,
                                                        "UnivariateClassificationDiscretizer");
  cls.def(py::init<const std::string&>(), py::arg("criterion") = "gini");
  InitialiseOnce<UnivariateClassificationDiscretizerPy>::install(cls);
  defineClassificationTrain(cls);
  defineOutputMembers<std::uint64_t>(cls);
}

void registerUnivariateRegressionClass(py::module_& module) {
  py::class_<UnivariateRegressionDiscretizerPy> cls(module, "UnivariateRegressionDiscretizer");
  // Omitting the argument is the same as passing "squared_error", which selects alternative 0.
  cls.def(py::init<const std::string&>(), py::arg("criterion") = "squared_error");
  InitialiseOnce<UnivariateRegressionDiscretizerPy>::install(cls);
  defineRegressionTrain(cls);
  defineOutputMembers<float>(cls);
}

}  // namespace discretizers::bindings
