#pragma once
// Registers `optimal_partition` on treebin's extension module.
#include <pybind11/pybind11.h>

namespace treebin {

void registerOptimalPartition(pybind11::module_& module);

}  // namespace treebin
