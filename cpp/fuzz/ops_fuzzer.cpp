// Runs a sequence of operations decoded from bytes against one index (add, update, delete,
// undelete, resize, query, save and load) and checks the graph's invariants after each.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "index/index_factory.h"

using namespace quiver;

namespace {

constexpr std::int32_t kDims = 4;

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  // Past the end this yields 0, so an operation begun on the last byte still gets all its
  // operands.
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<float> vector() {
    std::vector<float> v(kDims);
    // Maps bytes to [-1, 1): 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
    for (float& x : v) x = (static_cast<float>(next()) - 128.0f) / 128.0f;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  // One byte picks the whole configuration. For 200: space 200 % 3 = 2, storage 66 % 3 = 0, M = 2
  // + 22 % 6 = 6, and the set top bit turns slot reuse on.
  const std::uint8_t kind = in.next();
  static const StorageDataType storages[] = {StorageDataType::Float32, StorageDataType::Float8,
                                             StorageDataType::E4M3};
  IndexOptions options;
  options.space = static_cast<SpaceType>(kind % 3);
  options.numDimensions = kDims;
  options.M = 2 + kind / 9 % 6;
  options.efConstruction = 8;
  std::shared_ptr<Index> index = createIndex(storages[kind / 3 % 3], options);
  // Half the sequences let new labels take deleted slots.
  const bool reuse = (kind & 0x80) != 0;
  index->setReuseDeletedSlots(reuse);

  while (!in.done()) {
    const std::uint8_t op = in.next();
    const std::uint64_t label = in.next() % 48;
    try {
      switch (op % 9) {
        case 0:
          index->addItem(in.vector(), label);
          break;
        case 1:
          index->addItem(in.vector(), std::nullopt);
          break;
        case 2: {
          const std::size_t rows = 1 + in.next() % 12;
          std::vector<std::vector<float>> vectors;
          std::vector<std::uint64_t> ids;
          for (std::size_t r = 0; r < rows; ++r) {
            vectors.push_back(in.vector());
            // 7 shares no factor with 64, so the at most 12 ids of a batch are distinct; label 47
            // gives 47, 54, 61, 4.
            ids.push_back((label + 7 * r) % 64);
          }
          index->addItems(vectors, ids, op & 0x10 ? 3 : 1);
          break;
        }
        case 3:
          index->markDeleted(label);
          break;
        case 4:
          index->unmarkDeleted(label);
          break;
        case 5:
          // The target can fall below the element count: label 5 with 40 elements asks for 25.
          index->resize(label + index->numElements() / 2);
          break;
        case 6:
          // The count runs from 0 to 4 and the last argument from -1 to 6, so both edge values get
          // tried.
          index->query(in.vector(), static_cast<std::int32_t>(label % 5),
                       static_cast<std::int32_t>(in.next() % 8) - 1);
          break;
        case 7:
          index->query({in.vector(), in.vector()}, 1 + static_cast<std::int32_t>(label % 3), 2, -1);
          break;
        default:
          // The index is replaced only once both save and load succeed; a throw leaves the old one
          // in use.
          index = fuzz::loadFromBytes(fuzz::saveToBytes(*index));
          index->setReuseDeletedSlots(reuse);
          break;
      }
    } catch (const std::exception& error) {
      fuzz::checkExpectedFailure(error);
    }
    // Reached after a caught failure too, so a refused operation must also leave the graph intact.
    fuzz::checkIntegrity(*index);
  }
  return 0;
}
