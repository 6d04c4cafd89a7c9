#pragma once
// The criterion code of the categorical discretizers and their splitters.
#include <cstdint>

namespace discretizers {

/// Which impurity a categorical splitter scores with. The numeric values are fixed (3 is
/// unused): Entropy and Gini serve classification, SquaredError and AbsoluteError regression.
enum class CriterionKind : std::int32_t {
  Entropy = 0,
  Gini = 1,
  SquaredError = 2,
  AbsoluteError = 4,
};

}  // namespace discretizers
