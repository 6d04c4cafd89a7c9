#pragma once
// Normalisation of criterion names given by the caller.
#include <string>

namespace discretizers {

/// Strips leading and trailing ASCII white space and lower-cases ASCII letters; every other
/// byte (non-ASCII, inner spaces, digits, punctuation) is kept as it is.
inline std::string normalizeCriterion(const std::string& criterion) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::size_t first = 0;
  std::size_t last = criterion.size();
  while (first < last && isSpace(criterion[first])) ++first;
  while (last > first && isSpace(criterion[last - 1])) --last;
  std::string result = criterion.substr(first, last - first);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

inline std::string classificationCriterionError(const std::string& normalized) {
  return "criterion must be 'gini', 'entropy', or 'log_loss' (got '" + normalized + "')";
}

inline std::string regressionCriterionError(const std::string& normalized) {
  return "criterion must be 'squared_error' or 'absolute_error' (got '" + normalized + "')";
}

}  // namespace discretizers
