#pragma once
// The classes a classification training works with: those that occur in its labels.
//
// Class weights are vectors with one entry per class, and every node of a tree holds some. Sized
// by `numClasses`, their memory and time would follow the largest label rather than the number
// of classes present: labels {0, 10^6} would make vectors of a million doubles, and a label of
// 2^64 - 2 could not be held at all. Training therefore numbers the classes that occur 0 ... k - 1
// in ascending label order, trains on those numbers and maps the predictions back.
//
// Classes absent from the training labels weigh 0 in every node: they add nothing to a Gini or
// entropy impurity, and a prediction (the first class of largest weight) can only be an absent
// class where every present class before it weighs less than 0 (negative sample weights), and
// then only the smallest absent one. That one is kept among the classes, so every bin, weight,
// impurity and prediction is what it would be with all `numClasses` classes.
#include <algorithm>
#include <armadillo>
#include <cstdint>
#include <vector>

namespace discretizers {

/// The classes of each output that training works with, and the labels renumbered to them.
struct PresentClasses {
  /// Per output, the label of each class number, ascending: the labels that occur, and the
  /// smallest label below numClasses that does not (when there is one).
  std::vector<std::vector<unsigned long>> labels;
  /// Per output, the number of classes (the length of its entry of `labels`).
  std::vector<unsigned long> counts;
  /// The labels as class numbers, one row per output; empty when every output's class numbers
  /// are its labels (see `identity`).
  arma::Mat<unsigned long> renumbered;
  /// Whether class number c is label c for every output, so the labels serve as they are.
  bool identity = true;

  /// The class numbers of training: `renumbered`, or the labels themselves.
  const arma::Mat<unsigned long>& classNumbers(const arma::Mat<unsigned long>& y) const {
    return identity ? y : renumbered;
  }

  /// Replaces the class numbers of a prediction (one per output) by their labels.
  void toLabels(std::vector<unsigned long>& prediction) const {
    for (std::size_t j = 0; j < prediction.size() && j < labels.size(); ++j) {
      prediction[j] = labels[j].at(prediction[j]);
    }
  }
};

namespace present_classes_detail {

/// The distinct labels of output j of `y`, ascending, into `present`. With `numClasses` not far
/// above the number of samples, one pass marks each label in a bit set of numClasses bits (an
/// eighth of a byte per class, O(n + numClasses)); otherwise, or should a label not be below
/// numClasses, the labels are copied and sorted (O(n log n)).
inline void distinctLabels(const arma::Mat<unsigned long>& y, arma::uword j,
                           unsigned long numClasses, std::vector<unsigned long>& present) {
  const std::uint64_t n = y.n_cols;
  present.clear();
  if (numClasses <= 8 * n + 64) {
    std::vector<std::uint64_t> seen(numClasses / 64 + 1, 0);
    bool inRange = true;
    for (arma::uword s = 0; s < n; ++s) {
      const unsigned long label = y(j, s);
      if (label >= numClasses) {
        inRange = false;
        break;
      }
      seen[label >> 6] |= std::uint64_t{1} << (label & 63);
    }
    if (inRange) {
      for (std::uint64_t word = 0; word < seen.size(); ++word) {
        for (std::uint64_t bits = seen[word]; bits != 0; bits &= bits - 1) {
          present.push_back(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
        }
      }
      return;
    }
  }
  present.reserve(n);
  for (arma::uword s = 0; s < n; ++s) present.push_back(y(j, s));
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
}

}  // namespace present_classes_detail

/// The present classes of `y` (one row per output, every label below its output's entry of
/// `numClasses`, as training has checked). Costs O(n) per output when numClasses is at most
/// about 8n (else O(n log n)), and memory linear in n.
inline PresentClasses presentClasses(const arma::Mat<unsigned long>& y,
                                     const std::vector<unsigned long>& numClasses) {
  PresentClasses classes;
  classes.labels.resize(y.n_rows);
  classes.counts.resize(y.n_rows);
  for (arma::uword j = 0; j < y.n_rows; ++j) {
    std::vector<unsigned long>& present = classes.labels[j];
    present_classes_detail::distinctLabels(y, j, numClasses.at(j), present);
    // The smallest absent label: the first gap in the ascending labels.
    unsigned long absent = 0;
    while (absent < present.size() && present[absent] == absent) ++absent;
    if (absent < numClasses.at(j)) present.insert(present.begin() + absent, absent);
    present.shrink_to_fit();
    classes.counts[j] = present.size();
    if (!present.empty() && present.back() != present.size() - 1) classes.identity = false;
  }
  if (classes.identity) return classes;
  classes.renumbered.set_size(y.n_rows, y.n_cols);
  for (arma::uword s = 0; s < y.n_cols; ++s) {
    for (arma::uword j = 0; j < y.n_rows; ++j) {
      const std::vector<unsigned long>& present = classes.labels[j];
      classes.renumbered(j, s) = static_cast<unsigned long>(
          std::lower_bound(present.begin(), present.end(), y(j, s)) - present.begin());
    }
  }
  return classes;
}

}  // namespace discretizers
