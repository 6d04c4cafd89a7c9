#pragma once
// Training of one table column with the core discretizers and export of its fitted bins as
// plain vectors. Numeric columns are trained as one feature row; categorical columns as integer
// codes, with the rows whose category is missing set apart so that they never shape the tree.
// Only the rows marked as training grow the tree; every row is then binned and counted, and
// the rows outside the regular bins are split into the column's special values and its
// missing values proper. The inputs are expected to be valid (module.cpp checks them).
#include <armadillo>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace treebin {

/// One column of the table, borrowed from the caller for the duration of the training.
struct ColumnInput {
  bool categorical = false;
  /// Numeric column: the value of row s is values[s * step] (a column of a row-major table is
  /// read where it is).
  const float* values = nullptr;
  std::uint64_t step = 1;
  /// Categorical column: one code per row, 0 .. nCategories - 1, or negative when missing.
  const std::int64_t* codes = nullptr;
  std::uint64_t nCategories = 0;
  /// The special value of each row: -1 for none, else its index among the column's
  /// `nSpecial` special values (null: no special values). Special rows reach the tree as
  /// missing values (NaN or code -1), so they shape no split.
  const std::int64_t* special = nullptr;
  std::uint64_t nSpecial = 0;
  /// Pre-bins counted without a tree: 0 grows the tree. Otherwise a categorical column's
  /// pre-bins are its categories, and a numeric column's are its distinct finite training
  /// values when there are at most this many (else the tree is grown).
  std::uint64_t countedPreBins = 0;
};

/// The target shared by every column: class codes (classification) or real values, read in
/// place from the caller's arrays.
struct TargetInput {
  bool classification = true;
  std::uint64_t rows = 0;
  /// Outputs x rows, classification.
  arma::Mat<unsigned long> labels;
  /// Classes per output, classification.
  std::vector<unsigned long> nClasses;
  /// Outputs x rows, regression.
  arma::Mat<float> values;
  /// One weight per row; empty when every weight is 1 (the core's unit-weight path).
  arma::Row<float> weights;
  /// The rows that grow the trees (null: every row). The others (rows of zero weight) are
  /// binned by the fitted bins and counted.
  const std::uint8_t* training = nullptr;

  std::uint64_t nRows() const { return rows; }
  std::uint64_t nOutputs() const { return classification ? labels.n_rows : values.n_rows; }
  double weightOf(std::uint64_t row) const {
    return weights.n_elem == 0 ? 1.0 : static_cast<double>(weights[row]);
  }
};

/// Growth limits and criterion, as the core's `Train` takes them.
struct TrainingParams {
  std::string criterion;
  unsigned long minLeafSize = 1;
  double minGainSplit = 1e-7;
  unsigned long maxDepth = 0;
  unsigned long maxLeafNodes = 0;
};

/// The fitted bins of one column. B = number of bins, the last one being the missing bin (NaN,
/// infinite, missing or unseen values).
struct ColumnFit {
  /// False when the column had no finite value (numeric) or no present category
  /// (categorical): then B = 1 and every row is in the missing bin.
  bool trained = false;
  /// True when the bins were counted without a tree (`ColumnInput::countedPreBins`): one per
  /// distinct finite training value, cut halfway between neighbours, or one per category.
  bool counted = false;
  /// Numeric: the B - 2 finite upper edges of the leaf bins, ascending (empty when untrained).
  std::vector<double> edges;
  /// Categorical: the bin of each category code.
  std::vector<std::uint64_t> categoryBins;
  /// Per bin: number of rows (every row) and their total weight.
  std::vector<std::uint64_t> counts;
  std::vector<double> weights;
  /// B x outputs, row-major: the predicted class code or value; NaN for the missing bin.
  std::vector<double> predictions;
  /// Classification: per output, B x classes row-major total weight of each class.
  std::vector<std::vector<double>> classWeights;
  /// Real targets: B x outputs row-major, the weighted sum of each output (weight times value,
  /// both as the tree reads them, added in row order).
  std::vector<double> valueSums;
  /// The rows of the missing bin split in S + 1 entries: one per special value, then the
  /// missing values proper; the same figures as the bins (counts, weights, class weights,
  /// value sums), in the same layouts with S + 1 rows.
  std::vector<std::uint64_t> outsideCounts;
  std::vector<double> outsideWeights;
  std::vector<std::vector<double>> outsideClassWeights;
  std::vector<double> outsideValueSums;
};

/// Where a training writes the bin of every row, when the caller asks for it: one unsigned
/// integer of `width` bytes (1, 2 or 4) per row, in the numbering of `ColumnFit` (regular bins,
/// then the missing bin). The caller sizes the width for the most bins the column can get.
struct RowBinsOutput {
  void* data = nullptr;
  int width = 0;

  bool wanted() const { return data != nullptr; }
};

/// Thrown by the checkpoint of a training that was cancelled.
struct Cancelled {};

/// Throws std::invalid_argument unless `criterion` names a criterion of the target's kind.
void requireKnownCriterion(const std::string& criterion, bool classification);

/// Trains one column on its training rows and exports its bins, every row counted, and the bin
/// of every row into `rowBins` (which must be given). Throws what the core throws, and
/// `Cancelled` when `cancelled` is set while the tree grows.
ColumnFit trainColumn(const ColumnInput& column, const TargetInput& target,
                      const TrainingParams& params, const std::atomic<bool>& cancelled,
                      const RowBinsOutput& rowBins = {});

}  // namespace treebin
