#include "conversions/conversions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "addon_data.h"
#include "conversions/fast_paths.h"

namespace quiver {

namespace {

// An array's length says nothing about how many elements it really holds (a sparse array
// of length 2^32 - 1 has none), so the up-front reservation is bounded; a vector that is
// really longer grows as its elements convert.
constexpr std::uint32_t kMaxReservedElements = 1u << 16;

template <typename T, typename Convert>
std::vector<T> readArray(const Napi::Array& array, Convert convert) {
  // The element handles are released when the array is read.
  Napi::HandleScope scope(array.Env());
  std::vector<T> result;
  result.reserve(std::min(array.Length(), kMaxReservedElements));
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    result.push_back(convert(array.Get(i), i));
  }
  return result;
}

template <typename T, typename Convert>
Napi::Array writeArray(Napi::Env env, const T* elements, std::size_t count, Convert convert) {
  Napi::EscapableHandleScope scope(env);
  Napi::Array result = Napi::Array::New(env, count);
  for (std::size_t i = 0; i < count; ++i) {
    result.Set(static_cast<std::uint32_t>(i), convert(elements[i]));
  }
  return scope.Escape(result).As<Napi::Array>();
}

template <typename T, typename Convert>
Napi::Array writeMatrix(Napi::Env env, const Matrix<T>& matrix, Convert convert) {
  Napi::Array rows = Napi::Array::New(env, static_cast<std::size_t>(matrix.rows()));
  for (std::int32_t r = 0; r < matrix.rows(); ++r) {
    Napi::HandleScope scope(env);
    rows.Set(static_cast<std::uint32_t>(r),
             writeArray(env, matrix.row(r), static_cast<std::size_t>(matrix.columns()), convert));
  }
  return rows;
}

// Below this many values the typed array and the JavaScript call cost more than the Node-API
// writes they save.
constexpr std::size_t kMinFastValues = 64;

// `rows` arrays of `columns` values through the fast path, when it is installed and worth it.
std::optional<Napi::Array> fastArrays(Napi::Env env, const float* values, std::size_t rows,
                                      std::size_t columns) {
  if (rows * columns < kMinFastValues) return std::nullopt;
  Napi::Float32Array typed = Napi::Float32Array::New(env, rows * columns);
  std::copy(values, values + rows * columns, typed.Data());
  return fastToArrays(env, typed, rows, columns);
}

// The same for ids, which go as doubles only when every one of them is exact as a number.
std::optional<Napi::Array> fastArrays(Napi::Env env, const std::uint64_t* ids, std::size_t rows,
                                      std::size_t columns) {
  const std::size_t count = rows * columns;
  if (count < kMinFastValues ||
      std::any_of(ids, ids + count, [](std::uint64_t id) { return id > kMaxNumberId; })) {
    return std::nullopt;
  }
  Napi::Float64Array typed = Napi::Float64Array::New(env, count);
  std::copy(ids, ids + count, typed.Data());
  return fastToArrays(env, typed, rows, columns);
}

template <typename T>
std::optional<Napi::Array> fastArray(Napi::Env env, const T* values, std::size_t count) {
  Napi::EscapableHandleScope scope(env);
  const std::optional<Napi::Array> rows = fastArrays(env, values, 1, count);
  if (!rows) return std::nullopt;
  const Napi::Value row = rows->Get(0u);
  if (!row.IsArray()) return std::nullopt;
  return scope.Escape(row).As<Napi::Array>();
}

template <typename T>
std::optional<Napi::Array> fastMatrix(Napi::Env env, const Matrix<T>& matrix) {
  return fastArrays(env, matrix.data(), static_cast<std::size_t>(matrix.rows()),
                    static_cast<std::size_t>(matrix.columns()));
}

// A value as it appears in a message: as JavaScript prints it, BigInts with their "n".
std::string describe(const Napi::Value& value) {
  const std::string text = value.ToString().Utf8Value();
  return value.IsBigInt() ? text + "n" : text;
}

}  // namespace

std::string describeType(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external value";
    case napi_bigint:
      return "a BigInt";
    case napi_object:
      if (value.IsArray()) return "an array";
      if (value.IsTypedArray()) return "a typed array";
      return "an object";
  }
  return "a value of unknown type";
}

namespace {

[[noreturn]] void throwIdRangeError(const Napi::Value& value, const std::string& what) {
  throw Napi::RangeError::New(value.Env(), what + " must be an integer from 0 to " +
                                               std::to_string(kMaxNumberId) +
                                               " or a BigInt from 0n to 18446744073709551615n; "
                                               "got " +
                                               describe(value) + ".");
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

bool isTypedArrayOf(const Napi::Value& value, napi_typedarray_type type) {
  return value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == type;
}

}  // namespace

bool isObject(const Napi::Value& value) {
  const napi_valuetype type = value.Type();
  return type == napi_object || type == napi_function;
}

std::uint32_t toUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }

std::uint8_t toLow8(const Napi::Value& value) {
  return static_cast<std::uint8_t>(toUint32(value) & 0xffu);
}

std::int64_t toInt64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

std::int64_t toIntegerInRange(const Napi::Value& value, const std::string& what, std::int64_t min,
                              std::int64_t max) {
  const double whole = std::trunc(value.As<Napi::Number>().DoubleValue());
  // Written so that NaN fails too.
  if (!(whole >= static_cast<double>(min) && whole <= static_cast<double>(max))) {
    throw Napi::RangeError::New(value.Env(),
                                what + " must be an integer from " + std::to_string(min) + " to " +
                                    std::to_string(max) + "; got " + describe(value) + ".");
  }
  return static_cast<std::int64_t>(whole);
}

bool isIdValue(const Napi::Value& value) { return value.IsNumber() || value.IsBigInt(); }

std::uint64_t toId(const Napi::Value& value, const std::string& what) {
  if (value.IsNumber())
    return numberToId(value.Env(), value.As<Napi::Number>().DoubleValue(), what);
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

bool isIdList(const Napi::Value& value) {
  return value.IsArray() || isTypedArrayOf(value, napi_biguint64_array) ||
         isTypedArrayOf(value, napi_float64_array);
}

namespace {

// The ids of an id list (isIdList holds). elementName(i) names element i in messages; it is
// built only for an element that fails, so valid lists cost no strings.
template <typename Name>
std::vector<std::uint64_t> readIdList(const Napi::Value& value, Name elementName) {
  if (value.IsArray()) {
    return readArray<std::uint64_t>(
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
  std::uint64_t* out = ids.data();
  // A plain loop that stops at the first element that is no id; its message is made after.
  std::size_t i = 0;
  for (; i < count && isNumberId(numbers[i]); ++i) out[i] = static_cast<std::uint64_t>(numbers[i]);
  if (i < count) numberToId(value.Env(), numbers[i], elementName(i));
  return ids;
}

bool isSet(const Napi::Value& value) {
  if (value.Type() != napi_object) return false;
  const Napi::Value set = value.Env().Global().Get("Set");
  return set.IsFunction() && value.As<Napi::Object>().InstanceOf(set.As<Napi::Function>());
}

}  // namespace

std::vector<std::uint64_t> toIdList(const Napi::Value& value, const char* member) {
  return readIdList(value, [member](std::size_t i) {
    return std::string(member) + " ids[" + std::to_string(i) + "]";
  });
}

namespace {

// `length` and `size` only hint at the room needed, up to 2^20 values (8 MB): an array may be
// sparse or shrink while it is read, and a Set subclass may report any size. The copy holds
// exactly the values read, growing past the hint as they come.
constexpr const char* kNumbersAsFloat64Array = R"((function numbersAsFloat64Array(list) {
  const isArray = Array.isArray(list);
  const hint = isArray ? list.length : list.size;
  let numbers = new Float64Array(hint >= 0 && hint <= 1048576 ? hint : 1048576);
  let count = 0;
  const grow = () => {
    const grown = new Float64Array(Math.max(16, 2 * count));
    grown.set(numbers);
    numbers = grown;
  };
  if (isArray) {
    for (let i = 0; i < list.length; i++) {
      const value = list[i];
      if (typeof value !== 'number') return undefined;
      if (count === numbers.length) grow();
      numbers[count++] = value;
    }
  } else {
    for (const value of list) {
      if (typeof value !== 'number') return undefined;
      if (count === numbers.length) grow();
      numbers[count++] = value;
    }
  }
  return count === numbers.length ? numbers : numbers.subarray(0, count);
}))";

// The elements of an array or Set as a Float64Array when every one is a number, else nothing.
std::optional<Napi::Value> numbersAsFloat64Array(const Napi::Value& list) {
  const Napi::Env env = list.Env();
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data == nullptr) return std::nullopt;
  if (data->numbersAsFloat64Array.IsEmpty()) {
    data->numbersAsFloat64Array =
        Napi::Persistent(env.RunScript(kNumbersAsFloat64Array).As<Napi::Function>());
  }
  const Napi::Value numbers = data->numbersAsFloat64Array.Value().Call({list});
  if (!isTypedArrayOf(numbers, napi_float64_array)) return std::nullopt;
  return numbers;
}

}  // namespace

IdFilter toIdFilter(const Napi::Value& value, const std::string& what) {
  const auto elementName = [&what](std::size_t i) { return what + "[" + std::to_string(i) + "]"; };
  // Arrays and Sets of numbers, the common case, are copied into a typed array in JavaScript
  // first; any other element is left to the checks below, which name it.
  if (value.IsArray() || isSet(value)) {
    if (const auto numbers = numbersAsFloat64Array(value)) {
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

Napi::Array idsToJsArray(Napi::Env env, const std::vector<std::uint64_t>& ids) {
  if (auto fast = fastArray(env, ids.data(), ids.size())) return *fast;
  return writeArray(env, ids.data(), ids.size(),
                    [env](std::uint64_t id) { return idToJs(env, id); });
}

std::vector<float> jsArrayToVector(const Napi::Array& array) {
  return readArray<float>(array, [](const Napi::Value& element, std::uint32_t) {
    return static_cast<float>(element.As<Napi::Number>().DoubleValue());
  });
}

Napi::Array vectorToJsArray(Napi::Env env, const std::vector<float>& vector) {
  if (auto fast = fastArray(env, vector.data(), vector.size())) return *fast;
  return writeArray(env, vector.data(), vector.size(),
                    [env](float value) { return Napi::Number::New(env, value); });
}

Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<float>& matrix) {
  if (auto fast = fastMatrix(env, matrix)) return *fast;
  return writeMatrix(env, matrix, [env](float value) { return Napi::Number::New(env, value); });
}

Napi::Array matrixToJsArrays(Napi::Env env, const Matrix<std::uint64_t>& ids) {
  if (auto fast = fastMatrix(env, ids)) return *fast;
  return writeMatrix(env, ids, [env](std::uint64_t id) { return idToJs(env, id); });
}

}  // namespace quiver
