// The vectorised kernels against the C library over the ranges the encoder
// feeds them, including row lengths that leave a partial vector.
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "embedding/encoder_math.hpp"

namespace {

using namespace embedding::encoder_math;

TEST(EncoderMath, GeluMatchesErfDefinition) {
  std::vector<float> x;
  // The uneven step avoids testing only round values; the range reaches far into both tails, where
  // the result is nearly 0 or nearly x.
  for (float v = -12.0f; v <= 12.0f; v += 0.00731f) x.push_back(v);
  x.push_back(0.0f);
  x.push_back(1e-30f);
  std::vector<float> y = x;
  gelu(y.data(), y.size());  // size is not a multiple of the vector width
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    // The tolerance is absolute up to 1 and relative above it, since a float near 12 cannot hold
    // 2e-6.
    ASSERT_NEAR(y[i], want, 2e-6 * std::max(1.0, std::abs(want))) << "x = " << x[i];
  }
}

TEST(EncoderMath, SoftmaxAndExpRowsMatchExpDefinition) {
  for (std::size_t cols : {1u, 3u, 8u, 13u, 32u, 257u}) {
    SCOPED_TRACE(cols);
    const std::size_t rows = 3;
    std::vector<float> x(rows * cols);
    // Values spread over -40 to 40, so within a row some exponentials almost vanish beside the
    // largest.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(i * 1.7) * 40.0);
    std::vector<float> y = x, e = x, sums(rows);
    softmax_rows(y.data(), rows, cols);
    exp_rows(e.data(), rows, cols, cols, sums.data());
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = x.data() + r * cols;
      // Subtracting the row's maximum makes the largest exponent 0, so nothing overflows.
      const double m = *std::max_element(row, row + cols);
      double sum = 0;
      for (std::size_t c = 0; c < cols; ++c) sum += std::exp(row[c] - m);
      double total = 0;
      for (std::size_t c = 0; c < cols; ++c) {
        const double want = std::exp(row[c] - m) / sum;
        ASSERT_NEAR(y[r * cols + c], want, 1e-6 + 1e-5 * want);
        // want * sum is exp(x - max): exp_rows leaves its rows undivided and returns each row's
        // sum, while softmax_rows divides by it.
        ASSERT_NEAR(e[r * cols + c], want * sum, 1e-6 + 1e-5 * want * sum);
        total += y[r * cols + c];
      }
      EXPECT_NEAR(total, 1.0, 1e-5);
      EXPECT_NEAR(sums[r], sum, 1e-5 * sum);
    }
  }
}

TEST(EncoderMath, LayerNormOfSumHasUnitVarianceBeforeScaling) {
  const std::size_t rows = 2, cols = 5;
  std::vector<float> x = {1, 2, 3, 4, 5, -1, 0, 0, 0, 1};
  const std::vector<float> res = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const std::vector<float> gamma = {1, 1, 1, 1, 2}, beta = {0, 0, 0, 0, 1};
  // The sum is normalised in place, then multiplied by gamma and shifted by beta. Epsilon is 0
  // here, so the results are exact: the last value of row 0 is (6 - 4) / sqrt(2) * 2 + 1, about
  // 3.83.
  add_layer_norm(x.data(), res.data(), rows, cols, gamma.data(), beta.data(), 0.0f);
  const float s = 1.0f / std::sqrt(2.0f);  // row 0: values 2..6, variance 2
  const std::vector<float> want_row0 = {-2 * s, -s, 0, s, 2 * 2 * s + 1};
  for (std::size_t i = 0; i < cols; ++i) EXPECT_NEAR(x[i], want_row0[i], 1e-6);
  // row 1: -1 0 0 0 1, variance 0.4
  const float t = 1.0f / std::sqrt(0.4f);
  EXPECT_NEAR(x[5], -t, 1e-5);
  EXPECT_NEAR(x[9], 2 * t + 1, 1e-5);
}

}  // namespace
