/*
 * Defines and fills the NumPy API table, which the header declares extern without this macro.
 */
#define DISCRETIZERS_NUMPY_IMPORT_UNIT
#include "bindings/numpy_api.hpp"

#include <stdexcept>

namespace discretizers::bindings {

void importNumpyApi() {
  // Unlike the import_array macro, this call leaves failure handling here.
  if (_import_array() < 0) {
    PyErr_Clear();
    throw std::runtime_error(
        "Discretizers: numpy.core.multiarray failed to import; ensure numpy is installed and "
        "importable before importing this module");
  }
}

}  // namespace discretizers::bindings
