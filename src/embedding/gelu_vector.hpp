#pragma once
// The exact (erf) GELU on 8 floats, shared by the element-wise pass and the
// product kernel that applies it as it stores its results: both must give
// the same bits, so both inline this one definition into code built for the
// same instruction set.
#include <cstdint>

// These helpers are always inlined: their by-value vector ABI never crosses a
// call, and the compiler's note on it (checked as the file that includes this
// one ends) is off from here on.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace embedding::encoder_math {

using v8f = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8f splat(float v) { return v8f{} + v; }
[[gnu::always_inline]] inline v8f vmin(v8f a, v8f b) { return a < b ? a : b; }
[[gnu::always_inline]] inline v8f vmax(v8f a, v8f b) { return a > b ? a : b; }

// erf as the ratio of an odd and an even polynomial on [-4, 4]; beyond it erf
// is +-1 in single precision.
[[gnu::always_inline]] inline v8f erf8(v8f x) {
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

[[gnu::always_inline]] inline v8f gelu8(v8f x) { return x * 0.5f * (erf8(x * 0.70710678118654752f) + 1.0f); }

}  // namespace embedding::encoder_math
