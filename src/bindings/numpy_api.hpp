#pragma once
// Access to the NumPy C API from every binding translation unit. The API table is imported once,
// at module initialisation (numpy_api.cpp); every other unit only refers to it.
#include <pybind11/pybind11.h>

#define PY_ARRAY_UNIQUE_SYMBOL discretizers_ARRAY_API
#ifndef DISCRETIZERS_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace discretizers::bindings {

/// Imports the NumPy C API with NumPy's own routine. On failure the Python error it set is
/// cleared and std::runtime_error with a fixed message is thrown, which the module
/// initialisation reports as ImportError.
void importNumpyApi();

}  // namespace discretizers::bindings
