/*
 * Declares four entry points that borrow a pybind11 module by non-const reference, so the caller
 * must create it first.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace discretizers::bindings {

void registerUnivariateClassificationClass(pybind11::module_& module);
void registerUnivariateRegressionClass(pybind11::module_& module);
void registerCategoricalClassificationClass(pybind11::module_& module);
void registerCategoricalRegressionClass(pybind11::module_& module);

}  // namespace discretizers::bindings
