#include "embedding/packed_gemm.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "embedding/encoder_math.hpp"
#include "embedding/work_pool.hpp"

namespace ingestion {

namespace {

constexpr int kRows = 8;      // rows of A per AVX-512 kernel call: 16 accumulators
constexpr int kRowsAvx2 = 6;  // rows per AVX2 call on half a panel: 12 of the 16 registers
constexpr int kHalf = kPanelWidth / 2;
constexpr int kRowsPerGroup = 48;  // the fewest rows a task splits off: whole kernel calls of 6 and 8
constexpr int kDepth = 256;  // k per block, so a panel slice (32 KB) stays in L1

std::atomic<GemmKernel> kernel_limit{GemmKernel::kAvx512};

GemmKernel cpu_best_kernel() {
#if defined(__x86_64__)
  static const GemmKernel best = __builtin_cpu_supports("avx512f")                                      ? GemmKernel::kAvx512
                                 : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? GemmKernel::kAvx2
                                                                                                    : GemmKernel::kBlas;
  return best;
#else
  return GemmKernel::kBlas;
#endif
}

#if defined(__x86_64__)
// R rows of C (32 columns) += A[R, depth] * panel[depth, 32]; the first depth
// block starts from the bias (or zero) instead of C.
template <int R>
__attribute__((target("avx512f"))) inline void kernel(const float* a, int lda, int depth, const float* panel,
                                                      const float* bias, float* c, int ldc, bool first,
                                                      const float* prefetch = nullptr) {
  __m512 acc[R][2];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    if (!first) {
      acc[r][0] = _mm512_loadu_ps(c + r * ldc);
      acc[r][1] = _mm512_loadu_ps(c + r * ldc + 16);
    } else if (bias != nullptr) {
      acc[r][0] = _mm512_loadu_ps(bias);
      acc[r][1] = _mm512_loadu_ps(bias + 16);
    } else {
      acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    }
  }
  for (int p = 0; p < depth; ++p) {
    const __m512 b0 = _mm512_loadu_ps(panel + p * kPanelWidth);
    const __m512 b1 = _mm512_loadu_ps(panel + p * kPanelWidth + 16);
    if (prefetch != nullptr) {
      // The next panel, fetched while this one is in use: weights come from
      // memory once per sentence and would otherwise stall the first rows.
      _mm_prefetch(reinterpret_cast<const char*>(prefetch + p * kPanelWidth), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(prefetch + p * kPanelWidth + 16), _MM_HINT_T0);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + p]);
      acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(c + r * ldc, acc[r][0]);
    _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
  }
}

template <int R>
__attribute__((target("avx512f"))) void kernel_rows(const float* a, int lda, int depth, const float* panel,
                                                    const float* bias, float* c, int ldc, bool first) {
  kernel<R>(a, lda, depth, panel, bias, c, ldc, first);
}

using KernelFn = void (*)(const float*, int, int, const float*, const float*, float*, int, bool);
constexpr KernelFn kKernels[kRows + 1] = {nullptr,        kernel_rows<1>, kernel_rows<2>, kernel_rows<3>, kernel_rows<4>,
                                          kernel_rows<5>, kernel_rows<6>, kernel_rows<7>, kernel_rows<8>};

__attribute__((target("avx512f"))) void multiply_avx512(const float* a, int lda, int m, int k, const float* packed,
                                                         int panel_begin, int panel_end, const float* bias, float* c,
                                                         int ldc) {
  for (int k0 = 0; k0 < k; k0 += kDepth) {
    const int depth = std::min(kDepth, k - k0);
    for (int panel_index = panel_begin; panel_index < panel_end; ++panel_index) {
      const int j0 = panel_index * kPanelWidth;
      const float* panel = packed + static_cast<std::size_t>(j0) * k + static_cast<std::size_t>(k0) * kPanelWidth;
      const float* panel_bias = bias != nullptr ? bias + j0 : nullptr;
      const float* next = panel_index + 1 < panel_end ? panel + static_cast<std::size_t>(kPanelWidth) * k : nullptr;
      int i0 = 0;
      for (; i0 + kRows <= m; i0 += kRows) {
        kernel<kRows>(a + static_cast<std::size_t>(i0) * lda + k0, lda, depth, panel, panel_bias,
                      c + static_cast<std::size_t>(i0) * ldc + j0, ldc, k0 == 0, i0 == 0 ? next : nullptr);
      }
      if (i0 < m) {
        kKernels[m - i0](a + static_cast<std::size_t>(i0) * lda + k0, lda, depth, panel, panel_bias,
                         c + static_cast<std::size_t>(i0) * ldc + j0, ldc, k0 == 0);
      }
    }
  }
}

// R rows of C (16 columns: half a panel, whose rows lie 32 floats apart) +=
// A[R, depth] * half panel[depth, 16], with A packed as [depth][R] so that
// each step's R values lie side by side; the first depth block starts from
// the bias (or zero) instead of C.
template <int R>
__attribute__((target("avx2,fma"))) void kernel_avx2(const float* a, int depth, const float* panel,
                                                     const float* bias, float* c, int ldc, bool first) {
  __m256 acc[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    if (!first) {
      acc[r][0] = _mm256_loadu_ps(c + r * ldc);
      acc[r][1] = _mm256_loadu_ps(c + r * ldc + 8);
    } else if (bias != nullptr) {
      acc[r][0] = _mm256_loadu_ps(bias);
      acc[r][1] = _mm256_loadu_ps(bias + 8);
    } else {
      acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    }
  }
  for (int p = 0; p < depth; ++p) {
    const __m256 b0 = _mm256_loadu_ps(panel + p * kPanelWidth);
    const __m256 b1 = _mm256_loadu_ps(panel + p * kPanelWidth + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + p * R + r);
      acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

using PackedKernelFn = void (*)(const float*, int, const float*, const float*, float*, int, bool);
constexpr PackedKernelFn kKernelsAvx2[kRowsAvx2 + 1] = {nullptr,        kernel_avx2<1>, kernel_avx2<2>, kernel_avx2<3>,
                                                        kernel_avx2<4>, kernel_avx2<5>, kernel_avx2<6>};

// A[m, depth] (row stride lda) as blocks of 6 rows, each [depth][6] (the last
// block [depth][rows left]): the kernel's broadcasts then read one stream.
void pack_rows(const float* a, int lda, int m, int depth, float* out) {
  for (int i0 = 0; i0 < m; i0 += kRowsAvx2) {
    const int rows = std::min(kRowsAvx2, m - i0);
    for (int p = 0; p < depth; ++p) {
      for (int r = 0; r < rows; ++r) out[p * rows + r] = a[static_cast<std::size_t>(i0 + r) * lda + p];
    }
    out += static_cast<std::size_t>(rows) * depth;
  }
}

__attribute__((target("avx2,fma"))) void multiply_avx2(const float* a, int lda, int m, int k, const float* packed,
                                                      int panel_begin, int panel_end, const float* bias, float* c,
                                                      int ldc) {
  thread_local std::vector<float> rows;
  if (rows.size() < static_cast<std::size_t>(m) * kDepth) rows.resize(static_cast<std::size_t>(m) * kDepth);
  for (int k0 = 0; k0 < k; k0 += kDepth) {
    const int depth = std::min(kDepth, k - k0);
    pack_rows(a + k0, lda, m, depth, rows.data());
    for (int panel_index = panel_begin; panel_index < panel_end; ++panel_index) {
      for (int half = 0; half < kPanelWidth; half += kHalf) {
        const int j0 = panel_index * kPanelWidth + half;
        const float* panel = packed + static_cast<std::size_t>(panel_index) * kPanelWidth * k +
                             static_cast<std::size_t>(k0) * kPanelWidth + half;
        const float* panel_bias = bias != nullptr ? bias + j0 : nullptr;
        const float* block = rows.data();
        for (int i0 = 0; i0 < m; i0 += kRowsAvx2) {
          const int count = std::min(kRowsAvx2, m - i0);
          kKernelsAvx2[count](block, depth, panel, panel_bias, c + static_cast<std::size_t>(i0) * ldc + j0, ldc,
                              k0 == 0);
          block += static_cast<std::size_t>(count) * depth;
        }
      }
    }
  }
}
#endif

}  // namespace

GemmKernel packed_gemm_kernel() {
  // Enumerators run from best to worst: the later of the two is the one allowed.
  return std::max(cpu_best_kernel(), kernel_limit.load(std::memory_order_relaxed));
}

void limit_gemm_kernel(GemmKernel best_allowed) { kernel_limit.store(best_allowed, std::memory_order_relaxed); }

std::vector<GemmKernel> available_gemm_kernels() {
  std::vector<GemmKernel> out;
  for (GemmKernel k : {GemmKernel::kAvx512, GemmKernel::kAvx2, GemmKernel::kBlas}) {
    if (k >= cpu_best_kernel()) out.push_back(k);
  }
  return out;
}

const char* gemm_kernel_name(GemmKernel kernel) {
  switch (kernel) {
    case GemmKernel::kAvx512: return "AVX-512";
    case GemmKernel::kAvx2: return "AVX2/FMA";
    case GemmKernel::kBlas: break;
  }
  return "OpenBLAS";
}

void pack_panels(const float* b, int ldb, int n, int k, float scale, float* packed) {
  for (int j0 = 0; j0 < n; j0 += kPanelWidth) {
    float* panel = packed + static_cast<std::size_t>(j0) * k;
    const int width = std::min(kPanelWidth, n - j0);
    for (int p = 0; p < k; ++p) {
      float* dst = panel + static_cast<std::size_t>(p) * kPanelWidth;
      for (int j = 0; j < width; ++j) dst[j] = b[static_cast<std::size_t>(j0 + j) * ldb + p] * scale;
      for (int j = width; j < kPanelWidth; ++j) dst[j] = 0.0f;
    }
  }
}

void pack_panels_transposed(const float* bt, int ldbt, int n, int k, float* packed) {
  for (int j0 = 0; j0 < n; j0 += kPanelWidth) {
    float* panel = packed + static_cast<std::size_t>(j0) * k;
    const int width = std::min(kPanelWidth, n - j0);
    for (int p = 0; p < k; ++p) {
      float* dst = panel + static_cast<std::size_t>(p) * kPanelWidth;
      std::memcpy(dst, bt + static_cast<std::size_t>(p) * ldbt + j0, sizeof(float) * width);
      for (int j = width; j < kPanelWidth; ++j) dst[j] = 0.0f;
    }
  }
}

void multiply_panels(GemmKernel kernel, const float* a, int lda, int m, int k, const float* packed, int panel_begin,
                     int panel_end, const float* bias, float* c, int ldc) {
#if defined(__x86_64__)
  if (kernel == GemmKernel::kAvx512) {
    multiply_avx512(a, lda, m, k, packed, panel_begin, panel_end, bias, c, ldc);
  } else if (kernel == GemmKernel::kAvx2) {
    multiply_avx2(a, lda, m, k, packed, panel_begin, panel_end, bias, c, ldc);
  }
#else
  (void)kernel, (void)a, (void)lda, (void)m, (void)k, (void)packed, (void)panel_begin, (void)panel_end, (void)bias,
      (void)c, (void)ldc;
#endif
}

PackedWeights::PackedWeights(std::vector<float> weight, int n, int k) : n_(n), k_(k) {
  if (packed_gemm_kernel() != GemmKernel::kBlas && n % kPanelWidth == 0) {
    kernel_ = packed_gemm_kernel();
    packed_.resize(weight.size());
    pack_panels(weight.data(), k, n, k, 1.0f, packed_.data());
  } else {
    weight_ = std::move(weight);
  }
}

void PackedWeights::multiply(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads,
                             Epilogue epilogue) const {
  if (!packed_.empty()) {
    const int panels = n_ / kPanelWidth;
    // A few panels per task: enough tasks to balance, few enough to keep
    // each task's rows of A in cache. Where the panels are too few for the
    // threads (the narrow products of a long batch), the rows are split too.
    const int wanted = threads * 2;
    const int per_task = std::max(1, panels / wanted);
    const int panel_tasks = (panels + per_task - 1) / per_task;
    int row_groups = 1;
    if (threads > 1 && panel_tasks < wanted) {
      row_groups = std::clamp((wanted + panel_tasks - 1) / panel_tasks, 1, std::max(1, m / kRowsPerGroup));
    }
    const int rows_per_group = (m + row_groups - 1) / row_groups;
    parallel_for(panel_tasks * row_groups, threads, [&](int t) {
      const int begin = (t % panel_tasks) * per_task;
      const int end = std::min(panels, begin + per_task);
      const int r0 = (t / panel_tasks) * rows_per_group;
      const int rows = std::min(m, r0 + rows_per_group) - r0;
      if (rows <= 0) return;
      float* c_rows = c + static_cast<std::size_t>(r0) * ldc;
      multiply_panels(kernel_, a + static_cast<std::size_t>(r0) * lda, lda, rows, k_, packed_.data(), begin, end,
                      bias, c_rows, ldc);
      if (epilogue == Epilogue::kGelu) {
        for (int r = 0; r < rows; ++r) {
          encoder_math::gelu(c_rows + static_cast<std::size_t>(r) * ldc + begin * kPanelWidth,
                             static_cast<std::size_t>(end - begin) * kPanelWidth);
        }
      }
    });
    return;
  }
  for (int r = 0; r < m; ++r) std::memcpy(c + static_cast<std::size_t>(r) * ldc, bias, sizeof(float) * n_);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n_, k_, 1.0f, a, lda, weight_.data(), k_, 1.0f, c, ldc);
  if (epilogue == Epilogue::kGelu) {
    for (int r = 0; r < m; ++r) encoder_math::gelu(c + static_cast<std::size_t>(r) * ldc, n_);
  }
}

}  // namespace ingestion
