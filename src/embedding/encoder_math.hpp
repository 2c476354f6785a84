#pragma once
// Element-wise kernels of the encoder, vectorised: the exact (erf) GELU, row
// softmax and layer normalisation. Internal to the embedding module; declared here so
// tests can hold them against the C library's functions.
#include <cstddef>

namespace embedding::encoder_math {

// x <- 0.5 x (1 + erf(x / sqrt 2)), in place, over `rows` rows of `cols`
// values, row stride `stride`.
void gelu_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride);

// Each of `rows` rows of length `cols` (row stride `stride`, default cols)
// becomes its softmax, in place.
void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride = 0);

// Each row becomes exp(x - the row's maximum), in place; sums[r] is row r's
// sum. Softmax without the division, for callers that can divide fewer values.
void exp_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride, float* sums);

// Row r (of `cols` values, row stride `stride`, default cols) times factors[r].
void scale_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride, const float* factors);

// Each row of x + residual is normalised to mean 0 and variance 1, then scaled
// by gamma and shifted by beta; the result is written to x.
void add_layer_norm(float* x, const float* residual, std::size_t rows, std::size_t cols, const float* gamma,
                    const float* beta, float eps);

// For tests: not for other modules.
// gelu_rows over one row of n values.
void gelu(float* x, std::size_t n);

}  // namespace embedding::encoder_math
