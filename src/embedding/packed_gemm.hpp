#pragma once
// Matrix products of the encoder, C = A * B^T (+ bias), with B ([n, k], as
// weights come) packed once into panels of 32 output columns. A kernel of our
// own runs on the panels, in an AVX-512 form and an AVX2/FMA form, picked at
// run time: the distribution's OpenBLAS repacks the weights on every call and
// its worker threads spin between calls. On CPUs with neither, products go
// through cblas_sgemm on the original matrix.
#include <cstddef>
#include <vector>

namespace embedding {

inline constexpr int kPanelWidth = 32;

// Which kernel runs the products, best first.
enum class GemmKernel { kAvx512, kAvx2, kBlas };

// The best kernel the CPU has among those allowed.
GemmKernel packed_gemm_kernel();

// Packs b ([n, k], row stride ldb), multiplied by `scale`, into
// ceil(n / 32) panels of 32 columns over all k, laid out for `kernel`
// (kAvx512 or kAvx2); columns past n are zero.
void pack_panels(GemmKernel kernel, const float* b, int ldb, int n, int k, float scale, float* packed);

// The same for B given transposed: bt is [k, n] with row stride ldbt.
void pack_panels_transposed(GemmKernel kernel, const float* bt, int ldbt, int n, int k, float* packed);

// c[m, 32 * panels] = a[m, k] * B^T (+ bias) for panels [panel_begin,
// panel_end) of a packed B. Without a bias C starts from zero. `kernel` is
// kAvx512 or kAvx2.
void multiply_panels(GemmKernel kernel, const float* a, int lda, int m, int k, const float* packed, int panel_begin,
                     int panel_end, const float* bias, float* c, int ldc);

// What a product does to its output columns [begin, end) of every row once
// they are final, on the thread that computed them.
enum class Epilogue { kNone, kGelu };

// A weight matrix, packed once at load time when a packed kernel runs.
class PackedWeights {
 public:
  PackedWeights() = default;
  // `weight` is row-major [n, k].
  PackedWeights(std::vector<float> weight, int n, int k);

  // c[m, n] = a[m, k] * W^T + bias on up to `threads` threads; a has row
  // stride lda, c row stride ldc.
  void multiply(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads,
                Epilogue epilogue = Epilogue::kNone) const;

  // Whether this product's output can go to `next` (whose depth is this
  // product's width) as next reads its rows, which spares next the copy of
  // them into that layout: both run on the AVX2 kernel, as one task on these
  // m rows and threads, and this product's depth is one block of it.
  bool hands_on(const PackedWeights& next, int m, int threads) const;
  // GELU(a[m, k] * W^T + bias), written to `handed` (m * n floats) for
  // `next`'s multiply_handed; only where hands_on(next, m, ...).
  void multiply_gelu_handing_on(const float* a, int lda, int m, const float* bias, float* handed) const;
  // c[m, n] = handed * W^T + bias, with the rows a multiply_gelu_handing_on
  // wrote.
  void multiply_handed(const float* handed, int m, const float* bias, float* c, int ldc) const;

  // Whether multiply_by_heads can write this product's output by heads of
  // `head_width` columns: on the AVX2 kernel only, for widths of whole half
  // panels that divide the output.
  bool writes_by_heads(int head_width) const;
  // c = a * W^T + bias with column j of row i at
  // c + (j / head_width) * head_stride + i * head_width + j % head_width:
  // each head's columns of all rows together, so that attention reads a
  // head's rows in one run. Only where writes_by_heads(head_width).
  void multiply_by_heads(const float* a, int lda, int m, const float* bias, float* c, int head_width,
                         std::size_t head_stride, int threads) const;

  int rows() const { return n_; }
  int cols() const { return k_; }
  GemmKernel kernel() const { return kernel_; }

 private:
  // Threads a product of m rows is worth, of at most `threads`.
  int threads_for(int m, int threads) const;
  // multiply, with its output by groups of `group` columns `group_stride`
  // apart where group > 0 (ldc is then the group's width).
  void multiply_laid_out(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads,
                         Epilogue epilogue, int group, std::size_t group_stride) const;

  int n_ = 0;
  int k_ = 0;
  GemmKernel kernel_ = GemmKernel::kBlas;
  std::vector<float> weight_;  // [n, k], for the BLAS path
  std::vector<float> packed_;  // [n / 32][k][32], for the packed kernels
};

// For tests: not for other modules.
// Tests hold the choice down to a given kernel (or a worse one, when the CPU
// lacks it) to run every path on any CPU; it applies to weights and encoders
// loaded afterwards.
void limit_gemm_kernel(GemmKernel best_allowed);
const char* gemm_kernel_name(GemmKernel kernel);
// Every kernel this CPU can run, best first (the BLAS path always).
std::vector<GemmKernel> available_gemm_kernels();

}  // namespace embedding
