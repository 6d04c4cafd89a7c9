// The classes training works with: found by a bit set when numClasses is near the number of
// samples, by sorting otherwise; both must give the same classes and class numbers.
#include "discretizers/present_classes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace discretizers {
namespace {

// Two outputs over 6 samples: labels {3, 5, 7} and {0, 1}. Each keeps its smallest absent
// label as a class as well: 0 for the first, 2 for the second (class numbers = labels).
arma::Mat<unsigned long> sampleLabels() {
  arma::Mat<unsigned long> y(2, 6);
  const unsigned long first[6] = {7, 3, 5, 3, 7, 7};
  const unsigned long second[6] = {1, 0, 0, 1, 1, 0};
  for (arma::uword s = 0; s < 6; ++s) {
    y(0, s) = first[s];
    y(1, s) = second[s];
  }
  return y;
}

class PresentClassesByBound : public testing::TestWithParam<unsigned long> {};

TEST_P(PresentClassesByBound, SameClassesAndNumbersWhateverTheBound) {
  const unsigned long bound = GetParam();
  const arma::Mat<unsigned long> y = sampleLabels();
  const PresentClasses classes = presentClasses(y, {bound, bound});
  EXPECT_EQ(classes.labels[0], (std::vector<unsigned long>{0, 3, 5, 7}));
  EXPECT_EQ(classes.labels[1], (std::vector<unsigned long>{0, 1, 2}));
  EXPECT_EQ(classes.counts, (std::vector<unsigned long>{4, 3}));
  ASSERT_FALSE(classes.identity);
  const arma::Mat<unsigned long>& numbers = classes.classNumbers(y);
  const unsigned long expected[6] = {3, 1, 2, 1, 3, 3};
  for (arma::uword s = 0; s < 6; ++s) {
    EXPECT_EQ(numbers(0, s), expected[s]);
    EXPECT_EQ(numbers(1, s), y(1, s));
  }
}

// 8 (the bit set), 8 * 6 + 64 (its last bound), one more (sorting) and a huge bound.
INSTANTIATE_TEST_SUITE_P(Bounds, PresentClassesByBound,
                         testing::Values(8ul, 112ul, 113ul, (1ul << 40)));

TEST(PresentClasses, LabelsAboveSixtyFourAndAllPresentAreTheirOwnNumbers) {
  arma::Mat<unsigned long> y(1, 200);
  for (arma::uword s = 0; s < 200; ++s) y(0, s) = (s * 7) % 200;
  const PresentClasses classes = presentClasses(y, {200});
  EXPECT_TRUE(classes.identity);
  EXPECT_EQ(classes.counts[0], 200u);
  EXPECT_EQ(classes.labels[0].back(), 199u);
}

}  // namespace
}  // namespace discretizers
