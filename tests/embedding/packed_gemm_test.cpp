// The weight product against a plain triple loop, on every kernel this CPU
// can run, over shapes that exercise row tails, depth blocks and the BLAS
// path (an output width that is not a whole number of panels).
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "embedding/encoder_math.hpp"
#include "embedding/packed_gemm.hpp"

namespace {

using embedding::GemmKernel;

// Loads the weights with the choice held down to `kernel`, then lifts it.
embedding::PackedWeights load_with(GemmKernel kernel, std::vector<float> w, int n, int k) {
  embedding::limit_gemm_kernel(kernel);
  embedding::PackedWeights weights(std::move(w), n, k);
  embedding::limit_gemm_kernel(GemmKernel::kAvx512);
  return weights;
}

TEST(PackedWeights, MatchesPlainProduct) {
  struct Shape {
    int m, n, k;
  };
  // The last splits its rows between threads, each packing its own rows.
  const Shape shapes[] = {{1, 32, 8},  {7, 64, 33}, {8, 32, 256},  {17, 96, 300}, {33, 128, 600},
                          {5, 40, 20}, {9, 3, 7},   {13, 64, 513}, {100, 512, 70}};
  for (GemmKernel kernel : embedding::available_gemm_kernels()) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(::testing::Message() << embedding::gemm_kernel_name(kernel) << " " << s.m << "x" << s.n << "x"
                                        << s.k);
      std::vector<float> a(s.m * (s.k + 3)), w(s.n * s.k), bias(s.n);
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * i);
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.11f * i);
      for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.5f * i;
      const int lda = s.k + 3, ldc = s.n + 5;  // strides wider than the rows
      const embedding::PackedWeights weights = load_with(kernel, w, s.n, s.k);
      EXPECT_EQ(weights.kernel(), s.n % 32 == 0 ? kernel : GemmKernel::kBlas);
      for (int threads : {1, 3}) {
        std::vector<float> c(s.m * ldc, -7.0f);
        weights.multiply(a.data(), lda, s.m, bias.data(), c.data(), ldc, threads);
        for (int i = 0; i < s.m; ++i) {
          for (int j = 0; j < s.n; ++j) {
            double want = bias[j];
            for (int p = 0; p < s.k; ++p) want += double(a[i * lda + p]) * w[j * s.k + p];
            ASSERT_NEAR(c[i * ldc + j], want, 1e-4 * std::max(1.0, std::abs(want))) << i << "," << j;
          }
          for (int j = s.n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], -7.0f);  // nothing written past the row
        }
      }
    }
  }
}

// The GELU folded into a product gives what the product followed by the
// GELU gives, on every kernel and split.
TEST(PackedWeights, GeluEpilogueEqualsGeluAfterwards) {
  const int m = 50, n = 256, k = 400;  // two depth blocks, and enough for 4 threads to share
  std::vector<float> a(m * k), w(n * k), bias(n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.21f * i);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.13f * i);
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.01f * i - 0.4f;
  for (GemmKernel kernel : embedding::available_gemm_kernels()) {
    SCOPED_TRACE(embedding::gemm_kernel_name(kernel));
    const embedding::PackedWeights weights = load_with(kernel, w, n, k);
    std::vector<float> plain(m * n);
    weights.multiply(a.data(), k, m, bias.data(), plain.data(), n, 1);
    embedding::encoder_math::gelu(plain.data(), plain.size());
    for (int threads : {1, 4}) {
      std::vector<float> fused(m * n);
      weights.multiply(a.data(), k, m, bias.data(), fused.data(), n, threads, embedding::Epilogue::kGelu);
      EXPECT_EQ(fused, plain) << threads << " threads";
    }
  }
}

// A product handing its GELU on to the next in that product's row layout
// gives the bits of the two products and the GELU run apart, for row counts
// that leave every kind of short row block, and writes nothing past the
// m * n values it is given; where the layout cannot be used, hands_on says so.
TEST(PackedWeights, GeluHandedOnGivesTheBitsOfTheStepsApart) {
  const auto kernels = embedding::available_gemm_kernels();
  if (std::find(kernels.begin(), kernels.end(), GemmKernel::kAvx2) == kernels.end()) GTEST_SKIP() << "no AVX2";
  const auto filled = [](std::size_t size, float step) {
    std::vector<float> v(size);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(step * i);
    return v;
  };
  struct Case {
    int k, n;  // first product [n, k]; the next is [k, n]
  };
  // The second case's next product reads its rows in two depth blocks.
  for (const Case& cs : {Case{64, 128}, Case{32, 768}}) {
    const auto first = load_with(GemmKernel::kAvx2, filled(cs.n * cs.k, 0.13f), cs.n, cs.k);
    const auto next = load_with(GemmKernel::kAvx2, filled(cs.k * cs.n, 0.07f), cs.k, cs.n);
    const std::vector<float> bias1 = filled(cs.n, 0.5f), bias2 = filled(cs.k, 0.3f);
    for (int m : {1, 2, 3, 4, 5, 7, 13, 50}) {
      SCOPED_TRACE(::testing::Message() << cs.k << "x" << cs.n << ", " << m << " rows");
      ASSERT_TRUE(first.hands_on(next, m, 1));
      const std::vector<float> a = filled(m * cs.k, 0.21f);
      std::vector<float> hidden(m * cs.n), apart(m * cs.k), handed_c(m * cs.k);
      first.multiply(a.data(), cs.k, m, bias1.data(), hidden.data(), cs.n, 1, embedding::Epilogue::kGelu);
      next.multiply(hidden.data(), cs.n, m, bias2.data(), apart.data(), cs.k, 1);
      constexpr float kGuard = -12345.0f;
      std::vector<float> handed(m * cs.n + 16, kGuard);
      first.multiply_gelu_handing_on(a.data(), cs.k, m, bias1.data(), handed.data());
      for (int i = 0; i < 16; ++i) ASSERT_EQ(handed[m * cs.n + i], kGuard) << "written past the end";
      next.multiply_handed(handed.data(), m, bias2.data(), handed_c.data(), cs.k);
      EXPECT_EQ(handed_c, apart);
    }
  }
  const auto wide = load_with(GemmKernel::kAvx2, filled(128 * 400, 0.1f), 128, 400);
  const auto narrow = load_with(GemmKernel::kAvx2, filled(400 * 128, 0.1f), 400, 128);
  const auto first = load_with(GemmKernel::kAvx2, filled(128 * 64, 0.1f), 128, 64);
  const auto next = load_with(GemmKernel::kAvx2, filled(64 * 128, 0.1f), 64, 128);
  EXPECT_FALSE(wide.hands_on(narrow, 8, 1)) << "two depth blocks";
  EXPECT_FALSE(first.hands_on(wide, 8, 1)) << "the next product's depth is not this width";
  EXPECT_FALSE(first.hands_on(next, 4000, 4)) << "shared by threads";
  EXPECT_TRUE(first.hands_on(next, 4000, 1));
}

// Written by heads, every value lands where the row-by-row product has it,
// moved to its head's block, whether one thread writes all rows or several
// share them; nothing lands between the blocks.
TEST(PackedWeights, ByHeadsHoldsTheRowByRowValuesHeadByHead) {
  const auto kernels = embedding::available_gemm_kernels();
  if (std::find(kernels.begin(), kernels.end(), GemmKernel::kAvx2) == kernels.end()) GTEST_SKIP() << "no AVX2";
  const int n = 192, k = 40, head = 32;
  std::vector<float> w(n * k), bias(n);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.17f * i);
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.25f * i;
  const auto weights = load_with(GemmKernel::kAvx2, w, n, k);
  for (int m : {1, 7, 200}) {
    std::vector<float> a(m * k);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.29f * i);
    std::vector<float> rows(m * n);
    weights.multiply(a.data(), k, m, bias.data(), rows.data(), n, 1);
    const std::size_t stride = static_cast<std::size_t>(m) * head + 8;  // a gap after each head's block
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << m << " rows, " << threads << " threads");
      std::vector<float> heads(stride * (n / head), -3.0f);
      weights.multiply_by_heads(a.data(), k, m, bias.data(), heads.data(), head, stride, threads);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
          ASSERT_EQ(heads[(j / head) * stride + i * head + j % head], rows[i * n + j]) << i << "," << j;
        }
      }
      for (int g = 0; g < n / head; ++g) {
        for (int i = 0; i < 8; ++i) ASSERT_EQ(heads[g * stride + m * head + i], -3.0f) << "gap after head " << g;
      }
    }
  }
  EXPECT_TRUE(weights.writes_by_heads(64));
  EXPECT_FALSE(weights.writes_by_heads(40)) << "not whole half panels";
  EXPECT_FALSE(weights.writes_by_heads(128)) << "does not divide the width";
  EXPECT_FALSE(load_with(GemmKernel::kBlas, w, n, k).writes_by_heads(32));
}

// Products with a B packed at run time (the attention's keys and values):
// widths that are not whole panels are padded with zero columns.
TEST(PackedPanels, PaddedWidthsAndTransposedPacking) {
  for (GemmKernel kernel : embedding::available_gemm_kernels()) {
    if (kernel == GemmKernel::kBlas) continue;
    for (int n : {1, 20, 32, 45}) {
      SCOPED_TRACE(::testing::Message() << embedding::gemm_kernel_name(kernel) << " width " << n);
      const int m = 11, k = 13, n_pad = (n + 31) / 32 * 32;
      std::vector<float> a(m * k), b(n * k), bt(k * n);
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.3f * i);
      for (int j = 0; j < n; ++j) {
        for (int p = 0; p < k; ++p) bt[p * n + j] = b[j * k + p] = std::cos(0.7f * (j * k + p));
      }
      std::vector<float> packed(n_pad * k), packed_t(n_pad * k), c(m * n_pad), ct(m * n_pad);
      embedding::pack_panels(kernel, b.data(), k, n, k, 0.5f, packed.data());
      embedding::pack_panels_transposed(kernel, bt.data(), n, n, k, packed_t.data());
      embedding::multiply_panels(kernel, a.data(), k, m, k, packed.data(), 0, n_pad / 32, nullptr, c.data(), n_pad);
      embedding::multiply_panels(kernel, a.data(), k, m, k, packed_t.data(), 0, n_pad / 32, nullptr, ct.data(),
                                 n_pad);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n_pad; ++j) {
          double want = 0;
          for (int p = 0; p < k && j < n; ++p) want += double(a[i * k + p]) * b[j * k + p];
          ASSERT_NEAR(ct[i * n_pad + j], want, 1e-4) << i << "," << j;
          ASSERT_NEAR(c[i * n_pad + j], 0.5 * want, 1e-4) << i << "," << j;
        }
      }
    }
  }
}

}  // namespace
