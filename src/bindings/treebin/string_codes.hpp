#pragma once
// Registers `factorize_strings` on treebin's extension module.
#include <pybind11/pybind11.h>

namespace treebin {

void registerStringCodes(pybind11::module_& module);

}  // namespace treebin
