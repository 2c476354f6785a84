#include "embedding/packed_gemm.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "embedding/encoder_math.hpp"
#include "embedding/gelu_vector.hpp"
#include "embedding/work_pool.hpp"

namespace embedding {

namespace {

constexpr int kRows = 8;      // rows of A per AVX-512 kernel call: 16 accumulators
constexpr int kRowsAvx2 = 6;  // rows per AVX2 call on half a panel: 12 of the 16 registers
constexpr int kHalf = kPanelWidth / 2;
constexpr int kRowsPerGroup = 48;  // the fewest rows a task splits off: whole kernel calls of 6 and 8
// Multiply-adds worth a thread of their own (about 10 us of work): fewer
// cost more to hand out and collect (a few microseconds) than they save.
constexpr double kProductPerThread = 4e5;
constexpr int kDepth = 256;  // k per block, so a panel slice (32 KB) stays in L1
// k per block of the AVX2 kernel: a half panel slice of 384 steps (24 KB)
// still fits L1, and a product over the model's width is one block, so its
// output is written once instead of written, read back and written again.
constexpr int kDepthAvx2 = 384;
// Half panels a product must span before its rows are packed: packing reads
// and writes each value of A once, which only pays where the kernel then
// reads it many times.
constexpr int kPackFromHalves = 4;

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

// out[i] holds lane i of r[0], ..., r[7]: an 8 x 8 block turned over.
__attribute__((target("avx2"))) inline void transpose8(const __m256 (&r)[8], __m256 (&out)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// R rows of C (16 columns: half a panel) += A[R, depth] * half panel[depth,
// 16]; the first depth block starts from the bias (or zero) instead of C. A
// is either rows of stride lda or, when Packed, a row block laid out step by
// step ([depth][R]): one stream the kernel reads in order, where R rows far
// apart in memory would be R streams competing for the same cache sets. The
// first `prefetch_lines` steps each fetch one line of `prefetch`, part of the
// next half panel: weights come from memory once per product, and the row
// blocks of a half panel share the fetching of the next so that it arrives
// before it is needed without a burst the memory cannot serve.
template <int R, bool Packed>
__attribute__((target("avx2,fma"))) inline void steps_avx2(const float* a, int lda, int begin, int end,
                                                           const float* half, __m256 (&acc)[R][2],
                                                           const float* prefetch) {
  for (int p = begin; p < end; ++p) {
    if (prefetch != nullptr) _mm_prefetch(reinterpret_cast<const char*>(prefetch + (p - begin) * kHalf), _MM_HINT_T0);
    const __m256 b0 = _mm256_loadu_ps(half + p * kHalf);
    const __m256 b1 = _mm256_loadu_ps(half + p * kHalf + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(Packed ? a + p * R + r : a + r * lda + p);
      acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
    }
  }
}

// Stores the R x 16 results as the next product reads its rows (see
// pack_rows): their GELU, step by step, each step's R values together. Each
// run of eight columns is turned over and each column stored as 8 values,
// whose lanes past R fall where the next column goes; a column whose 8
// would reach past the tile (the last, and more of them where R < 4) stores
// only its R. Written out for each half of the columns (H), so that
// the accumulators stay in registers.
template <int R, int H>
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline void store_gelu_handed(
    const __m256 (&acc)[R][2], float* out) {
  static_assert(R <= 8);
  __m256 rows[8], columns[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    rows[r] = r < R ? reinterpret_cast<__m256>(
                          embedding::encoder_math::gelu8(reinterpret_cast<embedding::encoder_math::v8f>(acc[r][H])))
                    : _mm256_setzero_ps();
  }
  transpose8(rows, columns);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    float* step = out + (H * 8 + j) * R;
    if ((H * 8 + j) * R + 8 > 16 * R) {
      const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      _mm256_maskstore_ps(step, _mm256_cmpgt_epi32(_mm256_set1_epi32(R), lanes), columns[j]);
    } else {
      _mm256_storeu_ps(step, columns[j]);
    }
  }
}

// Handing: the block is the last of the depth, and c is where its GELU goes
// in the next product's row layout (ldc unused).
template <int R, bool Packed, bool Handing>
__attribute__((target("avx2,fma"))) void kernel_avx2(const float* a, int lda, int depth, const float* half,
                                                     const float* bias, float* c, int ldc, bool first,
                                                     const float* prefetch, int prefetch_lines) {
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
  const int fetching = prefetch != nullptr ? std::min(prefetch_lines, depth) : 0;
  steps_avx2<R, Packed>(a, lda, 0, fetching, half, acc, prefetch);
  steps_avx2<R, Packed>(a, lda, fetching, depth, half, acc, nullptr);
  if constexpr (Handing) {
    store_gelu_handed<R, 0>(acc, c);
    store_gelu_handed<R, 1>(acc, c);
    return;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

using PackedKernelFn = void (*)(const float*, int, int, const float*, const float*, float*, int, bool, const float*,
                                int);
template <bool Packed, bool Handing = false>
constexpr PackedKernelFn kKernelsAvx2[kRowsAvx2 + 1] = {
    nullptr,
    kernel_avx2<1, Packed, Handing>,
    kernel_avx2<2, Packed, Handing>,
    kernel_avx2<3, Packed, Handing>,
    kernel_avx2<4, Packed, Handing>,
    kernel_avx2<5, Packed, Handing>,
    kernel_avx2<6, Packed, Handing>};

// Rows of the i-th of `blocks` row blocks of an m-row product: as even as
// they go, so that 32 rows make 6+6+5+5+5+5 rather than five of 6 and a 2,
// whose kernel waits on its loads.
struct RowBlocks {
  int blocks, base, extra;
  explicit RowBlocks(int m)
      : blocks((m + kRowsAvx2 - 1) / kRowsAvx2), base(m / std::max(1, blocks)), extra(m % std::max(1, blocks)) {}
  int rows(int i) const { return base + (i < extra ? 1 : 0); }
};

// Depth per block: at most kDepthAvx2, the blocks as even as they go (1536
// as four of 384, 400 as two of 200). It depends on k alone, so each row's
// sums are formed in the same order whatever rows come with it.
int avx2_depth(int k) {
  const int blocks = (k + kDepthAvx2 - 1) / kDepthAvx2;
  return (k + blocks - 1) / blocks;
}

// Copies A[m, k0 : k0 + depth] into row blocks of `split`, each [depth][rows].
// Eight steps at a time: the rows' next eight values are read as vectors (in
// the order memory holds them), turned into eight columns, and column p
// stored at its place; a store's lanes past the block's rows fall where the
// next column (or the next block, packed later) will be stored, so `out`
// holds 8 floats of slack past the last block.
__attribute__((target("avx2,fma"))) void pack_rows(const float* a, int lda, int k0, int depth, const RowBlocks& split,
                                                   float* out) {
  for (int b = 0, i0 = 0; b < split.blocks; ++b) {
    const int count = split.rows(b);
    const float* src = a + static_cast<std::size_t>(i0) * lda + k0;
    float* dst = out + static_cast<std::size_t>(i0) * depth;
    int p = 0;
    for (; p + 8 <= depth; p += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = i < count ? _mm256_loadu_ps(src + static_cast<std::size_t>(i) * lda + p) : _mm256_setzero_ps();
      }
      __m256 column[8];
      transpose8(r, column);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + static_cast<std::size_t>(p + i) * count, column[i]);
    }
    for (; p < depth; ++p) {
      for (int r = 0; r < count; ++r) dst[p * count + r] = src[static_cast<std::size_t>(r) * lda + p];
    }
    i0 += count;
  }
}

// Where the rows of a product of depth k lie once packed: each depth block
// in turn, [m][its depth], row blocks [depth][rows] within it.
std::size_t packed_block_offset(int m, int k0) { return static_cast<std::size_t>(k0) * m; }

// Where output column j of row i goes: c + (j / group) * group_stride +
// i * ldc + j % group. Row by row (a group the whole width) unless the
// product writes by heads.
struct OutputLayout {
  int group = 1 << 30;
  std::size_t group_stride = 0;
  float* at(float* c, int ldc, int i, int j) const {
    return c + static_cast<std::size_t>(j / group) * group_stride + static_cast<std::size_t>(i) * ldc + j % group;
  }
};

// Over half panels [half_begin, half_end). `rows` when given holds A already
// packed (m rows of depth k, see packed_block_offset), and a and lda are
// unused. `handed` when given takes, instead of c, the GELU of the results
// laid out as rows of a product of depth n (the width of this one), which
// must be one depth block deep, and whose depth blocks must hold whole half
// panels. `layout` places the output in c.
__attribute__((target("avx2,fma"))) void multiply_avx2(const float* a, int lda, int m, int k, const float* packed,
                                                       int half_begin, int half_end, const float* bias, float* c,
                                                       int ldc, const float* rows = nullptr, float* handed = nullptr,
                                                       int n = 0, OutputLayout layout = {}) {
  const int block_depth = avx2_depth(k);
  const RowBlocks split(m);
  const std::size_t half_size = static_cast<std::size_t>(kHalf) * k;
  const bool pack = rows == nullptr && (handed != nullptr || half_end - half_begin >= kPackFromHalves);
  thread_local std::vector<float> rows_packed;
  if (pack && rows_packed.size() < static_cast<std::size_t>(m) * block_depth + 8) {
    rows_packed.resize(static_cast<std::size_t>(m) * block_depth + 8);
  }
  const int next_depth = handed != nullptr ? avx2_depth(n) : 0;
  for (int k0 = 0; k0 < k; k0 += block_depth) {
    const int depth = std::min(block_depth, k - k0);
    if (pack) pack_rows(a, lda, k0, depth, split, rows_packed.data());
    const float* block_rows = rows != nullptr ? rows + packed_block_offset(m, k0) : pack ? rows_packed.data() : nullptr;
    for (int half_index = half_begin; half_index < half_end; ++half_index) {
      const int j0 = half_index * kHalf;
      const float* half =
          packed + static_cast<std::size_t>(half_index) * half_size + static_cast<std::size_t>(k0) * kHalf;
      const float* next = half_index + 1 < half_end ? half + half_size : nullptr;
      const float* half_bias = bias != nullptr ? bias + j0 : nullptr;
      // The next half panel's lines over this one's row blocks.
      const int share = (depth + split.blocks - 1) / split.blocks;
      for (int b = 0, i0 = 0; b < split.blocks; ++b) {
        const int count = split.rows(b);
        const int from = std::min(depth, b * share);
        const float* fetch = next != nullptr ? next + static_cast<std::size_t>(from) * kHalf : nullptr;
        if (handed != nullptr) {
          // Step j0 - k1 of depth block k1 of the next product, in row block i0.
          const int k1 = j0 / next_depth * next_depth;
          const int next_block_depth = std::min(next_depth, n - k1);
          float* out = handed + packed_block_offset(m, k1) + static_cast<std::size_t>(i0) * next_block_depth +
                       static_cast<std::size_t>(j0 - k1) * count;
          kKernelsAvx2<true, true>[count](block_rows + static_cast<std::size_t>(i0) * depth, 0, depth, half, half_bias,
                                          out, 0, k0 == 0, fetch, std::min(share, depth - from));
        } else if (block_rows != nullptr) {
          kKernelsAvx2<true>[count](block_rows + static_cast<std::size_t>(i0) * depth, 0, depth, half, half_bias,
                                    layout.at(c, ldc, i0, j0), ldc, k0 == 0, fetch, std::min(share, depth - from));
        } else {
          kKernelsAvx2<false>[count](a + static_cast<std::size_t>(i0) * lda + k0, lda, depth, half, half_bias,
                                     layout.at(c, ldc, i0, j0), ldc, k0 == 0, fetch, std::min(share, depth - from));
        }
        i0 += count;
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

namespace {

// Where column j (< 32) of depth step p lies in a panel of depth k: AVX-512
// reads a step's 32 columns as one row, AVX2 reads each half of the panel
// as its own [k][16] stream.
struct PanelLayout {
  bool halves;
  int k;
  std::size_t at(int p, int j) const {
    return halves ? static_cast<std::size_t>(j / kHalf) * kHalf * k + static_cast<std::size_t>(p) * kHalf + j % kHalf
                  : static_cast<std::size_t>(p) * kPanelWidth + j;
  }
};

PanelLayout layout_for(GemmKernel kernel, int k) { return {kernel != GemmKernel::kAvx512, k}; }

#if defined(__x86_64__)
// Rows [0, 8) of src (row stride ldb) over steps [0, 8), times scale, as
// eight columns of a panel: step p's eight values at dst + p * step.
__attribute__((target("avx2"))) void pack_block8(const float* src, int ldb, float scale, float* dst,
                                                 std::size_t step) {
  const __m256 factor = _mm256_set1_ps(scale);
  __m256 rows[8], columns[8];
  for (int i = 0; i < 8; ++i) rows[i] = _mm256_mul_ps(_mm256_loadu_ps(src + static_cast<std::size_t>(i) * ldb), factor);
  transpose8(rows, columns);
  for (int p = 0; p < 8; ++p) _mm256_storeu_ps(dst + p * step, columns[p]);
}
#endif

}  // namespace

void pack_panels(GemmKernel kernel, const float* b, int ldb, int n, int k, float scale, float* packed) {
  const PanelLayout layout = layout_for(kernel, k);
  // Blocks of 8 columns by 8 steps go through vectors where the CPU has
  // them; the rest one value at a time.
#if defined(__x86_64__)
  const int vector_steps = kernel == GemmKernel::kBlas ? 0 : k / 8 * 8;
#else
  const int vector_steps = 0;
#endif
  for (int j0 = 0; j0 < n; j0 += kPanelWidth) {
    float* panel = packed + static_cast<std::size_t>(j0) * k;
    const int width = std::min(kPanelWidth, n - j0);
    const int vector_columns = vector_steps > 0 ? width / 8 * 8 : 0;
#if defined(__x86_64__)
    for (int j = 0; j < vector_columns; j += 8) {
      for (int p = 0; p < vector_steps; p += 8) {
        pack_block8(b + static_cast<std::size_t>(j0 + j) * ldb + p, ldb, scale, panel + layout.at(p, j),
                    layout.at(1, j) - layout.at(0, j));
      }
    }
#endif
    for (int j = 0; j < kPanelWidth; ++j) {
      // Column j's values lie one step apart in the panel.
      float* dst = panel + layout.at(0, j);
      const std::size_t step = layout.at(1, j) - layout.at(0, j);
      if (j >= width) {
        for (int p = 0; p < k; ++p) dst[p * step] = 0.0f;
        continue;
      }
      const float* src = b + static_cast<std::size_t>(j0 + j) * ldb;
      for (int p = j < vector_columns ? vector_steps : 0; p < k; ++p) dst[p * step] = src[p] * scale;
    }
  }
}

void pack_panels_transposed(GemmKernel kernel, const float* bt, int ldbt, int n, int k, float* packed) {
  const PanelLayout layout = layout_for(kernel, k);
  for (int j0 = 0; j0 < n; j0 += kPanelWidth) {
    float* panel = packed + static_cast<std::size_t>(j0) * k;
    const int width = std::min(kPanelWidth, n - j0);
    for (int p = 0; p < k; ++p) {
      const float* src = bt + static_cast<std::size_t>(p) * ldbt + j0;
      if (layout.halves) {
        for (int h = 0; h < kPanelWidth; h += kHalf) {
          float* dst = panel + layout.at(p, h);
          const int count = std::clamp(width - h, 0, kHalf);
          if (count == kHalf) {
            // A whole half row (most of them) as a copy of known size,
            // which the compiler makes two vector moves rather than a call.
            std::memcpy(dst, src + h, sizeof(float) * kHalf);
            continue;
          }
          std::memcpy(dst, src + h, sizeof(float) * count);
          std::fill(dst + count, dst + kHalf, 0.0f);
        }
      } else {
        float* dst = panel + static_cast<std::size_t>(p) * kPanelWidth;
        std::memcpy(dst, src, sizeof(float) * width);
        std::fill(dst + width, dst + kPanelWidth, 0.0f);
      }
    }
  }
}

void multiply_panels(GemmKernel kernel, const float* a, int lda, int m, int k, const float* packed, int panel_begin,
                     int panel_end, const float* bias, float* c, int ldc) {
#if defined(__x86_64__)
  if (kernel == GemmKernel::kAvx512) {
    multiply_avx512(a, lda, m, k, packed, panel_begin, panel_end, bias, c, ldc);
  } else if (kernel == GemmKernel::kAvx2) {
    multiply_avx2(a, lda, m, k, packed, panel_begin * 2, panel_end * 2, bias, c, ldc);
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
    pack_panels(kernel_, weight.data(), k, n, k, 1.0f, packed_.data());
  } else {
    weight_ = std::move(weight);
  }
}

bool PackedWeights::hands_on(const PackedWeights& next, int m, int threads) const {
  return kernel_ == GemmKernel::kAvx2 && next.kernel_ == GemmKernel::kAvx2 && next.k_ == n_ &&
         avx2_depth(k_) == k_ && avx2_depth(n_) % kHalf == 0 && threads_for(m, threads) == 1 &&
         next.threads_for(m, threads) == 1;
}

void PackedWeights::multiply_gelu_handing_on(const float* a, int lda, int m, const float* bias, float* handed) const {
#if defined(__x86_64__)
  multiply_avx2(a, lda, m, k_, packed_.data(), 0, n_ / kHalf, bias, nullptr, 0, nullptr, handed, n_);
#else
  (void)a, (void)lda, (void)m, (void)bias, (void)handed;
#endif
}

void PackedWeights::multiply_handed(const float* handed, int m, const float* bias, float* c, int ldc) const {
#if defined(__x86_64__)
  multiply_avx2(nullptr, 0, m, k_, packed_.data(), 0, n_ / kHalf, bias, c, ldc, handed);
#else
  (void)handed, (void)m, (void)bias, (void)c, (void)ldc;
#endif
}

int PackedWeights::threads_for(int m, int threads) const {
  return std::clamp(static_cast<int>(static_cast<double>(m) * n_ * k_ / kProductPerThread), 1, threads);
}

bool PackedWeights::writes_by_heads(int head_width) const {
  return kernel_ == GemmKernel::kAvx2 && head_width % kHalf == 0 && n_ % head_width == 0;
}

void PackedWeights::multiply_by_heads(const float* a, int lda, int m, const float* bias, float* c, int head_width,
                                      std::size_t head_stride, int threads) const {
  multiply_laid_out(a, lda, m, bias, c, head_width, threads, Epilogue::kNone, head_width, head_stride);
}

void PackedWeights::multiply(const float* a, int lda, int m, const float* bias, float* c, int ldc, int threads,
                             Epilogue epilogue) const {
  multiply_laid_out(a, lda, m, bias, c, ldc, threads, epilogue, 0, 0);
}

void PackedWeights::multiply_laid_out(const float* a, int lda, int m, const float* bias, float* c, int ldc,
                                      int threads, Epilogue epilogue, int group, std::size_t group_stride) const {
  if (!packed_.empty()) {
    // Tasks over runs of output columns (half panels for the AVX2 kernel,
    // whose calls cover 16 columns), and over rows too where the columns are
    // too few for the threads: several tasks per thread, so that one running
    // behind (its core taken by another program) holds up little.
    const int unit = kernel_ == GemmKernel::kAvx2 ? kHalf : kPanelWidth;
    const int units = n_ / unit;
    threads = threads_for(m, threads);
    const int wanted = threads == 1 ? 1 : threads * 3;
    // Where there are rows enough, tasks take fewer rows and more columns:
    // a task's rows are packed once for all its columns, which only pays
    // over enough of them.
    const int wide = kernel_ == GemmKernel::kAvx2 ? kPackFromHalves : 1;
    const int row_groups =
        std::clamp((wanted + std::max(1, units / wide) - 1) / std::max(1, units / wide), 1, std::max(1, m / kRowsPerGroup));
    const int unit_tasks = std::min(units, (wanted + row_groups - 1) / row_groups);
    const int rows_per_group = (m + row_groups - 1) / row_groups;
    parallel_for(unit_tasks * row_groups, threads, [&](int t) {
      const int column_task = t % unit_tasks;
      const int begin = static_cast<int>(static_cast<long>(units) * column_task / unit_tasks);
      const int end = static_cast<int>(static_cast<long>(units) * (column_task + 1) / unit_tasks);
      const int r0 = (t / unit_tasks) * rows_per_group;
      const int rows = std::min(m, r0 + rows_per_group) - r0;
      if (rows <= 0) return;
      float* c_rows = c + static_cast<std::size_t>(r0) * ldc;
      const float* a_rows = a + static_cast<std::size_t>(r0) * lda;
#if defined(__x86_64__)
      if (kernel_ == GemmKernel::kAvx2) {
        OutputLayout layout;
        if (group > 0) layout = {group, group_stride};
        multiply_avx2(a_rows, lda, rows, k_, packed_.data(), begin, end, bias, c_rows, ldc, nullptr, nullptr, 0,
                      layout);
      } else {
        multiply_panels(kernel_, a_rows, lda, rows, k_, packed_.data(), begin, end, bias, c_rows, ldc);
      }
#endif
      if (epilogue == Epilogue::kGelu) {
        embedding::encoder_math::gelu_rows(c_rows + begin * unit, static_cast<std::size_t>(rows),
                                           static_cast<std::size_t>(end - begin) * unit, static_cast<std::size_t>(ldc));
      }
    });
    return;
  }
  for (int r = 0; r < m; ++r) std::memcpy(c + static_cast<std::size_t>(r) * ldc, bias, sizeof(float) * n_);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n_, k_, 1.0f, a, lda, weight_.data(), k_, 1.0f, c, ldc);
  if (epilogue == Epilogue::kGelu) {
    embedding::encoder_math::gelu_rows(c, static_cast<std::size_t>(m), n_, static_cast<std::size_t>(ldc));
  }
}

}  // namespace embedding
