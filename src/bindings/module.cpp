// Module initialisation: pybind11's module macro checks the interpreter version and turns any
// exception of the body into ImportError; the body imports the NumPy C API and registers the
// four classes in their fixed order.
#include <pybind11/pybind11.h>

#include "bindings/numpy_api.hpp"
#include "bindings/registration.hpp"

PYBIND11_MODULE(Discretizers, module) {
  discretizers::bindings::importNumpyApi();
  discretizers::bindings::registerUnivariateClassificationClass(module);
  discretizers::bindings::registerUnivariateRegressionClass(module);
  discretizers::bindings::registerCategoricalClassificationClass(module);
  discretizers::bindings::registerCategoricalRegressionClass(module);
}
