#include "hnswalg/graph_serialisation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/checked_arithmetic.h"
#include "hnswalg/graph_assert.h"
#include "hnswalg/graph_invariants.h"
#include "hnswalg/raw_block.h"

namespace quiver {

// Fields 1-13, as stored.
struct BodyParameters {
  std::uint64_t linksAt = 0;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
  std::uint64_t recordSize = 0;
  std::uint64_t labelAt = 0;
  std::uint64_t vectorAt = 0;
  std::int32_t topLevel = 0;
  std::uint32_t entryPoint = 0;
  std::uint64_t maxUpperLinks = 0;
  std::uint64_t maxBaseLinks = 0;
  std::uint64_t M = 0;
  double levelScale = 0.0;
  std::uint64_t efConstruction = 0;
};

namespace {

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
// First read of a stream whose size is unknown; later reads double it.
constexpr std::uint64_t kFirstUnsizedRead = std::uint64_t{1} << 20;
constexpr std::uint64_t kSmallestListBuffer = 4096;
// The records are read and checked in runs of about this many bytes (whole records), small
// enough to stay in the cache between the two.
constexpr std::uint64_t kRecordRunBytes = std::uint64_t{1} << 20;
// A stored level multiplier may differ this much (relatively) from 1 / ln(M_).
constexpr double kLevelScaleTolerance = 1e-4;

std::string text(std::uint64_t value) { return std::to_string(value); }

std::string sixDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// a * b in decimal, or the two factors when the product does not fit in 64 bits.
std::string productText(std::uint64_t a, std::uint64_t b) {
  const auto product = checkedProduct(a, b);
  return product ? text(*product) : text(a) + " * " + text(b);
}

[[noreturn]] void throwCorrupted(const std::string& detail) {
  throw std::runtime_error("Index seems to be corrupted or unsupported. " + detail);
}

// A count of bytes held in memory, as readFailure reports it.
std::int64_t signedCount(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes); }

[[noreturn]] void throwShortRecords(std::uint64_t wanted, std::uint64_t got) {
  throw std::runtime_error("Tried to read " + text(wanted) +
                           " bytes from stream, but only received " + text(got) + " bytes!");
}

[[noreturn]] void throwSeekFailure(std::uint64_t offset, std::int64_t position,
                                   std::uint64_t total) {
  throwCorrupted("Seeked to " + text(offset) +
                 " bytes to read linked list, but resulting stream position was " +
                 std::to_string(position) + " (of total file size " + text(total) + " bytes).");
}

[[noreturn]] void throwExtraData() {
  throwCorrupted("After reading all linked lists, extra data remained at the end of the index.");
}

// Fields 1-13, with the two checks that need nothing else: an offset beyond the stream and
// an entry point outside the elements.
BodyParameters readStoredParameters(ReadStream& stream, bool sized, std::uint64_t total) {
  BodyParameters p;
  readScalar(stream, p.linksAt);
  if (sized && p.linksAt > total) {
    throw std::domain_error("Index appears to contain corrupted data; level 0 offset parameter (" +
                            text(p.linksAt) + ") exceeded size of index file (" + text(total) +
                            ").");
  }
  readScalar(stream, p.capacity);
  readScalar(stream, p.count);
  readScalar(stream, p.recordSize);
  readScalar(stream, p.labelAt);
  readScalar(stream, p.vectorAt);
  readScalar(stream, p.topLevel);
  readScalar(stream, p.entryPoint);
  const bool emptyBody = p.count == 0 && p.entryPoint == GraphCore::kNoEntryPoint;
  if (!emptyBody && p.entryPoint >= p.count) {
    throwCorrupted("Entry point into HNSW data structure was at element index " +
                   text(p.entryPoint) + ", but only " + text(p.count) +
                   " elements are present in the index.");
  }
  readScalar(stream, p.maxUpperLinks);
  readScalar(stream, p.maxBaseLinks);
  readScalar(stream, p.M);
  readScalar(stream, p.levelScale);
  readScalar(stream, p.efConstruction);
  return p;
}

// M_ and the list capacities derived from it, which every list access trusts.
void checkLinkParameters(const BodyParameters& p) {
  if (p.M < 2 || p.M > GraphCore::kMaxM) {
    throwCorrupted("M_ is " + text(p.M) + ", but it must lie between 2 and " +
                   text(GraphCore::kMaxM) + ".");
  }
  if (p.maxUpperLinks != p.M || p.maxBaseLinks != 2 * p.M) {
    throwCorrupted("The link lists hold " + text(p.maxUpperLinks) +
                   " links in the upper layers and " + text(p.maxBaseLinks) +
                   " in layer 0, but M_ = " + text(p.M) + " gives " + text(p.M) + " and " +
                   text(2 * p.M) + ".");
  }
}

struct RecordLayout {
  std::uint64_t recordSize;
  std::uint64_t linksAt;
  std::uint64_t vectorAt;
  std::uint64_t labelAt;
};

// The stored record layout against the one M_ and the space's vector size give.
void checkRecordLayout(const BodyParameters& p, const RecordLayout& expected) {
  if (p.recordSize != expected.recordSize) {
    throw std::domain_error(
        "Storage data type does not match the index data being loaded; expected " +
        text(expected.recordSize) + " bytes per element, but loaded data contains " +
        text(p.recordSize) +
        " bytes per element. Data being loaded might not be a Quiver index, may be corrupt, or "
        "may be using a different storage data type.");
  }
  if (p.linksAt != expected.linksAt || p.vectorAt != expected.vectorAt ||
      p.labelAt != expected.labelAt) {
    throwCorrupted("The element records place the links at byte " + text(p.linksAt) +
                   ", the vector at byte " + text(p.vectorAt) + " and the label at byte " +
                   text(p.labelAt) + ", but their layout puts them at " + text(expected.linksAt) +
                   ", " + text(expected.vectorAt) + " and " + text(expected.labelAt) + ".");
  }
}

// The values later insertions and searches trust without checking.
void checkGraphParameters(const BodyParameters& p) {
  if (!std::isfinite(p.levelScale) || p.levelScale <= 0.0) {
    throwCorrupted("The level multiplier (" + sixDecimals(p.levelScale) +
                   ") is not a finite positive number.");
  }
  const double expectedScale = 1.0 / std::log(static_cast<double>(p.M));
  if (std::fabs(p.levelScale - expectedScale) > kLevelScaleTolerance * expectedScale) {
    throwCorrupted("The level multiplier (" + sixDecimals(p.levelScale) +
                   ") does not belong to M_ = " + text(p.M) + ", which gives " +
                   sixDecimals(expectedScale) + ".");
  }
  if (p.efConstruction < p.M) {
    throwCorrupted("efConstruction (" + text(p.efConstruction) + ") is below M_ (" + text(p.M) +
                   ").");
  }
  if (p.capacity > GraphCore::kMaxCapacity) {
    throwCorrupted("The capacity (" + text(p.capacity) + ") exceeds the largest possible, " +
                   text(GraphCore::kMaxCapacity) + " elements.");
  }
  if (p.count > p.capacity) {
    throwCorrupted("The index holds " + text(p.count) + " elements, more than its capacity of " +
                   text(p.capacity) + ".");
  }
  if (p.count == 0 && p.topLevel != -1) {
    throwCorrupted("An empty index has top level " + std::to_string(p.topLevel) +
                   " instead of -1.");
  }
  if (p.count > 0 && p.topLevel < 0) {
    throwCorrupted("An index of " + text(p.count) + " elements has top level " +
                   std::to_string(p.topLevel) + ".");
  }
}

// The most bytes the upper-block region of a body can hold: n size fields and, per element,
// lists up to top_level. Saturates.
std::uint64_t upperRegionBound(const BodyParameters& p, std::uint64_t listSize) {
  const auto lists = checkedProduct(static_cast<std::uint64_t>(std::max(p.topLevel, 0)), listSize);
  const auto perElement = lists ? checkedSum(*lists, sizeof(std::uint32_t)) : std::nullopt;
  const auto bound = perElement ? checkedProduct(p.count, *perElement) : std::nullopt;
  return bound ? *bound : kMaxUint64;
}

// The checks of one stored upper-block size s of element i, shared by the validation pass
// and the walk that builds the blocks.
void checkUpperBlockSize(std::uint64_t element, std::uint32_t size, std::uint64_t listSize,
                         std::int32_t topLevel) {
  if (size % listSize != 0) {
    throwCorrupted("The linked lists of element " + text(element) + " take " + text(size) +
                   " bytes, which is not a multiple of the list size (" + text(listSize) +
                   " bytes).");
  }
  const std::uint64_t layers = size / listSize;
  if (topLevel < 0 || layers > static_cast<std::uint64_t>(topLevel)) {
    throwCorrupted("Element " + text(element) + " has linked lists up to layer " + text(layers) +
                   ", above the top level " + std::to_string(topLevel) + ".");
  }
}

// Reads `wanted` bytes of records from a stream of unknown size into `staged`, which grows
// only as fast as bytes arrive, so a body that claims more records than it holds cannot
// make it allocate for them.
void stageRecords(ReadStream& stream, std::uint64_t wanted, RawBlock& staged) {
  std::uint64_t got = 0;
  while (got < wanted) {
    const std::uint64_t doubled = staged.size() > wanted / 2 ? wanted : staged.size() * 2;
    const std::uint64_t size = std::max(std::min(wanted, kFirstUnsizedRead), doubled);
    if (!staged.reallocate(size)) {
      throw std::runtime_error("Not enough memory: loadIndex failed to allocate level0 (" +
                               text(size) + " bytes)");
    }
    const std::uint64_t asked = size - got;
    const std::int64_t received =
        stream.readBytes(staged.data() + got, static_cast<std::size_t>(asked));
    if (received > 0) got += static_cast<std::uint64_t>(received);
    if (received < 0 || static_cast<std::uint64_t>(received) != asked)
      throwShortRecords(wanted, got);
  }
}

// The records of a body that starts at `first` on a source of `total` bytes: their byte count,
// once it is proven that they fit. The messages are those of a seek past the end.
std::uint64_t requireRecordsFit(const BodyParameters& p, std::uint64_t total, std::uint64_t first) {
  const std::uint64_t available = total > first ? total - first : 0;
  const auto records = checkedProduct(p.recordSize, p.count);
  if (!records || *records > available) {
    const auto end = records ? checkedSum(first, *records) : std::nullopt;
    if (end && *end <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throwSeekFailure(*end, static_cast<std::int64_t>(*end), total);
    }
    throwCorrupted("The index claims " + text(p.count) + " elements of " + text(p.recordSize) +
                   " bytes each, more than the " + text(available) + " bytes that follow.");
  }
  return *records;
}

// The upper-block region of a body on a source of `total` bytes, from offset `from`: for each
// element i in order a 4-byte size s and s bytes. Proves that every size fits the element's
// lists (checkUpperBlockSize) and the source, and that the region ends exactly at the end;
// visit(i, offset, s) hears of each element's block (offset: of its first byte). `bytes` reads
// the size fields: read4(offset, value) gives how many of the 4 bytes at offset arrived.
template <typename Bytes, typename Visit>
void walkUpperRegion(Bytes& bytes, const BodyParameters& p, std::uint64_t total, std::uint64_t from,
                     std::uint64_t listSize, Visit&& visit) {
  std::uint64_t position = from;
  for (std::uint64_t i = 0; i < p.count; ++i) {
    if (position >= total) {
      throwSeekFailure(from + 4 * i, static_cast<std::int64_t>(position), total);
    }
    std::uint32_t size = 0;
    const std::uint64_t got = bytes.read4(position, size);
    if (got < sizeof size) throw readFailure(sizeof size, static_cast<std::int64_t>(got));
    position += sizeof size;
    if (size > 0) {
      if (size > total - position) {
        throwCorrupted("Advancing to the next linked list requires " + text(size) +
                       " additional bytes (from position " + text(position) +
                       "), but index data only has " + text(total) + " bytes in total.");
      }
      checkUpperBlockSize(i, size, listSize, p.topLevel);
    }
    visit(i, position, size);
    position += size;
  }
  if (position != total) throwExtraData();
}

// The size fields of a region in memory.
struct MemoryBytes {
  const unsigned char* data;
  std::uint64_t size;
  std::uint64_t read4(std::uint64_t offset, std::uint32_t& value) const {
    const std::uint64_t got = std::min<std::uint64_t>(sizeof value, size - offset);
    std::memcpy(&value, data + offset, static_cast<std::size_t>(got));
    return got;
  }
};

// The size fields of a region read from a stream through a window of a few large reads, so
// that walking the sizes of a million elements costs a few dozen reads rather than a million.
class StreamWindow {
 public:
  StreamWindow(ReadStream& stream, std::uint64_t total) : stream_(stream), total_(total) {}

  std::uint64_t read4(std::uint64_t offset, std::uint32_t& value) {
    if (offset < start_ || offset - start_ + sizeof value > filled_) refill(offset);
    const std::uint64_t got = std::min<std::uint64_t>(sizeof value, filled_ - (offset - start_));
    std::memcpy(&value, window_.data() + (offset - start_), static_cast<std::size_t>(got));
    return got;
  }

 private:
  static constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;

  void refill(std::uint64_t offset) {
    start_ = offset;
    filled_ = 0;
    const std::uint64_t wanted = std::min(kWindow, total_ - offset);
    if (window_.size() < wanted && !window_.reallocate(wanted)) {
      throw std::runtime_error("Not enough memory: loadIndex failed to allocate a buffer of " +
                               text(wanted) + " bytes");
    }
    if (!stream_.seekTo(static_cast<std::int64_t>(offset))) return;
    const std::int64_t got = stream_.readBytes(window_.data(), static_cast<std::size_t>(wanted));
    filled_ = got > 0 ? static_cast<std::uint64_t>(got) : 0;
  }

  ReadStream& stream_;
  std::uint64_t total_;
  RawBlock window_;
  std::uint64_t start_ = 0;
  std::uint64_t filled_ = 0;
};

// The validation pass over a stream of known size, from `start` (the first record): proves
// that the records and every length-prefixed upper block lie within the stream and that
// nothing follows them, then returns to `start`. Reads the upper-block region only, in a few
// large reads.
void validateSizedBody(ReadStream& stream, const BodyParameters& p, std::uint64_t total,
                       std::int64_t start, std::uint64_t listSize) {
  const auto first = static_cast<std::uint64_t>(start);
  const std::uint64_t records = requireRecordsFit(p, total, first);
  StreamWindow window(stream, total);
  walkUpperRegion(window, p, total, first + records, listSize,
                  [](std::uint64_t, std::uint64_t, std::uint32_t) {});
  if (!stream.seekTo(start)) {
    throw std::runtime_error("Failed to seek back to position " + std::to_string(start) +
                             " of the stream.");
  }
}

// Reads what is left of the stream, but never more than `limit` + 1 bytes, into one
// buffer: large reads into a buffer that starts at `initial` bytes and doubles while the
// stream keeps filling it. Returns the buffer cut to the bytes that arrived.
void readListBuffer(ReadStream& stream, std::uint64_t initial, std::uint64_t limit,
                    RawBlock& buffer) {
  const std::uint64_t most = limit == kMaxUint64 ? limit : limit + 1;
  std::uint64_t size = std::max<std::uint64_t>(1, std::min(initial, most));
  if (!buffer.reallocate(size)) {
    throw std::runtime_error(
        "Not enough memory: loadIndex failed to allocate a linked list buffer of " + text(size) +
        " bytes");
  }
  std::uint64_t filled = 0;
  for (;;) {
    const std::uint64_t asked = size - filled;
    const std::int64_t received =
        stream.readBytes(buffer.data() + filled, static_cast<std::size_t>(asked));
    if (received > 0) filled += static_cast<std::uint64_t>(received);
    if (received < 0 || static_cast<std::uint64_t>(received) != asked || size == most) break;
    const std::uint64_t doubled = size > most / 2 ? most : size * 2;
    if (!buffer.reallocate(doubled)) {
      throw std::runtime_error(
          "Failed to resize linked list buffer to double its previous size (from " + text(size) +
          " to " + text(doubled) + ")");
    }
    size = doubled;
  }
  if (!buffer.reallocate(filled)) {
    throw std::runtime_error("Failed to resize linked list buffer to the number of bytes read (" +
                             text(filled) + ")");
  }
}

void throwEntryWithoutLists(std::uint32_t entryPoint) {
  throwCorrupted("Entry point into HNSW data structure was at element index " + text(entryPoint) +
                 ", but no linked list was present at that index.");
}

std::string capitalised(std::string sentence) {
  if (!sentence.empty())
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return sentence;
}

}  // namespace

BodyParameters GraphSerialisation::readParameters(GraphCore& g, ReadStream& stream, bool sized,
                                                  std::uint64_t total) {
  const BodyParameters p = readStoredParameters(stream, sized, total);
  checkLinkParameters(p);
  g.M_ = p.M;
  g.max_upper_links = p.M;
  g.max_base_links = 2 * p.M;
  g.computeLayout();
  checkRecordLayout(p, {g.record_size, g.links_at, g.vector_at, g.label_at});
  checkGraphParameters(p);
  g.efConstruction_ = p.efConstruction;
  g.level_scale = p.levelScale;
  return p;
}

void GraphSerialisation::write(const GraphCore& g, WriteStream& stream) {
  const std::uint64_t count = g.cur_element_count.load();
  writeScalar(stream, g.links_at);
  writeScalar(stream, g.maxElements());
  writeScalar(stream, count);
  writeScalar(stream, g.record_size);
  writeScalar(stream, g.label_at);
  writeScalar(stream, g.vector_at);
  writeScalar(stream, g.top_level.load());
  writeScalar(stream, g.entry_point.load());
  writeScalar(stream, g.max_upper_links);
  writeScalar(stream, g.max_base_links);
  writeScalar(stream, g.M_);
  writeScalar(stream, g.level_scale);
  writeScalar(stream, g.efConstruction_);

  // The records were allocated, so their byte count fits.
  const std::uint64_t records = count * g.record_size;
  if (records > 0 && !stream.writeBytes(g.slots.records(), static_cast<std::size_t>(records))) {
    throw writeFailure(records);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int32_t top = g.topLayerOf(static_cast<std::uint32_t>(i));
    const auto bytes = top > 0 ? checkedProduct(static_cast<std::uint64_t>(top), g.upper_list_size)
                               : std::optional<std::uint64_t>(0);
    if (!bytes || *bytes > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error("The upper layers of element " + text(i) +
                               " are too large to be saved.");
    }
    const auto size = static_cast<std::uint32_t>(*bytes);
    writeScalar(stream, size);
    if (size > 0 && !stream.writeBytes(g.upperBlockOf(static_cast<std::uint32_t>(i)), size))
      throw writeFailure(size);
  }
}

void GraphSerialisation::read(GraphCore& g, ReadStream& stream, std::uint64_t requestedCapacity) {
  graphAssert(g.maxElements_ == 0 && g.cur_element_count.load() == 0,
              "a graph body is read into a fresh graph");
  const bool sized = stream.isSizeKnown() && stream.totalSize() >= 0;
  const std::uint64_t total = sized ? static_cast<std::uint64_t>(stream.totalSize()) : 0;

  const BodyParameters p = readParameters(g, stream, sized, total);

  const std::uint64_t count = p.count;
  const std::uint64_t listSize = g.upper_list_size;
  const std::uint64_t capacity =
      requestedCapacity > 0 && requestedCapacity >= count ? requestedCapacity : p.capacity;
  const std::int64_t start = sized ? stream.position() : -1;
  const bool validated = sized && start >= 0;

  // Before anything large is allocated: a sized stream proves the whole body fits; from any
  // other stream the records are read first, into memory that grows only as they arrive.
  if (validated) validateSizedBody(stream, p, total, start, listSize);
  const auto claimed = checkedProduct(count, g.record_size);
  if (!claimed) {
    throwCorrupted("The index claims " + text(count) + " elements of " + text(g.record_size) +
                   " bytes each, more than a stream can hold.");
  }
  const std::uint64_t recordBytes = *claimed;
  RawBlock staged;
  if (!validated) stageRecords(stream, recordBytes, staged);

  g.setCapacity(capacity, {"Not enough memory: loadIndex failed to allocate level0 (" +
                               productText(capacity, g.record_size) + " bytes)",
                           "Not enough memory: loadIndex failed to allocate linklists (" +
                               productText(capacity, sizeof(unsigned char*)) + " bytes)"});
  g.preferHugePagesFor(count);
  // The records arrive in runs that fit the cache, and each run's layer-0 lists, deletion
  // marks and labels are checked while it is there, so that the invariant check at the end
  // need not read every record again: it leaves those parts out unless a run failed them, and
  // then finds what a full check finds.
  g.label_map.reserve(count);
  std::uint64_t marked = 0;
  bool recordsSound = true;
  const std::uint64_t runRecords = std::max<std::uint64_t>(1, kRecordRunBytes / g.record_size);
  std::uint64_t arrived = 0;
  for (std::uint64_t first = 0; first < count; first += runRecords) {
    const std::uint64_t end = std::min(count, first + runRecords);
    unsigned char* run = g.slots.records() + first * g.record_size;
    const std::uint64_t bytes = (end - first) * g.record_size;
    if (validated) {
      const std::int64_t received = stream.readBytes(run, static_cast<std::size_t>(bytes));
      if (received > 0) arrived += static_cast<std::uint64_t>(received);
      if (received < 0 || static_cast<std::uint64_t>(received) != bytes) {
        throwShortRecords(recordBytes, arrived);
      }
    } else {
      std::memcpy(run, staged.data() + first * g.record_size, static_cast<std::size_t>(bytes));
    }
    recordsSound = baseListsSound(g, first, end, count, marked) && recordsSound;
    for (std::uint64_t i = first; i < end; ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      // A label stored twice maps to its later slot; the full check then reports it.
      const std::uint64_t label = g.labelOf(id);
      if (g.label_map.insert(label, id)) {
        g.label_map.assign(label, id);
        recordsSound = false;
      }
    }
  }
  staged.reallocate(0);

  RawBlock lists;
  if (validated) {
    const std::uint64_t walked = total - static_cast<std::uint64_t>(start) - recordBytes;
    readListBuffer(stream, walked + 1, walked, lists);
  } else {
    const auto suggested = checkedProduct(capacity, sizeof(unsigned char*));
    readListBuffer(stream,
                   std::clamp<std::uint64_t>(suggested ? *suggested : kMaxUint64,
                                             kSmallestListBuffer, kFirstUnsizedRead),
                   upperRegionBound(p, listSize), lists);
  }

  // Counted from here on, so that the destructor frees the upper blocks made below should
  // a later check fail.
  g.cur_element_count.store(count);
  g.ef_ = GraphCore::kDefaultEf;
  const unsigned char* cursor = lists.data();
  std::uint64_t left = lists.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    // Sizes are trusted only as far as the bytes that arrived.
    if (left < sizeof(std::uint32_t)) throw readFailure(sizeof(std::uint32_t), signedCount(left));
    std::uint32_t size;
    std::memcpy(&size, cursor, sizeof size);
    cursor += sizeof size;
    left -= sizeof size;
    if (size == 0) continue;
    if (size > left) throw readFailure(size, signedCount(left));
    checkUpperBlockSize(i, size, listSize, p.topLevel);
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr) {
      throw std::runtime_error("Not enough memory: loadIndex failed to allocate linklist");
    }
    std::memcpy(block, cursor, size);
    SlotState& state = g.slots.state(id);
    state.upperBlock = block;
    state.topLayer = static_cast<std::int32_t>(size / listSize);
    g.upper_bytes += size;
    cursor += size;
    left -= size;
  }
  if (left != 0) throwExtraData();

  if (p.entryPoint != 0 && p.entryPoint != GraphCore::kNoEntryPoint &&
      g.upperBlockOf(p.entryPoint) == nullptr) {
    throwEntryWithoutLists(p.entryPoint);
  }
  g.deleted_count.store(marked);
  g.entry_point.store(p.entryPoint);
  g.top_level.store(p.topLevel);

  // Links, top layers, the entry point and the labels are proven sound before anyone
  // searches or extends the graph.
  const InvariantScope scope =
      recordsSound ? InvariantScope{false, false} : InvariantScope{true, true};
  if (const auto violation = findInvariantViolation(g, scope)) {
    throwCorrupted(capitalised(*violation) + ".");
  }
}

void GraphSerialisation::view(GraphCore& g, const std::shared_ptr<const MappedFile>& file,
                              std::uint64_t bodyStart) {
  graphAssert(
      g.maxElements_ == 0 && g.cur_element_count.load() == 0 && file && bodyStart <= file->size(),
      "a view opens in a fresh graph");
  MappedFileReadStream stream(file);
  stream.seekTo(static_cast<std::int64_t>(bodyStart));
  const std::uint64_t total = file->size();
  const BodyParameters p = readParameters(g, stream, true, total);

  const auto start = static_cast<std::uint64_t>(stream.position());
  const std::uint64_t records = requireRecordsFit(p, total, start);
  const std::uint64_t listSize = g.upper_list_size;
  UpperBlockIndex upper(p.count);
  // The walk reads every size field of the upper region: mapped in by one call, not page by
  // page as the walk faults on them.
  file->mapInNow(start + records, total - start - records);
  MemoryBytes bytes{file->data(), total};
  walkUpperRegion(bytes, p, total, start + records, listSize,
                  [&](std::uint64_t i, std::uint64_t offset, std::uint32_t size) {
                    if (size == 0) return;
                    upper.add(static_cast<std::uint32_t>(i), file->data() + offset,
                              static_cast<std::int32_t>(size / listSize));
                  });

  if (p.entryPoint != 0 && p.entryPoint != GraphCore::kNoEntryPoint &&
      upper.block(p.entryPoint) == nullptr) {
    throwEntryWithoutLists(p.entryPoint);
  }
  if (p.count > 0 && upper.topLayer(p.entryPoint) != p.topLevel) {
    throwCorrupted("Entry point " + text(p.entryPoint) + " has top layer " +
                   std::to_string(upper.topLayer(p.entryPoint)) + " but the top level is " +
                   std::to_string(p.topLevel) + ".");
  }

  g.openView({file, p.capacity, std::move(upper)}, file->data() + start, p.count);
  g.ef_ = GraphCore::kDefaultEf;
  g.entry_point.store(p.entryPoint);
  g.top_level.store(p.topLevel);
}

}  // namespace quiver
