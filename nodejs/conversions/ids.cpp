#include "conversions/ids.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "conversions/fast_paths.h"
#include "conversions/values.h"

namespace quiver {

namespace {

[[noreturn]] void throwIdRangeError(const Napi::Value& value, const std::string& what) {
  throw Napi::RangeError::New(value.Env(), what + " must be an integer from 0 to " +
                                               std::to_string(kMaxNumberId) +
                                               " or a BigInt from 0n to 18446744073709551615n; "
                                               "got " +
                                               describeValue(value) + ".");
}

bool isNumberId(double number) {
  // The cast, not std::trunc, tests for a fraction: no library call per id of a long list.
  return number >= 0 && number <= static_cast<double>(kMaxNumberId) &&
         static_cast<double>(static_cast<std::int64_t>(number)) == number;
}

std::uint64_t numberToId(Napi::Env env, double number, const std::string& what) {
  if (!isNumberId(number)) throwIdRangeError(Napi::Number::New(env, number), what);
  return static_cast<std::uint64_t>(number);
}

// Converts numbers[0, count) to ids until the first that is no id (isNumberId), and returns
// its index, or count. A filter may hold a million ids, so blocks of them are checked and
// converted two at a time, with no branch per number: with b = x + 2^52, the bits of b less
// those of 2^52 are x when x is an integer in [0, 2^52) (or -0), and b - 2^52 == x then; a
// number that fails the test or ends up outside [0, 2^52) (negative, fractional below zero,
// 2^52 or more, infinite) leaves a result that does, and NaN fails the test. A block with such
// a number is read again one number at a time, which stops at the exact element.
std::size_t numbersToIds(const double* numbers, std::size_t count, std::uint64_t* ids) {
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kBlock = 64;
  const __m128d two52 = _mm_set1_pd(4503599627370496.0);
  const __m128i two52Bits = _mm_set1_epi64x(0x4330000000000000);
  const __m128i zero = _mm_setzero_si128();
  for (; i + kBlock <= count; i += kBlock) {
    __m128d exact = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    __m128i allBits = zero;
    for (std::size_t j = i; j < i + kBlock; j += 2) {
      const __m128d x = _mm_loadu_pd(numbers + j);
      const __m128d biased = _mm_add_pd(x, two52);
      exact = _mm_and_pd(exact, _mm_cmpeq_pd(_mm_sub_pd(biased, two52), x));
      const __m128i id = _mm_sub_epi64(_mm_castpd_si128(biased), two52Bits);
      allBits = _mm_or_si128(allBits, id);
      // Written before the block is judged: the loop after it rewrites a block it rejects.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ids + j), id);
    }
    const __m128i above52 = _mm_srli_epi64(allBits, 52);
    if (_mm_movemask_pd(exact) == 3 &&
        _mm_movemask_epi8(_mm_cmpeq_epi32(above52, zero)) == 0xFFFF) {
      continue;
    }
    for (std::size_t j = i; j < i + kBlock; ++j) {
      if (!isNumberId(numbers[j])) return j;
      ids[j] = static_cast<std::uint64_t>(numbers[j]);
    }
  }
#endif
  for (; i < count && isNumberId(numbers[i]); ++i) ids[i] = static_cast<std::uint64_t>(numbers[i]);
  return i;
}

bool isTypedArrayOf(const Napi::Value& value, napi_typedarray_type type) {
  return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == type;
}

// The ids of an id list (isIdList holds). elementName(i) names element i in messages; it is
// built only for an element that fails, so valid lists cost no strings.
template <typename Name>
std::vector<std::uint64_t> readIdList(const Napi::Value& value, Name elementName) {
  if (value.IsArray()) {
    return readElements<std::uint64_t>(
        value.As<Napi::Array>(), [&elementName](const Napi::Value& element, std::uint32_t i) {
          if (element.IsNumber()) {
            const double number = element.As<Napi::Number>().DoubleValue();
            if (isNumberId(number)) return static_cast<std::uint64_t>(number);
          }
          return toId(element, elementName(i));
        });
  }
  if (isTypedArrayOf(value, napi_biguint64_array)) {
    const auto ids = value.As<Napi::TypedArrayOf<std::uint64_t>>();
    return std::vector<std::uint64_t>(ids.Data(), ids.Data() + ids.ElementLength());
  }
  const auto typed = value.As<Napi::TypedArrayOf<double>>();
  const double* numbers = typed.Data();
  const std::size_t count = typed.ElementLength();
  std::vector<std::uint64_t> ids(count);
  // The message of the first element that is no id is made after the loop.
  const std::size_t converted = numbersToIds(numbers, count, ids.data());
  if (converted < count) numberToId(value.Env(), numbers[converted], elementName(converted));
  return ids;
}

bool isSet(const Napi::Value& value) {
  if (value.Type() != napi_object) return false;
  const Napi::Value set = value.Env().Global().Get("Set");
  return set.IsFunction() && value.As<Napi::Object>().InstanceOf(set.As<Napi::Function>());
}

}  // namespace

bool isIdValue(const Napi::Value& value) { return value.IsNumber() || value.IsBigInt(); }

std::uint64_t toId(const Napi::Value& value, const std::string& what) {
  if (value.IsNumber()) {
    return numberToId(value.Env(), value.As<Napi::Number>().DoubleValue(), what);
  }
  if (value.IsBigInt()) {
    bool lossless = false;
    const std::uint64_t id = value.As<Napi::BigInt>().Uint64Value(&lossless);
    // Negative BigInts and those of more than 64 bits do not convert losslessly.
    if (!lossless) throwIdRangeError(value, what);
    return id;
  }
  throw Napi::TypeError::New(
      value.Env(), what + " must be a number or a BigInt; got " + describeType(value) + ".");
}

std::uint64_t toIdArgument(const Napi::Value& value, const char* member) {
  // The common case makes no strings.
  if (value.IsNumber()) {
    const double number = value.As<Napi::Number>().DoubleValue();
    if (isNumberId(number)) return static_cast<std::uint64_t>(number);
  }
  if (!isIdValue(value)) {
    throw Napi::TypeError::New(value.Env(),
                               std::string(member) + " missing required argument: 'id' (a number)");
  }
  return toId(value, std::string(member) + " id");
}

bool isIdList(const Napi::Value& value) {
  return value.IsArray() || isTypedArrayOf(value, napi_biguint64_array) ||
         isTypedArrayOf(value, napi_float64_array);
}

std::vector<std::uint64_t> toIdList(const Napi::Value& value, const std::string& member) {
  return readIdList(
      value, [&member](std::size_t i) { return member + " ids[" + std::to_string(i) + "]"; });
}

IdFilter toIdFilter(const Napi::Value& value, const std::string& what) {
  const auto elementName = [&what](std::size_t i) { return what + "[" + std::to_string(i) + "]"; };
  // Arrays and Sets of numbers, the common case, are copied into a typed array in JavaScript
  // first; any other element is left to the checks below, which name it.
  if (value.IsArray() || isSet(value)) {
    if (const auto numbers = fastNumberList(value.Env(), value)) {
      return IdFilter{readIdList(*numbers, elementName)};
    }
  }
  if (isIdList(value)) return IdFilter{readIdList(value, elementName)};
  if (isSet(value)) {
    // Array.from walks the Set in its iteration order in one call.
    const Napi::Object array = value.Env().Global().Get("Array").As<Napi::Object>();
    const Napi::Value values = array.Get("from").As<Napi::Function>().Call(array, {value});
    if (!values.IsArray()) {
      throw Napi::TypeError::New(value.Env(), what + " could not be read as a Set.");
    }
    return IdFilter{readIdList(values, elementName)};
  }
  throw Napi::TypeError::New(value.Env(), what +
                                              " must be an array, a Float64Array, a BigUint64Array "
                                              "or a Set of ids; got " +
                                              describeType(value) + ".");
}

Napi::Value idToJs(Napi::Env env, std::uint64_t id) {
  if (id <= kMaxNumberId) return Napi::Number::New(env, static_cast<double>(id));
  return Napi::BigInt::New(env, id);
}

}  // namespace quiver
