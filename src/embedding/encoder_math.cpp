#include "embedding/encoder_math.hpp"

#include <cmath>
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

using v8f = float __attribute__((vector_size(32)));
using v8i = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

inline v8f splat(float v) { return v8f{} + v; }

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

inline v8f vmin(v8f a, v8f b) { return a < b ? a : b; }
inline v8f vmax(v8f a, v8f b) { return a > b ? a : b; }

// erf as the ratio of an odd and an even polynomial on [-4, 4]; beyond it erf
// is +-1 in single precision.
inline v8f erf8(v8f x) {
  x = vmax(vmin(x, splat(4.0f)), splat(-4.0f));
  const v8f x2 = x * x;
  v8f p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = x2 * p + -2.10102402082508e-06f;
  p = x2 * p + -5.69250639462346e-05f;
  p = x2 * p + -7.34990630326855e-04f;
  p = x2 * p + -2.95459980854025e-03f;
  p = x2 * p + -1.60960333262415e-02f;
  p = x * p;
  v8f q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = x2 * q + -1.68282697438203e-03f;
  q = x2 * q + -7.37332916720468e-03f;
  q = x2 * q + -1.42647390514189e-02f;
  return p / q;
}

// e^x for x <= 0 (softmax arguments, after the row's maximum is taken off)
// by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial. n =
// round(x / ln2) comes from adding 1.5 * 2^23, which leaves n in the low bits
// of the sum; those bits, shifted into the exponent field, scale the
// polynomial by 2^n. Below -87.3 the result would leave the normal range: it
// is held there (e^-87.3 counts for nothing beside the maximum's e^0).
inline v8f exp8_nonpositive(v8f x) {
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23
  x = vmax(x, splat(-87.3365447505531f));
  const v8f t = x * 1.44269504088896341f + kRound;
  const v8f n = t - kRound;
  x = x - n * 0.693359375f - n * -2.12194440e-4f;
  const v8f z = x * x;
  v8f y = x * 1.9875691500E-4f + 1.3981999507E-3f;
  y = y * x + 8.3334519073E-3f;
  y = y * x + 4.1665795894E-2f;
  y = y * x + 1.6666665459E-1f;
  y = y * x + 5.0000001201E-1f;
  y = y * z + x + 1.0f;
  return reinterpret_cast<v8f>(reinterpret_cast<v8i>(y) + (reinterpret_cast<v8i>(t) << 23));
}

inline v8f gelu8(v8f x) { return x * 0.5f * (erf8(x * 0.70710678118654752f) + 1.0f); }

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

VELMORANT_KERNEL void exp_rows(float* x, std::size_t rows, std::size_t cols, std::size_t stride, float* sums) {
  if (stride == 0) stride = cols;
  const std::size_t body = cols - cols % kLanes;
  const std::size_t tail = cols - body;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * stride;
    v8f m8 = splat(-INFINITY);
    for (std::size_t i = 0; i < body; i += kLanes) m8 = vmax(m8, load(row + i));
    if (tail) m8 = vmax(m8, load_tail(row + body, tail, -INFINITY));
    const v8f m = splat(hmax(m8));
    v8f s8 = splat(0.0f);
    for (std::size_t i = 0; i < body; i += kLanes) {
      const v8f e = exp8_nonpositive(load(row + i) - m);
      store(row + i, e);
      s8 += e;
    }
    if (tail) {
      // Padding lanes are not summed.
      v8f e = exp8_nonpositive(load_tail(row + body, tail, 0.0f) - m);
      store_tail(row + body, tail, e);
      for (std::size_t i = tail; i < kLanes; ++i) e[i] = 0.0f;
      s8 += e;
    }
    sums[r] = hsum(s8);
  }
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
