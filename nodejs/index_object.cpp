#include "index_object.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "conversions.h"
#include "guarded.h"
#include "hnswalg/graph_core.h"
#include "index_factory.h"
#include "query_options.h"
#include "query_output.h"
#include "space_type.h"
#include "storage_data_type.h"
#include "streams.h"
#include "vector_input.h"

namespace quiver {

namespace {

constexpr std::uint8_t kDefaultStorageDataType =
    static_cast<std::uint8_t>(StorageDataType::Float32);

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Capacities and the link count are bounded by the graph; breadths and k by the 32-bit
// values the index takes and reports.
constexpr auto kMaxCapacity = static_cast<std::int64_t>(GraphCore::kMaxCapacity);
constexpr auto kMaxM = static_cast<std::int64_t>(GraphCore::kMaxM);

[[noreturn]] void throwTypeError(Napi::Env env, const std::string& message) {
  throw Napi::TypeError::New(env, message);
}

bool isKnownStorageType(std::uint8_t value) {
  return value == static_cast<std::uint8_t>(StorageDataType::Float8) ||
         value == static_cast<std::uint8_t>(StorageDataType::Float32) ||
         value == static_cast<std::uint8_t>(StorageDataType::E4M3);
}

// The reuseDeletedSlots option of the constructor and of the loads: absent or undefined means
// off; anything else but a boolean is a TypeError. Only an own property counts, so a value
// planted on Object.prototype cannot switch it for every index.
bool readReuseOption(Napi::Env env, const Napi::Object& options, const char* member) {
  if (!options.HasOwnProperty("reuseDeletedSlots")) return false;
  const Napi::Value value = options.Get("reuseDeletedSlots");
  if (value.IsUndefined()) return false;
  if (!value.IsBoolean()) {
    throw Napi::TypeError::New(
        env, std::string(member) + " option 'reuseDeletedSlots' must be a boolean");
  }
  return value.As<Napi::Boolean>().Value();
}

// Where a load reads its bytes from: the two differ only in the no-metadata test and text.
enum class LoadSource { File, Buffer };

// The dimension count of the load options: any 32-bit value (a negative one tells a file
// without header that no count was given), refused when the 32-bit reading would wrap it.
std::int32_t readLoadDimensions(const Napi::Value& value, const char* member) {
  return static_cast<std::int32_t>(
      toIntegerInRange(value, std::string(member) + " numDimensions", kInt32Min, kInt32Max));
}

// The options argument of loadIndex and fromBuffer, read once before any byte: the values
// present are the caller's expectations of the data.
LoadExpectations readLoadOptions(const Napi::Value& value, const char* member) {
  LoadExpectations expected;
  if (!isObject(value)) return expected;
  const Napi::Object object = value.As<Napi::Object>();
  if (object.Has("space")) expected.space = static_cast<SpaceType>(toLow8(object.Get("space")));
  if (object.Has("numDimensions")) {
    expected.numDimensions = readLoadDimensions(object.Get("numDimensions"), member);
  }
  if (object.Has("storageDataType")) {
    expected.storageDataType = static_cast<StorageDataType>(toLow8(object.Get("storageDataType")));
  }
  return expected;
}

// Loads through the library, wording its no-metadata and unknown-type failures as TypeErrors
// of this member. A buffer given a negative dimension count is not "without metadata": it
// fails as the index does, with a plain Error.
std::shared_ptr<Index> loadFromStream(Napi::Env env, const std::shared_ptr<ReadStream>& stream,
                                      const LoadExpectations& expected, LoadSource source) {
  try {
    return loadIndex(stream, expected);
  } catch (const LoadError& error) {
    if (error.kind() == LoadFailure::UnknownStorage) throwTypeError(env, error.what());
    if (error.kind() != LoadFailure::NoMetadata) throw;
    if (source == LoadSource::File) {
      throwTypeError(env,
                     "Index file has no metadata. Please provide space, numDimensions, and "
                     "storageDataType options.");
    }
    if (expected.numDimensions.value_or(0) == 0) {
      throwTypeError(env,
                     "Index buffer has no metadata. Please provide space, numDimensions, and "
                     "storageDataType options.");
    }
    throw;
  }
}

// A path argument as UTF-8. A NUL byte would end the path early for the operating system, so
// that another file than the one named would be read or written: such a path is refused.
std::string readPath(const Napi::Value& value, const char* member) {
  std::string path = value.As<Napi::String>().Utf8Value();
  if (path.find('\0') != std::string::npos) {
    throwTypeError(value.Env(), std::string(member) +
                                    " path must not contain a NUL byte; got a path holding one.");
  }
  return path;
}

// An optional signed 32-bit count such as numThreads: -1 when absent or not a number.
std::int32_t readOptionalInt32(const Napi::Value& value, const char* what) {
  return value.IsNumber()
             ? static_cast<std::int32_t>(toIntegerInRange(value, what, kInt32Min, kInt32Max))
             : -1;
}

}  // namespace

Napi::Function IndexObject::defineClass(Napi::Env env) {
  return DefineClass(
      env, "Index",
      {
          InstanceMethod<&IndexObject::addItem>("addItem"),
          InstanceMethod<&IndexObject::addItems>("addItems"),
          InstanceMethod<&IndexObject::query>("query"),
          InstanceMethod<&IndexObject::getVector>("getVector"),
          InstanceMethod<&IndexObject::getVectors>("getVectors"),
          InstanceMethod<&IndexObject::markDeleted>("markDeleted"),
          InstanceMethod<&IndexObject::unmarkDeleted>("unmarkDeleted"),
          InstanceMethod<&IndexObject::resize>("resize"),
          InstanceMethod<&IndexObject::saveIndex>("saveIndex"),
          StaticMethod<&IndexObject::loadIndex>("loadIndex"),
          InstanceMethod<&IndexObject::getDistance>("getDistance"),
          InstanceMethod<&IndexObject::toBuffer>("toBuffer"),
          StaticMethod<&IndexObject::fromBuffer>("fromBuffer"),
          InstanceMethod<&IndexObject::has>("has"),
          InstanceMethod<&IndexObject::toString>("toString"),
          InstanceAccessor<&IndexObject::space>("space"),
          InstanceAccessor<&IndexObject::numDimensions>("numDimensions"),
          InstanceAccessor<&IndexObject::M>("M"),
          InstanceAccessor<&IndexObject::efConstruction>("efConstruction"),
          InstanceAccessor<&IndexObject::maxElements, &IndexObject::setMaxElements>("maxElements"),
          InstanceAccessor<&IndexObject::storageDataType>("storageDataType"),
          InstanceAccessor<&IndexObject::numElements>("numElements"),
          InstanceAccessor<&IndexObject::ids>("ids"),
          InstanceAccessor<&IndexObject::ef, &IndexObject::setEf>("ef"),
          InstanceAccessor<&IndexObject::length>("length"),
          InstanceMethod<&IndexObject::inspect>(
              Napi::Symbol::For(env, "nodejs.util.inspect.custom")),
      });
}

IndexObject::IndexObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexObject>(info) {
  const Napi::Env env = info.Env();
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data->adoptedIndex) {
    index_ = std::move(data->adoptedIndex);
    return;
  }
  if (!isObject(info[0])) {
    throwTypeError(env, "Index() missing required argument: 'options' (an object)");
  }
  const Napi::Object options = info[0].As<Napi::Object>();
  if (!options.Has("space") || !options.Has("numDimensions")) {
    throwTypeError(env, "Index() missing required arguments: 'space' and 'numDimensions'");
  }

  IndexOptions parameters;
  parameters.space = static_cast<SpaceType>(toLow8(options.Get("space")));
  parameters.numDimensions = static_cast<std::int32_t>(
      toIntegerInRange(options.Get("numDimensions"), "Index() numDimensions", 1, kInt32Max));
  const auto readOptional = [&options](const char* name, std::int64_t min, std::int64_t max,
                                       std::uint64_t fallback) -> std::uint64_t {
    if (!options.Has(name)) return fallback;
    return static_cast<std::uint64_t>(
        toIntegerInRange(options.Get(name), std::string("Index() ") + name, min, max));
  };
  parameters.M = readOptional("M", 2, kMaxM, parameters.M);
  parameters.efConstruction =
      readOptional("efConstruction", 0, kInt32Max, parameters.efConstruction);
  // The seed counts its low 32 bits, however large the number.
  if (options.Has("randomSeed")) {
    parameters.randomSeed = static_cast<std::uint64_t>(toInt64(options.Get("randomSeed")));
  }
  parameters.maxElements = readOptional("maxElements", 0, kMaxCapacity, parameters.maxElements);
  const std::uint8_t storage = options.Has("storageDataType")
                                   ? toLow8(options.Get("storageDataType"))
                                   : kDefaultStorageDataType;
  if (!isKnownStorageType(storage)) throwTypeError(env, "Unknown storage data type received.");
  parameters.normAugmentation = true;

  const bool reuseDeletedSlots = readReuseOption(env, options, "Index()");

  index_ =
      guarded(env, [&] { return createIndex(static_cast<StorageDataType>(storage), parameters); });
  if (reuseDeletedSlots) index_->setReuseDeletedSlots(true);
}

Napi::Object IndexObject::newInstance(Napi::Env env, std::shared_ptr<Index> index) {
  AddonData& data = *env.GetInstanceData<AddonData>();
  // Whatever happens to the construction, the index is not left for a later one.
  struct Adoption {
    AddonData& data;
    ~Adoption() { data.adoptedIndex.reset(); }
  } adoption{data};
  data.adoptedIndex = std::move(index);
  return data.indexConstructor.New({});
}

Napi::Value IndexObject::addItem(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isVectorInput(info[0])) {
    throwTypeError(env, "addItem() missing required argument: 'vector' (an array)");
  }
  std::vector<float> vector = toVector(info[0], index_->numDimensions());
  std::optional<std::uint64_t> id;
  if (!info[1].IsUndefined() && !info[1].IsNull()) id = toId(info[1], "addItem() id");
  return guarded(
      env, [&]() -> Napi::Value { return idToJs(env, index_->addItem(std::move(vector), id)); });
}

Napi::Value IndexObject::addItems(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isVectorInput(info[0])) {
    throwTypeError(env, "addItems() missing required argument: 'vectors' (an array of arrays)");
  }
  RowBuffer rows = toRows(info[0], index_->numDimensions(), "addItems",
                          "addItems() expected each element of 'vectors' to be an array");
  std::vector<std::uint64_t> ids;
  if (isIdList(info[1])) {
    ids = toIdList(info[1], "addItems()");
  } else if (!info[1].IsUndefined() && !info[1].IsNull()) {
    throwTypeError(env,
                   "addItems() ids must be an array of numbers or BigInts, a BigUint64Array or a "
                   "Float64Array; got " +
                       describeType(info[1]) + ".");
  }
  const std::int32_t numThreads = readOptionalInt32(info[2], "addItems() numThreads");
  return guarded(env, [&]() -> Napi::Value {
    return idsToJsArray(env, index_->addItems(rows.take(), ids, numThreads));
  });
}

Napi::Value IndexObject::query(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isVectorInput(info[0])) {
    throwTypeError(env,
                   "query() missing required argument: 'vector' (an array or an array of arrays)");
  }
  const Napi::Value input = info[0];
  const std::int32_t k =
      info[1].IsNumber()
          ? static_cast<std::int32_t>(toIntegerInRange(info[1], "query() k", 0, kInt32Max))
          : 1;

  return guarded(env, [&]() -> Napi::Value {
    // The options are read, the filter included, before any vector or search.
    QueryOptions options;
    if (isQueryOptions(info[2])) {
      options = toQueryOptions(info[2].As<Napi::Object>(), "query()");
    } else {
      options.numThreads = readOptionalInt32(info[2], "query() numThreads");
      options.queryEf = readOptionalInt32(info[3], "query() queryEf");
    }
    const std::int32_t dimensions = index_->numDimensions();
    if (isSingleVector(input, dimensions)) {
      std::vector<float> vector = toVector(input, dimensions);
      const QueryResult result =
          options.filter ? index_->query(std::move(vector), k, options.queryEf, *options.filter)
                         : index_->query(std::move(vector), k, options.queryEf);
      return singleResult(env, result, options.resultForm);
    }
    RowBuffer rows = toRows(input, dimensions, "query",
                            "query() expected one- or two-dimensional input data (either a "
                            "single query vector or multiple query vectors)");
    const Matrix<float> queries = rows.take();
    const BatchQueryResult result =
        options.filter
            ? index_->query(queries, k, options.numThreads, options.queryEf, *options.filter)
            : index_->query(queries, k, options.numThreads, options.queryEf);
    return batchResult(env, result, options.resultForm);
  });
}

Napi::Value IndexObject::getVector(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isIdValue(info[0])) {
    throwTypeError(env, "getVector() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "getVector() id");
  return guarded(env, [&]() -> Napi::Value { return vectorToJsArray(env, index_->getVector(id)); });
}

Napi::Value IndexObject::getVectors(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isIdList(info[0])) {
    throwTypeError(env, "getVectors() missing required argument: 'ids' (an array of numbers)");
  }
  const std::vector<std::uint64_t> ids = toIdList(info[0], "getVectors()");
  return guarded(env,
                 [&]() -> Napi::Value { return matrixToJsArrays(env, index_->getVectors(ids)); });
}

Napi::Value IndexObject::markDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isIdValue(info[0])) {
    throwTypeError(env, "markDeleted() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "markDeleted() id");
  guarded(env, [&] { index_->markDeleted(id); });
  return env.Undefined();
}

Napi::Value IndexObject::unmarkDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isIdValue(info[0])) {
    throwTypeError(env, "unmarkDeleted() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "unmarkDeleted() id");
  guarded(env, [&] { index_->unmarkDeleted(id); });
  return env.Undefined();
}

Napi::Value IndexObject::resize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!info[0].IsNumber()) {
    throwTypeError(env, "resize() missing required argument: 'newSize' (a number)");
  }
  const auto newSize =
      static_cast<std::uint64_t>(toIntegerInRange(info[0], "resize() newSize", 0, kMaxCapacity));
  guarded(env, [&] { index_->resize(newSize); });
  return env.Undefined();
}

Napi::Value IndexObject::getDistance(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 2 || !isVectorInput(info[0]) || !isVectorInput(info[1])) {
    throwTypeError(env, "getDistance() missing required arguments: 'a' and 'b' (both arrays)");
  }
  std::vector<float> a = toVector(info[0], index_->numDimensions());
  std::vector<float> b = toVector(info[1], index_->numDimensions());
  return guarded(env, [&]() -> Napi::Value {
    return Napi::Number::New(env, index_->getDistance(std::move(a), std::move(b)));
  });
}

Napi::Value IndexObject::has(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!isIdValue(info[0])) {
    throwTypeError(env, "has() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "has() id");
  return guarded(env, [&]() -> Napi::Value { return Napi::Boolean::New(env, index_->hasId(id)); });
}

Napi::Value IndexObject::saveIndex(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!info[0].IsString()) {
    throwTypeError(env, "saveIndex() missing required argument: 'path' (a string)");
  }
  const std::string path = readPath(info[0], "saveIndex()");
  guarded(env, [&] { index_->saveIndex(path); });
  return env.Undefined();
}

Napi::Value IndexObject::toBuffer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    const auto stream = std::make_shared<BufferWriteStream>();
    index_->saveIndex(stream);
    const std::string bytes = stream->bytes();
    return Napi::Buffer<char>::Copy(env, bytes.data(), bytes.size());
  });
}

Napi::Value IndexObject::loadIndex(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!info[0].IsString()) {
    throwTypeError(env, "loadIndex() missing required argument: 'path' (a string)");
  }
  const std::string path = readPath(info[0], "loadIndex()");
  const LoadExpectations options = readLoadOptions(info[1], "loadIndex()");
  const bool reuse =
      isObject(info[1]) && readReuseOption(env, info[1].As<Napi::Object>(), "loadIndex()");
  return guarded(env, [&]() -> Napi::Value {
    const auto stream = std::make_shared<FileReadStream>(path);
    std::shared_ptr<Index> index = loadFromStream(env, stream, options, LoadSource::File);
    if (reuse) index->setReuseDeletedSlots(true);
    return newInstance(env, std::move(index));
  });
}

Napi::Value IndexObject::fromBuffer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!info[0].IsBuffer()) {
    throwTypeError(env, "fromBuffer() missing required argument: 'buffer' (a Buffer)");
  }
  const auto buffer = info[0].As<Napi::Buffer<char>>();
  std::string bytes(buffer.Data(), buffer.Length());
  const LoadExpectations options = readLoadOptions(info[1], "fromBuffer()");
  const bool reuse =
      isObject(info[1]) && readReuseOption(env, info[1].As<Napi::Object>(), "fromBuffer()");
  return guarded(env, [&]() -> Napi::Value {
    const auto stream = std::make_shared<BufferReadStream>(std::move(bytes));
    std::shared_ptr<Index> index = loadFromStream(env, stream, options, LoadSource::Buffer);
    if (reuse) index->setReuseDeletedSlots(true);
    return newInstance(env, std::move(index));
  });
}

Napi::Value IndexObject::toString(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    const std::string text =
        "Index(space=" + index_->spaceName() +
        ", dimensions=" + std::to_string(index_->numDimensions()) +
        ", storageDatatType=" + storageDataTypeName(index_->storageDataType()) +
        ", M=" + std::to_string(index_->M()) +
        ", efConstruction=" + std::to_string(index_->efConstruction()) +
        ", numElements=" + std::to_string(index_->numElements()) +
        ", maxElements=" + std::to_string(index_->maxElements()) + ")";
    return Napi::String::New(env, text);
  });
}

Napi::Value IndexObject::inspect(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value {
    const std::string text =
        "Index { space: '" + index_->spaceName() +
        "', dimensions: " + std::to_string(index_->numDimensions()) + ", storageDataType: '" +
        storageDataTypeName(index_->storageDataType()) + "', M: " + std::to_string(index_->M()) +
        ", efConstruction: " + std::to_string(index_->efConstruction()) +
        ", numElements: " + std::to_string(index_->numElements()) +
        ", maxElements: " + std::to_string(index_->maxElements()) + " }";
    return Napi::String::New(env, text);
  });
}

Napi::Value IndexObject::space(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<std::uint8_t>(index_->space()));
}

Napi::Value IndexObject::numDimensions(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), index_->numDimensions());
}

Napi::Value IndexObject::M(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(index_->M()));
}

Napi::Value IndexObject::efConstruction(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(index_->efConstruction()));
}

Napi::Value IndexObject::maxElements(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(index_->maxElements()));
}

void IndexObject::setMaxElements(const Napi::CallbackInfo& info, const Napi::Value& value) {
  const Napi::Env env = info.Env();
  if (!value.IsNumber()) throwTypeError(env, "maxElements must be set to a number");
  const auto newSize =
      static_cast<std::uint64_t>(toIntegerInRange(value, "maxElements", 0, kMaxCapacity));
  guarded(env, [&] { index_->resize(newSize); });
}

Napi::Value IndexObject::storageDataType(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<std::uint8_t>(index_->storageDataType()));
}

Napi::Value IndexObject::numElements(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(index_->numElements()));
}

Napi::Value IndexObject::ids(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return guarded(env, [&]() -> Napi::Value { return idsToJsArray(env, index_->ids()); });
}

Napi::Value IndexObject::ef(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), index_->ef());
}

void IndexObject::setEf(const Napi::CallbackInfo& info, const Napi::Value& value) {
  const Napi::Env env = info.Env();
  if (!value.IsNumber()) throwTypeError(env, "ef must be set to a number");
  const auto ef = static_cast<std::uint64_t>(toIntegerInRange(value, "ef", 0, kInt32Max));
  guarded(env, [&] { index_->setEf(ef); });
}

Napi::Value IndexObject::length(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(index_->idCount()));
}

}  // namespace quiver
