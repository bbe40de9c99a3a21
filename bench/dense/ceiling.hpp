// The processor's 256-bit arithmetic ceiling for the unfused and fused update families
// (ceiling_avx2.cpp, built with the AVX2 flags; call only when the AVX2 path is on).
#pragma once

struct ArithmeticCeiling {
  /// GFLOP/s of v ← v − b·a as a rounded multiply and a rounded subtraction.
  double unfused = 0.0;
  /// GFLOP/s of v ← v − b·a as one multiply-add.
  double fused = 0.0;
};

ArithmeticCeiling arithmetic_ceiling();
