// Loads an index from arbitrary bytes: with a header, or as a bare graph body of each storage
// type, from a stream whose size is known or hidden. A load must either fail with an
// exception or give an index whose graph is sound and answers queries.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/index_factory.h"
#include "test_streams.h"

using namespace quiver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const auto space = static_cast<SpaceType>(data[1] % 3);
  const std::int32_t numDimensions = 1 + data[2] % 16;
  std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  if (fuzz::asksForHugeAllocation(bytes, mode)) return 0;

  std::shared_ptr<ReadStream> stream;
  if (mode & 0x80) {
    stream = std::make_shared<test::UnsizedReadStream>(std::move(bytes));
  } else {
    stream = std::make_shared<BufferReadStream>(std::move(bytes));
  }

  // Mode 0 states no expectations; the others describe a bare body of one storage type, and
  // are compared with a header when the bytes start with one.
  LoadExpectations expected;
  if (mode % 4 != 0) {
    static constexpr StorageDataType kStorages[] = {StorageDataType::Float32,
                                                    StorageDataType::Float8, StorageDataType::E4M3};
    expected = {space, numDimensions, kStorages[mode % 4 - 1]};
  }
  std::shared_ptr<Index> index;
  try {
    index = loadIndex(stream, expected);
  } catch (const std::exception& error) {
    fuzz::checkExpectedFailure(error);
    return 0;
  }

  fuzz::checkIntegrity(*index);
  if (index->numDimensions() > 4096) return 0;
  std::vector<float> query(static_cast<std::size_t>(index->numDimensions()), 0.0f);
  try {
    index->query(query, 1, -1);
  } catch (const std::exception& error) {
    fuzz::checkExpectedFailure(error);
  }
  try {
    index->addItem(query, std::nullopt);
    fuzz::checkIntegrity(*index);
  } catch (const std::exception& error) {
    fuzz::checkExpectedFailure(error);
  }
  return 0;
}
