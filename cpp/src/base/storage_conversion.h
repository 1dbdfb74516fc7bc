// Conversions between the 32-bit float vectors that enter and leave the index and the
// components it stores, including the Float8 range check and the unit-length normalisation
// of the Cosine space.
//
// Every function reads n floats from `in` and writes n components to `out`, a buffer of at
// least n elements owned by the caller; nothing is allocated. `in` is never modified. All
// arithmetic is single precision (save the fallback norm of the normalising forms), and every
// sum is one accumulator over the components in increasing order. The functions are pure and
// may be called concurrently.
//
// Each is defined for every float. The index refuses NaN and infinities before it stores or
// searches a vector (vector_checks.h); only getDistance hands infinities on to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/e4m3.h"
#include "base/storage_data_type.h"

namespace quiver {

// The smallest value Float8 accepts: -128/127 in single precision (bit pattern 0xBF810204).
inline constexpr float kFloat8Lower = -128.0f / 127.0f;
// The largest value Float8 accepts.
inline constexpr float kFloat8Upper = 1.0f;
// Added to the norm before it is inverted, so that a zero vector stays zero.
inline constexpr float kNormalizationEpsilon = 1e-30f;

// out[i] = x * 127 truncated toward zero, for x = in[i] in [kFloat8Lower, 1]. A NaN component
// is stored as 0. Throws std::domain_error "One or more vectors contain values outside of
// [-1.007874, 1.000000]. Index: {i}, invalid value: {x}" (six decimals) for the first
// component outside the range; nothing is written to out then.
void toFloat8(const float* in, std::size_t n, std::int8_t* out);

// The Float8 form of the unit-length vector: t_i = x_i / 127, inv = 1 / (sqrt(sum t_i^2) + eps),
// out[i] = truncate((t_i * inv) * 127). When that single-precision sum of squares is not a
// normal, finite number (it underflows, as for [1e-20, 0], or overflows), out[i] =
// truncate(x_i / norm * 127) with the norm taken in double precision, so every finite non-zero
// vector becomes a unit vector. A NaN result component is stored as 0. Never throws; a zero
// vector stays zero.
void normalizedToFloat8(const float* in, std::size_t n, std::int8_t* out);

// out[i] = encodeE4M3(in[i]). Throws std::domain_error "E4M3 cannot represent values outside
// of [-448, 448]." if any finite component lies outside that range; nothing is written to out
// then. NaN and infinities become the NaN byte 0xFE.
void toE4M3(const float* in, std::size_t n, E4M3* out);

// The E4M3 form of the unit-length vector: out[i] = encodeE4M3(y_i) with y the result of
// normalizeFloat32. Never throws; NaN components give 0xFE.
void normalizedToE4M3(const float* in, std::size_t n, E4M3* out);

// out[i] = inv * in[i] with inv = 1 / (sqrt(sum in[i]^2) + eps), all in single precision,
// whenever that sum of squares is a normal, finite number. Otherwise (it underflows, as for
// [1e-23, 1e-23], or overflows, as for [1e20, 0]) out[i] = in[i] / norm with the norm taken in
// double precision, so every finite non-zero vector becomes a unit vector. Never throws; a
// zero vector stays zero. out may be the same buffer as in.
void normalizeFloat32(const float* in, std::size_t n, float* out);

// The float a stored Float8 component stands for: q / 127 (so -128 gives kFloat8Lower and 127
// gives exactly 1.0).
inline float decodeFloat8(std::int8_t q) { return static_cast<float>(q) / 127.0f; }

// sqrt(sum in[i]^2).
float euclideanNorm(const float* in, std::size_t n);

// What the typed index needs to know about a stored element type T: float (Float32),
// std::int8_t (Float8) or E4M3. Only the three specialisations exist.
//
//   type                          the StorageDataType of T
//   name                          its display name ("Float32", "Float8", "E4M3")
//   convert(in, n, out)           the plain form: Float32 copies, Float8 is toFloat8,
//                                 E4M3 is toE4M3 (and throw as those do)
//   normalizeAndConvert(in, n, out)  the unit-length form (normalizeFloat32,
//                                 normalizedToFloat8, normalizedToE4M3); never throws
//   decode(component)             the float a stored component stands for
//   norm(in, n)                   the norm that feeds the inner-product augmentation:
//                                 sqrt(sum x^2) for Float32 and E4M3, sqrt(sum (x/127)^2)
//                                 for Float8
template <typename T>
struct StorageTraits;

template <>
struct StorageTraits<float> {
  static constexpr StorageDataType type = StorageDataType::Float32;
  static constexpr const char* name = "Float32";
  // in and out may be the same buffer.
  static void convert(const float* in, std::size_t n, float* out);
  static void normalizeAndConvert(const float* in, std::size_t n, float* out) {
    normalizeFloat32(in, n, out);
  }
  static float decode(float component) { return component; }
  static float norm(const float* in, std::size_t n) { return euclideanNorm(in, n); }
};

template <>
struct StorageTraits<std::int8_t> {
  static constexpr StorageDataType type = StorageDataType::Float8;
  static constexpr const char* name = "Float8";
  static void convert(const float* in, std::size_t n, std::int8_t* out) { toFloat8(in, n, out); }
  static void normalizeAndConvert(const float* in, std::size_t n, std::int8_t* out) {
    normalizedToFloat8(in, n, out);
  }
  static float decode(std::int8_t component) { return decodeFloat8(component); }
  static float norm(const float* in, std::size_t n);
};

template <>
struct StorageTraits<E4M3> {
  static constexpr StorageDataType type = StorageDataType::E4M3;
  static constexpr const char* name = "E4M3";
  static void convert(const float* in, std::size_t n, E4M3* out) { toE4M3(in, n, out); }
  static void normalizeAndConvert(const float* in, std::size_t n, E4M3* out) {
    normalizedToE4M3(in, n, out);
  }
  static float decode(E4M3 component) { return decodeE4M3(component.bits); }
  static float norm(const float* in, std::size_t n) { return euclideanNorm(in, n); }
};

}  // namespace quiver
