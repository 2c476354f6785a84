#pragma once
// Holds ingestion:: names; sits in embedding/, below db, because search embeds its queries with it.
// Matrix products of the encoder, C = A * B^T (+ bias), with B ([n, k], as
// weights come) packed into panels of 32 output columns. On CPUs with AVX-512
// a kernel of our own runs on the panels: the distribution's OpenBLAS picks
// AVX2 kernels on newer CPUs and reaches about half of what they can do.
// Elsewhere products go through cblas_sgemm on the original matrix.
#include <cstddef>
#include <vector>

namespace ingestion {

inline constexpr int kPanelWidth = 32;

// True when the AVX-512 kernel runs: the CPU has it and it is allowed.
bool packed_gemm_uses_avx512();
// Tests switch the kernel off to run the BLAS path on any CPU; it applies to
// weights loaded afterwards.
void allow_avx512_kernel(bool allowed);

// Packs b ([n, k], row stride ldb), multiplied by `scale`, into
// ceil(n / 32) panels of [k][32]; columns past n are zero.
void pack_panels(const float* b, int ldb, int n, int k, float scale, float* packed);

// The same for B given transposed: bt is [k, n] with row stride ldbt.
void pack_panels_transposed(const float* bt, int ldbt, int n, int k, float* packed);

// c[m, 32 * panels] = a[m, k] * B^T (+ bias) for panels [panel_begin,
// panel_end) of a packed B. Without a bias C starts from zero. AVX-512 only.
void multiply_panels(const float* a, int lda, int m, int k, const float* packed, int panel_begin, int panel_end,
                     const float* bias, float* c, int ldc);

// A weight matrix, packed once at load time when the AVX-512 kernel runs.
class PackedWeights {
 public:
  PackedWeights() = default;
  // `weight` is row-major [n, k].
  PackedWeights(std::vector<float> weight, int n, int k);

  // c[m, n] = a[m, k] * W^T + bias on up to `threads` threads; a has row
  // stride lda, c row stride ldc.
  void multiply(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads) const;

  int rows() const { return n_; }
  int cols() const { return k_; }

 private:
  int n_ = 0;
  int k_ = 0;
  std::vector<float> weight_;  // [n, k], for the BLAS path
  std::vector<float> packed_;  // [n / 32][k][32], for the AVX-512 kernel
};

}  // namespace ingestion
