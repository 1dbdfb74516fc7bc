#include "index_object.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addon_data.h"
#include "base/index_errors.h"
#include "base/space_type.h"
#include "base/storage_data_type.h"
#include "calls/environment_shutdown.h"
#include "conversions/conversions.h"
#include "conversions/query_options.h"
#include "conversions/query_output.h"
#include "conversions/vector_input.h"
#include "guarded.h"
#include "index/index_factory.h"
#include "io/streams.h"
#include "promises/async_work.h"
#include "promises/promise_job.h"

namespace quiver {

namespace {

constexpr std::uint8_t kDefaultStorageDataType =
    static_cast<std::uint8_t>(StorageDataType::Float32);

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Capacities and the link count are bounded by the graph (index_options.h); breadths and k by
// the 32-bit values the index takes and reports.
const auto kMaxCapacity = static_cast<std::int64_t>(largestCapacity());
const auto kMaxM = static_cast<std::int64_t>(largestM());

[[noreturn]] void throwTypeError(Napi::Env env, const std::string& message) {
  throw Napi::TypeError::New(env, message);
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

// Words the library's no-metadata and unknown-type failures of a load as the TypeErrors of
// the loading member, and rethrows every other failure unchanged. A buffer given a negative
// dimension count is not "without metadata": it fails as the index does, with a plain Error.
[[noreturn]] void rethrowLoadFailure(Napi::Env env, const LoadError& error,
                                     const LoadExpectations& expected, LoadSource source) {
  if (error.kind() == LoadFailure::UnknownStorage) throwTypeError(env, error.what());
  if (error.kind() == LoadFailure::NoMetadata) {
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
  }
  throw error;
}

std::shared_ptr<Index> loadFromStream(Napi::Env env, const std::shared_ptr<ReadStream>& stream,
                                      const LoadExpectations& expected, LoadSource source) {
  try {
    return loadIndex(stream, expected);
  } catch (const LoadError& error) {
    rethrowLoadFailure(env, error, expected, source);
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

// The vectors and ids of addItems and addItemsAsync; `member` names the caller in messages,
// without its parentheses.
struct AddArguments {
  RowBuffer rows;
  std::vector<std::uint64_t> ids;
};

AddArguments readAddArguments(const Napi::CallbackInfo& info, const std::string& member,
                              std::int32_t dimensions) {
  const Napi::Env env = info.Env();
  const std::string named = member + "()";
  if (!isVectorInput(info[0])) {
    throwTypeError(env, named + " missing required argument: 'vectors' (an array of arrays)");
  }
  AddArguments arguments;
  arguments.rows = toRows(info[0], dimensions, member.c_str(),
                          (named + " expected each element of 'vectors' to be an array").c_str());
  if (isIdList(info[1])) {
    arguments.ids = toIdList(info[1], named.c_str());
  } else if (!info[1].IsUndefined() && !info[1].IsNull()) {
    throwTypeError(env, named +
                            " ids must be an array of numbers or BigInts, a BigUint64Array or a "
                            "Float64Array; got " +
                            describeType(info[1]) + ".");
  }
  return arguments;
}

// An optional signed 32-bit count such as numThreads: -1 when absent or not a number.
std::int32_t readOptionalInt32(const Napi::Value& value, const char* what) {
  return value.IsNumber()
             ? static_cast<std::int32_t>(toIntegerInRange(value, what, kInt32Min, kInt32Max))
             : -1;
}

}  // namespace

Napi::Function IndexObject::defineClass(Napi::Env env) {
  std::vector<PropertyDescriptor> members = {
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
      // The Promise members, after the synchronous ones.
      InstanceMethod<&IndexObject::addItemsAsync>("addItemsAsync"),
      InstanceMethod<&IndexObject::queryAsync>("queryAsync"),
      InstanceMethod<&IndexObject::saveIndexAsync>("saveIndexAsync"),
      InstanceMethod<&IndexObject::toBufferAsync>("toBufferAsync"),
      StaticMethod<&IndexObject::loadIndexAsync>("loadIndexAsync"),
      StaticMethod<&IndexObject::fromBufferAsync>("fromBufferAsync"),
      InstanceMethod<&IndexObject::inspect>(Napi::Symbol::For(env, "nodejs.util.inspect.custom")),
      InstanceMethod<&IndexObject::close>("close"),
  };
  // Symbol.dispose is defined by runtimes that know `using` declarations.
  const Napi::Value dispose = env.Global().Get("Symbol").As<Napi::Object>().Get("dispose");
  if (dispose.IsSymbol()) {
    members.push_back(InstanceMethod<&IndexObject::close>(dispose.As<Napi::Symbol>()));
  }
  return DefineClass(env, "Index", members);
}

Napi::Value IndexObject::close(const Napi::CallbackInfo& info) {
  index_.release();
  reportMemory(info.Env());
  return info.Env().Undefined();
}

IndexObject::~IndexObject() {
  if (reportedMemory_ != 0) {
    Napi::MemoryManagement::AdjustExternalMemory(Env(), -reportedMemory_);
  }
}

namespace {

constexpr const char* kClosedMessage =
    "Index.close() was called; this index can no longer be used.";

// The rejection of a Promise member called after close().
Napi::Error closedError(Napi::Env env) { return Napi::Error::New(env, kClosedMessage); }

}  // namespace

Index* IndexObject::IndexHandle::operator->() const {
  if (!index_) throw std::runtime_error(kClosedMessage);
  return index_.get();
}

std::shared_ptr<Index> IndexObject::IndexHandle::shared() const {
  if (!index_) throw std::runtime_error(kClosedMessage);
  return index_;
}

void IndexObject::reportMemory(Napi::Env env) {
  const auto now = index_.isOpen() ? static_cast<std::int64_t>(index_->memoryUsage()) : 0;
  if (now != reportedMemory_) {
    Napi::MemoryManagement::AdjustExternalMemory(env, now - reportedMemory_);
    reportedMemory_ = now;
  }
}

IndexObject::IndexObject(const Napi::CallbackInfo& info) : Napi::ObjectWrap<IndexObject>(info) {
  const Napi::Env env = info.Env();
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data->adoptedIndex) {
    index_ = std::move(data->adoptedIndex);
    reportMemory(env);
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
  if (!isKnownStorageDataType(static_cast<StorageDataType>(storage))) {
    throwTypeError(env, unknownStorageReceivedMessage());
  }
  parameters.normAugmentation = true;

  const bool reuseDeletedSlots = readReuseOption(env, options, "Index()");

  index_ =
      guarded(env, [&] { return createIndex(static_cast<StorageDataType>(storage), parameters); });
  if (reuseDeletedSlots) index_->setReuseDeletedSlots(true);
  reportMemory(env);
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
  refuseWhilePending(env, Access::Add, "addItem()");
  if (!isVectorInput(info[0])) {
    throwTypeError(env, "addItem() missing required argument: 'vector' (an array)");
  }
  std::vector<float> vector = toVector(info[0], index_->numDimensions());
  std::optional<std::uint64_t> id;
  if (!info[1].IsUndefined() && !info[1].IsNull()) id = toId(info[1], "addItem() id");
  const Napi::Value added = guarded(
      env, [&]() -> Napi::Value { return idToJs(env, index_->addItem(std::move(vector), id)); });
  reportMemory(env);
  return added;
}

Napi::Value IndexObject::addItems(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  refuseWhilePending(env, Access::Add, "addItems()");
  AddArguments arguments = readAddArguments(info, "addItems", index_->numDimensions());
  const std::int32_t numThreads = readOptionalInt32(info[2], "addItems() numThreads");
  const StopOnShutdown stopping(env);
  const Napi::Value added = guarded(env, [&]() -> Napi::Value {
    return idsToJsArray(env, index_->addItems(arguments.rows.take(), arguments.ids, numThreads,
                                              stopping.control()));
  });
  reportMemory(env);
  return added;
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

  const Napi::Value answer = guarded(env, [&]() -> Napi::Value {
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
    const StopOnShutdown stopping(env);
    const BatchQueryResult result =
        options.filter
            ? index_->query(queries, k, options.numThreads, options.queryEf, *options.filter,
                            stopping.control())
            : index_->query(queries, k, options.numThreads, options.queryEf, stopping.control());
    return batchResult(env, result, options.resultForm);
  });
  // Queries on more threads than before lend out new visited marks.
  reportMemory(env);
  return answer;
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
  refuseWhilePending(env, Access::Mark, "markDeleted()");
  if (!isIdValue(info[0])) {
    throwTypeError(env, "markDeleted() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "markDeleted() id");
  guarded(env, [&] { index_->markDeleted(id); });
  return env.Undefined();
}

Napi::Value IndexObject::unmarkDeleted(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  refuseWhilePending(env, Access::Mark, "unmarkDeleted()");
  if (!isIdValue(info[0])) {
    throwTypeError(env, "unmarkDeleted() missing required argument: 'id' (a number)");
  }
  const std::uint64_t id = toId(info[0], "unmarkDeleted() id");
  guarded(env, [&] { index_->unmarkDeleted(id); });
  return env.Undefined();
}

Napi::Value IndexObject::resize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  refuseWhilePending(env, Access::Resize, "resize()");
  if (!info[0].IsNumber()) {
    throwTypeError(env, "resize() missing required argument: 'newSize' (a number)");
  }
  const auto newSize =
      static_cast<std::uint64_t>(toIntegerInRange(info[0], "resize() newSize", 0, kMaxCapacity));
  guarded(env, [&] { index_->resize(newSize); });
  reportMemory(env);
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
  refuseWhilePending(env, Access::Snapshot, "saveIndex()");
  if (!info[0].IsString()) {
    throwTypeError(env, "saveIndex() missing required argument: 'path' (a string)");
  }
  const std::string path = readPath(info[0], "saveIndex()");
  guarded(env, [&] { index_->saveIndex(path); });
  return env.Undefined();
}

Napi::Value IndexObject::toBuffer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  refuseWhilePending(env, Access::Snapshot, "toBuffer()");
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
  // Printing a closed index is no misuse of it.
  if (!index_.isOpen()) return Napi::String::New(env, "Index { closed }");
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
  refuseWhilePending(env, Access::Resize, "setting maxElements");
  if (!value.IsNumber()) throwTypeError(env, "maxElements must be set to a number");
  const auto newSize =
      static_cast<std::uint64_t>(toIntegerInRange(value, "maxElements", 0, kMaxCapacity));
  guarded(env, [&] { index_->resize(newSize); });
  reportMemory(env);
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

namespace {

// What the Promise members read from their options argument, besides their own options.
struct AsyncOptions {
  std::optional<Napi::Object> object;  // the argument, when it is an object
  std::optional<Napi::Object> signal;
};

// The options argument of a Promise member: undefined or null for none, else an object (not
// an array), whose `signal` is read here.
AsyncOptions readAsyncOptions(const Napi::Value& value, const std::string& member) {
  AsyncOptions options;
  if (value.IsUndefined() || value.IsNull()) return options;
  if (value.Type() != napi_object || value.IsArray()) {
    throwTypeError(value.Env(),
                   member + " options must be an object; got " + describeType(value) + ".");
  }
  options.object = value.As<Napi::Object>();
  options.signal = readSignal(*options.object, member);
  return options;
}

std::string abortedBeforeStart(const std::string& member) {
  return member + " was aborted before it started.";
}

// Thrown by work that cannot stop midway when its signal aborted before it began.
struct AbortedBeforeStart {};

void startUnlessStopped(const AsyncJob& job) {
  if (job.stopRequested()) throw AbortedBeforeStart{};
}

// The rejection of a job: an AbortError when it was stopped, else the member's usual error.
// `stopped` words a batch stopped midway.
Napi::Value rejection(Napi::Env env, std::exception_ptr failure, Napi::Value reason,
                      const std::string& member,
                      const std::function<std::string(const BatchStoppedError&)>& stopped) {
  try {
    std::rethrow_exception(failure);
  } catch (const AbortedBeforeStart&) {
    return makeAbortError(env, abortedBeforeStart(member), reason);
  } catch (const BatchStoppedError& error) {
    return makeAbortError(env, stopped(error), reason);
  } catch (...) {
    return failureToJs(env, std::current_exception());
  }
}

}  // namespace

void IndexObject::refuseWhilePending(Napi::Env env, Access mode, const char* member) const {
  for (std::size_t other = 0; other < kAccessModes; ++other) {
    if (pendingAsync_[other] == 0 || !accessesConflict(mode, static_cast<Access>(other))) continue;
    const char* pending = static_cast<Access>(other) == Access::Add
                              ? "an addItemsAsync()"
                              : "a saveIndexAsync() or toBufferAsync()";
    throw Napi::Error::New(env, std::string(member) + " is refused while " + pending +
                                    " on this index is pending; await it first.");
  }
}

std::function<void(Napi::Env)> IndexObject::pendingUntilSettled(std::optional<Access> mode) {
  if (mode) ++pendingAsync_[static_cast<std::size_t>(*mode)];
  auto reference = std::make_shared<Napi::ObjectReference>(Napi::Persistent(Value()));
  return [this, mode, reference](Napi::Env env) {
    if (mode) --pendingAsync_[static_cast<std::size_t>(*mode)];
    // The work may have added elements or lent out new visited marks.
    reportMemory(env);
    reference->Reset();
  };
}

namespace {

Napi::Value submitJob(Napi::Env env, Napi::Promise::Deferred deferred,
                      std::unique_ptr<PromiseJob> job, const AsyncOptions& options) {
  if (options.signal) job->watchSignal(*options.signal);
  AsyncRuntime::of(env).submit(std::move(job));
  return deferred.Promise();
}

// An already-aborted signal rejects at once; nothing is queued.
std::optional<Napi::Value> abortedAtOnce(Napi::Env env, const AsyncOptions& options,
                                         const std::string& member) {
  if (!options.signal || !options.signal->Get("aborted").ToBoolean()) return std::nullopt;
  return rejectedPromise(
      env, makeAbortError(env, abortedBeforeStart(member), options.signal->Get("reason")));
}

}  // namespace

Napi::Value IndexObject::addItemsAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!index_.isOpen()) return rejectedPromise(env, closedError(env).Value());
  const std::string member = "addItemsAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    AddArguments arguments = readAddArguments(info, "addItemsAsync", index_->numDimensions());
    const AsyncOptions options = readAsyncOptions(info[2], member);
    std::int32_t numThreads = -1;
    std::optional<Napi::Function> onProgress;
    if (options.object) {
      numThreads = readCount(*options.object, "numThreads", member);
      const Napi::Value progress = options.object->Get("onProgress");
      if (!progress.IsUndefined()) {
        if (!progress.IsFunction()) {
          throwTypeError(env, member + " options.onProgress must be a function; got " +
                                  describeType(progress) + ".");
        }
        onProgress = progress.As<Napi::Function>();
      }
    }
    auto vectors =
        std::make_shared<Matrix<float>>(guarded(env, [&] { return arguments.rows.take(); }));
    if (auto rejected = abortedAtOnce(env, options, member)) return *rejected;

    auto ids = std::make_shared<std::vector<std::uint64_t>>(std::move(arguments.ids));
    auto added = std::make_shared<std::vector<std::uint64_t>>();
    const auto rows = static_cast<std::uint64_t>(vectors->rows());
    std::shared_ptr<Index> index = index_.shared();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto job = std::make_unique<PromiseJob>(
        env, deferred,
        [index, vectors, ids, added, numThreads](PromiseJob& job) {
          *added = index->addItems(*vectors, *ids, numThreads,
                                   BatchControl{&job.stopFlag(), &job.progressCounter()});
        },
        [added](Napi::Env env) -> Napi::Value { return idsToJsArray(env, *added); },
        [member](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
          return rejection(env, failure, reason, member, [&](const BatchStoppedError& error) {
            return member + " was aborted after inserting " + std::to_string(error.rowsDone()) +
                   " of " + std::to_string(error.rows()) + " vectors.";
          });
        },
        pendingUntilSettled(Access::Add));
    if (onProgress) job->reportProgressTo(*onProgress, rows);
    return submitJob(env, deferred, std::move(job), options);
  });
}

Napi::Value IndexObject::queryAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!index_.isOpen()) return rejectedPromise(env, closedError(env).Value());
  const std::string member = "queryAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    if (!isVectorInput(info[0])) {
      throwTypeError(env, member +
                              " missing required argument: 'vector' (an array or an array of "
                              "arrays)");
    }
    const Napi::Value input = info[0];
    const std::int32_t k =
        info[1].IsNumber()
            ? static_cast<std::int32_t>(toIntegerInRange(info[1], member + " k", 0, kInt32Max))
            : 1;
    const AsyncOptions options = readAsyncOptions(info[2], member);
    // As in query(), the options, the filter included, are read before any vector.
    auto query = std::make_shared<QueryOptions>(guarded(env, [&] {
      return options.object ? toQueryOptions(*options.object, member) : QueryOptions{};
    }));
    const std::int32_t dimensions = index_->numDimensions();
    const bool single = isSingleVector(input, dimensions);
    auto vector = std::make_shared<std::vector<float>>();
    auto queries = std::make_shared<Matrix<float>>(0, 0);
    if (single) {
      *vector = guarded(env, [&] { return toVector(input, dimensions); });
    } else {
      *queries = guarded(env, [&] {
        RowBuffer rows = toRows(input, dimensions, "queryAsync",
                                "queryAsync() expected one- or two-dimensional input data (either "
                                "a single query vector or multiple query vectors)");
        return rows.take();
      });
    }
    if (auto rejected = abortedAtOnce(env, options, member)) return *rejected;

    std::shared_ptr<Index> index = index_.shared();
    auto one = std::make_shared<QueryResult>();
    auto batch = std::make_shared<BatchQueryResult>();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto job = std::make_unique<PromiseJob>(
        env, deferred,
        [index, single, vector, queries, query, k, one, batch](PromiseJob& job) {
          if (single) {
            startUnlessStopped(job);
            *one = query->filter
                       ? index->query(std::move(*vector), k, query->queryEf, *query->filter)
                       : index->query(std::move(*vector), k, query->queryEf);
            return;
          }
          const BatchControl control{&job.stopFlag(), nullptr};
          *batch = query->filter
                       ? index->query(*queries, k, query->numThreads, query->queryEf,
                                      *query->filter, control)
                       : index->query(*queries, k, query->numThreads, query->queryEf, control);
        },
        [single, one, batch, query](Napi::Env env) -> Napi::Value {
          return single ? singleResult(env, *one, query->resultForm)
                        : batchResultForPromise(env, *batch, query->resultForm);
        },
        [member](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
          return rejection(env, failure, reason, member, [&](const BatchStoppedError& error) {
            return member + " was aborted after " + std::to_string(error.rowsDone()) + " of " +
                   std::to_string(error.rows()) + " queries.";
          });
        },
        pendingUntilSettled(std::nullopt));
    return submitJob(env, deferred, std::move(job), options);
  });
}

Napi::Value IndexObject::saveIndexAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!index_.isOpen()) return rejectedPromise(env, closedError(env).Value());
  const std::string member = "saveIndexAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    if (!info[0].IsString()) {
      throwTypeError(env, member + " missing required argument: 'path' (a string)");
    }
    const std::string path = readPath(info[0], member.c_str());
    const AsyncOptions options = readAsyncOptions(info[1], member);
    if (auto rejected = abortedAtOnce(env, options, member)) return *rejected;
    std::shared_ptr<Index> index = index_.shared();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto job = std::make_unique<PromiseJob>(
        env, deferred,
        [index, path](PromiseJob& job) {
          startUnlessStopped(job);
          // A pipe or a device could keep this thread, and the teardown that joins it, waiting.
          index->saveIndex(path, FileKinds::RegularOnly);
        },
        [](Napi::Env env) -> Napi::Value { return env.Undefined(); },
        [member](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
          return rejection(env, failure, reason, member,
                           [&](const BatchStoppedError&) { return abortedBeforeStart(member); });
        },
        pendingUntilSettled(Access::Snapshot));
    return submitJob(env, deferred, std::move(job), options);
  });
}

Napi::Value IndexObject::toBufferAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!index_.isOpen()) return rejectedPromise(env, closedError(env).Value());
  const std::string member = "toBufferAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    const AsyncOptions options = readAsyncOptions(info[0], member);
    if (auto rejected = abortedAtOnce(env, options, member)) return *rejected;
    std::shared_ptr<Index> index = index_.shared();
    auto bytes = std::make_shared<std::string>();
    Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
    auto job = std::make_unique<PromiseJob>(
        env, deferred,
        [index, bytes](PromiseJob& job) {
          startUnlessStopped(job);
          const auto stream = std::make_shared<BufferWriteStream>();
          index->saveIndex(stream);
          *bytes = stream->bytes();
        },
        [bytes](Napi::Env env) -> Napi::Value {
          // The Buffer takes the bytes over, so a large index is not copied on this thread.
          auto* owned = new std::string(std::move(*bytes));
          return Napi::Buffer<char>::NewOrCopy(
              env, owned->data(), owned->size(),
              [](Napi::Env, char*, std::string* data) { delete data; }, owned);
        },
        [member](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
          return rejection(env, failure, reason, member,
                           [&](const BatchStoppedError&) { return abortedBeforeStart(member); });
        },
        pendingUntilSettled(Access::Snapshot));
    return submitJob(env, deferred, std::move(job), options);
  });
}

namespace {

// The loads share everything but their source; `open` makes the stream on the module thread.
Napi::Value loadAsync(Napi::Env env, const std::string& member, const Napi::Value& optionsValue,
                      LoadSource source, std::function<std::shared_ptr<ReadStream>()> open,
                      const std::function<Napi::Value(Napi::Env, std::shared_ptr<Index>)>& wrap) {
  const LoadExpectations expected = readLoadOptions(optionsValue, member.c_str());
  const bool reuse = isObject(optionsValue) &&
                     readReuseOption(env, optionsValue.As<Napi::Object>(), member.c_str());
  const AsyncOptions options =
      isObject(optionsValue) ? readAsyncOptions(optionsValue, member) : AsyncOptions{};
  if (auto rejected = abortedAtOnce(env, options, member)) return *rejected;
  auto loaded = std::make_shared<std::shared_ptr<Index>>();
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  auto job = std::make_unique<PromiseJob>(
      env, deferred,
      [open, expected, reuse, loaded](PromiseJob& job) {
        startUnlessStopped(job);
        *loaded = loadIndex(open(), expected);
        if (reuse) (*loaded)->setReuseDeletedSlots(true);
      },
      [wrap, loaded](Napi::Env env) -> Napi::Value { return wrap(env, std::move(*loaded)); },
      [member, expected, source](Napi::Env env, std::exception_ptr failure, Napi::Value reason) {
        return rejection(
            env,
            [&] {
              // The load's own failures are worded as the synchronous loads word them.
              try {
                std::rethrow_exception(failure);
              } catch (const LoadError& error) {
                try {
                  rethrowLoadFailure(env, error, expected, source);
                } catch (...) {
                  return std::current_exception();
                }
              } catch (...) {
              }
              return failure;
            }(),
            reason, member, [&](const BatchStoppedError&) { return abortedBeforeStart(member); });
      },
      [](Napi::Env) {});
  return submitJob(env, deferred, std::move(job), options);
}

}  // namespace

Napi::Value IndexObject::loadIndexAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::string member = "loadIndexAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    if (!info[0].IsString()) {
      throwTypeError(env, member + " missing required argument: 'path' (a string)");
    }
    const std::string path = readPath(info[0], member.c_str());
    return loadAsync(
        env, member, info[1], LoadSource::File,
        // A pipe or a device could keep this thread, and the teardown that joins it, waiting.
        [path] { return std::make_shared<FileReadStream>(path, FileKinds::RegularOnly); },
        [](Napi::Env env, std::shared_ptr<Index> index) -> Napi::Value {
          return newInstance(env, std::move(index));
        });
  });
}

Napi::Value IndexObject::fromBufferAsync(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::string member = "fromBufferAsync()";
  return rejectOnFailure(env, [&]() -> Napi::Value {
    if (!info[0].IsBuffer()) {
      throwTypeError(env, member + " missing required argument: 'buffer' (a Buffer)");
    }
    const auto buffer = info[0].As<Napi::Buffer<char>>();
    auto bytes = std::make_shared<std::string>(buffer.Data(), buffer.Length());
    return loadAsync(
        env, member, info[1], LoadSource::Buffer,
        [bytes] { return std::make_shared<BufferReadStream>(std::move(*bytes)); },
        [](Napi::Env env, std::shared_ptr<Index> index) -> Napi::Value {
          return newInstance(env, std::move(index));
        });
  });
}

}  // namespace quiver
