#include "embedding/encoder_math.hpp"
#include "embedding/gelu_vector.hpp"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <vector>

// The C library's expf and erff are scalar and too slow for the millions of
// values per sentence; these kernels use 8-lane vectors with rational and
// polynomial approximations accurate to a few units in the last place. Each
// hot kernel is also built for AVX2+FMA and picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORANT_KERNEL __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define VELMORANT_KERNEL
#endif

// Vector helpers are inlined into each kernel; their by-value ABI never crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace embedding::encoder_math {

namespace {

using v8i = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

inline v8f load(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

// Loads the last `n` (< 8) values, padding the other lanes with `pad`.
inline v8f load_tail(const float* p, std::size_t n, float pad) {
  float buf[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) buf[i] = i < n ? p[i] : pad;
  return load(buf);
}

inline void store_tail(float* p, std::size_t n, v8f v) {
  float buf[kLanes];
  store(buf, v);
  std::memcpy(p, buf, n * sizeof(float));
}

// Below this a power of two would leave the normal range: softmax arguments
// are held there (2^-125 counts for nothing beside the maximum's 2^0).
constexpr float kLowestExponent = -125.0f;

// 2^t for t in [-125, 0] (softmax arguments in base 2, after the row's
// maximum is taken off): t = n + f with n = round(t) and f in [-1/2, 1/2],
// 2^f by a degree-5 minimax polynomial (relative error 7.5e-8). n comes from
// adding 1.5 * 2^23, which leaves it in the low bits of the sum; those bits,
// shifted into the exponent field, scale the polynomial by 2^n.
[[gnu::always_inline]] inline v8f exp2_held(v8f t) {
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23
  const v8f k = t + kRound;
  const v8f f = t - (k - kRound);
  v8f p = f * 1.3276471979286704e-3f + 9.675541334209831e-3f;
  p = p * f + 5.550713273543075e-2f;
  p = p * f + 2.402211972384865e-1f;
  p = p * f + 6.93146967064733e-1f;
  p = p * f + 1.0000000716546822f;
  return reinterpret_cast<v8f>(reinterpret_cast<v8i>(p) + (reinterpret_cast<v8i>(k) << 23));
}

// 2^t for t <= 0, held at the lowest exponent.
inline v8f exp2_nonpositive(v8f t) { return exp2_held(vmax(t, splat(kLowestExponent))); }

constexpr float kLog2e = 1.44269504088896341f;

inline float hmax(v8f v) {
  float m = v[0];
  for (std::size_t i = 1; i < kLanes; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

inline float hsum(v8f v) {
  float s = 0;
  for (std::size_t i = 0; i < kLanes; ++i) s += v[i];
  return s;
}

}  // namespace

VELMORANT_KERNEL void gelu_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    std::size_t i = 0;
    for (; i + kLanes <= cols; i += kLanes) store(row + i, gelu8(load(row + i)));
    if (i < cols) store_tail(row + i, cols - i, gelu8(load_tail(row + i, cols - i, 0.0f)));
  }
}

void gelu(float* x, std::size_t n) { gelu_rows(x, 1, n, n); }

namespace {

#if defined(__x86_64__)
// The same steps with AVX2 instructions where the compiler's generic form
// costs: it writes the vector maximum as a compare and a blend, and its
// reductions over the lanes one lane at a time; here they are one
// instruction and a halving tree. The power of two is the shared one, so the
// exponentials are the same bits; a row's sum adds its lanes in another
// order.
__attribute__((target("avx2,fma"))) inline __m256 exp2_nonpositive_avx2(__m256 t) {
  return reinterpret_cast<__m256>(exp2_held(reinterpret_cast<v8f>(_mm256_max_ps(t, _mm256_set1_ps(kLowestExponent)))));
}

__attribute__((target("avx2,fma"))) void exp_rows_avx2(float* x, std::size_t rows, std::size_t cols,
                                                        std::size_t stride, float* sums) {
  const std::size_t body = cols - cols % kLanes;
  const std::size_t tail = cols - body;
  // Lanes [0, tail) of the last, partial vector.
  const __m256i in_tail =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(tail)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 lowest = _mm256_set1_ps(-INFINITY);
  const __m256 log2e = _mm256_set1_ps(kLog2e);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    __m256 m0 = lowest, m1 = lowest;
    std::size_t i = 0;
    for (; i + 2 * kLanes <= body; i += 2 * kLanes) {
      m0 = _mm256_max_ps(m0, _mm256_loadu_ps(row + i));
      m1 = _mm256_max_ps(m1, _mm256_loadu_ps(row + i + kLanes));
    }
    if (i < body) m0 = _mm256_max_ps(m0, _mm256_loadu_ps(row + i));
    if (tail) m1 = _mm256_max_ps(m1, _mm256_blendv_ps(lowest, _mm256_maskload_ps(row + body, in_tail),
                                                        _mm256_castsi256_ps(in_tail)));
    m0 = _mm256_max_ps(m0, m1);
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(m0), _mm256_extractf128_ps(m0, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    const __m256 shift = _mm256_set1_ps(-_mm_cvtss_f32(m) * kLog2e);
    __m256 s8 = _mm256_setzero_ps();
    for (i = 0; i < body; i += kLanes) {
      const __m256 e = exp2_nonpositive_avx2(_mm256_fmadd_ps(_mm256_loadu_ps(row + i), log2e, shift));
      _mm256_storeu_ps(row + i, e);
      s8 = _mm256_add_ps(s8, e);
    }
    if (tail) {
      // Lanes past the row are neither stored nor summed.
      const __m256 e = exp2_nonpositive_avx2(_mm256_fmadd_ps(_mm256_maskload_ps(row + body, in_tail), log2e, shift));
      _mm256_maskstore_ps(row + body, in_tail, e);
      s8 = _mm256_add_ps(s8, _mm256_and_ps(e, _mm256_castsi256_ps(in_tail)));
    }
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    sums[r] = _mm_cvtss_f32(s);
  }
}
#endif

// The generic form. On x86-64 only CPUs without AVX2 and FMA run it (the
// others take the form above), so it is built for the baseline alone.
void exp_rows_portable(float* x, std::size_t rows, std::size_t cols, std::size_t stride, float* sums) {
  const std::size_t body = cols - cols % kLanes;
  const std::size_t tail = cols - body;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    v8f m8 = splat(-INFINITY);
    for (std::size_t i = 0; i < body; i += kLanes) m8 = vmax(m8, load(row + i));
    if (tail) m8 = vmax(m8, load_tail(row + body, tail, -INFINITY));
    // e^(x - m) = 2^(x log2 e - m log2 e): one multiply-add a value. The
    // rounding of m log2 e is the same factor on the whole row.
    const v8f shift = splat(-hmax(m8) * kLog2e);
    v8f s8 = splat(0.0f);
    for (std::size_t i = 0; i < body; i += kLanes) {
      const v8f e = exp2_nonpositive(load(row + i) * kLog2e + shift);
      store(row + i, e);
      s8 += e;
    }
    if (tail) {
      // Padding lanes are not summed.
      v8f e = exp2_nonpositive(load_tail(row + body, tail, 0.0f) * kLog2e + shift);
      store_tail(row + body, tail, e);
      for (std::size_t i = tail; i < kLanes; ++i) e[i] = 0.0f;
      s8 += e;
    }
    sums[r] = hsum(s8);
  }
}

}  // namespace

void exp_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride, float* sums) {
  if (stride == 0) stride = cols;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) {
    exp_rows_avx2(x, rows, cols, stride, sums);
    return;
  }
#endif
  exp_rows_portable(x, rows, cols, stride, sums);
}

VELMORANT_KERNEL void scale_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride,
                                 const float* factors) {
  if (stride == 0) stride = cols;
  const std::size_t body = cols - cols % kLanes;
  const std::size_t tail = cols - body;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    const v8f f = splat(factors[r]);
    for (std::size_t i = 0; i < body; i += kLanes) store(row + i, load(row + i) * f);
    if (tail) store_tail(row + body, tail, load_tail(row + body, tail, 0.0f) * f);
  }
}

void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride) {
  std::vector<float> factors(rows);
  exp_rows(x, rows, cols, stride, factors.data());
  for (float& f : factors) f = 1.0f / f;
  scale_rows(x, rows, cols, stride, factors.data());
}

VELMORANT_KERNEL void add_layer_norm(float* x, const float* residual, std::size_t rows, std::size_t cols,
                                     const float* gamma, const float* beta, float eps) {
  const std::size_t body = cols - cols % kLanes;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * cols;
    const float* res = residual != nullptr ? residual + r * cols : nullptr;
    v8f sum8 = splat(0.0f);
    float sum = 0.0f;
    for (std::size_t i = 0; i < body; i += kLanes) {
      v8f v = load(row + i);
      if (res != nullptr) v += load(res + i);
      store(row + i, v);
      sum8 += v;
    }
    for (std::size_t i = body; i < cols; ++i) {
      if (res != nullptr) row[i] += res[i];
      sum += row[i];
    }
    const float mean = (sum + hsum(sum8)) / static_cast<float>(cols);
    v8f var8 = splat(0.0f);
    float var = 0.0f;
    for (std::size_t i = 0; i < body; i += kLanes) {
      const v8f d = load(row + i) - mean;
      var8 += d * d;
    }
    for (std::size_t i = body; i < cols; ++i) var += (row[i] - mean) * (row[i] - mean);
    const float inv = 1.0f / std::sqrt((var + hsum(var8)) / static_cast<float>(cols) + eps);
    for (std::size_t i = 0; i < body; i += kLanes) {
      store(row + i, (load(row + i) - mean) * inv * load(gamma + i) + load(beta + i));
    }
    for (std::size_t i = body; i < cols; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
}

}  // namespace embedding::encoder_math
