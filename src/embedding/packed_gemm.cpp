#include "embedding/packed_gemm.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "embedding/work_pool.hpp"

namespace ingestion {

namespace {

constexpr int kRows = 8;     // rows of A per kernel call: 16 accumulators
constexpr int kDepth = 256;  // k per block, so a panel slice (32 KB) stays in L1

std::atomic<bool> avx512_allowed{true};

bool cpu_has_avx512() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f");
  return has && avx512_allowed.load(std::memory_order_relaxed);
#else
  return false;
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
#endif

}  // namespace

bool packed_gemm_uses_avx512() { return cpu_has_avx512(); }

void allow_avx512_kernel(bool allowed) { avx512_allowed.store(allowed, std::memory_order_relaxed); }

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

void multiply_panels(const float* a, int lda, int m, int k, const float* packed, int panel_begin, int panel_end,
                     const float* bias, float* c, int ldc) {
#if defined(__x86_64__)
  multiply_avx512(a, lda, m, k, packed, panel_begin, panel_end, bias, c, ldc);
#else
  (void)a, (void)lda, (void)m, (void)k, (void)packed, (void)panel_begin, (void)panel_end, (void)bias, (void)c, (void)ldc;
#endif
}

PackedWeights::PackedWeights(std::vector<float> weight, int n, int k) : n_(n), k_(k) {
  if (cpu_has_avx512() && n % kPanelWidth == 0) {
    packed_.resize(weight.size());
    pack_panels(weight.data(), k, n, k, 1.0f, packed_.data());
  } else {
    weight_ = std::move(weight);
  }
}

void PackedWeights::multiply(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads) const {
  if (!packed_.empty()) {
    const int panels = n_ / kPanelWidth;
    // A few panels per task: enough tasks to balance, few enough to keep
    // each task's rows of A in cache.
    const int per_task = std::max(1, panels / (threads * 2));
    const int tasks = (panels + per_task - 1) / per_task;
    parallel_for(tasks, threads, [&](int t) {
      const int begin = t * per_task;
      multiply_panels(a, lda, m, k_, packed_.data(), begin, std::min(panels, begin + per_task), bias, c, ldc);
    });
    return;
  }
  for (int r = 0; r < m; ++r) std::memcpy(c + static_cast<std::size_t>(r) * ldc, bias, sizeof(float) * n_);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n_, k_, 1.0f, a, lda, weight_.data(), k_, 1.0f, c, ldc);
}

}  // namespace ingestion
