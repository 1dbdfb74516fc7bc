// Views arbitrary bytes as an index file (read-only, mapped): with a header, or as a bare graph
// body of each storage type. A view checks links, labels and levels where it uses them, so
// every member that reads must either fail with an exception or answer; and when a load of the
// same bytes succeeds, the view must open too and answer as the loaded index does.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/index_errors.h"
#include "fuzz_support.h"
#include "index/index_factory.h"

using namespace quiver;

namespace {

// The file the bytes are viewed in: one per process, rewritten for every input (a save's
// rename, so that no view of an earlier input could see its bytes change).
const std::string& scratchPath() {
  // Removed when the process ends.
  static const struct Scratch {
    std::string path =
        "/tmp/quiver-view-fuzz-" + std::to_string(static_cast<long>(::getpid())) + ".bin";
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  return scratch.path;
}

void writeScratch(const std::string& bytes) {
  const std::string temporary = scratchPath() + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::abort();
  }
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), scratchPath().c_str()) != 0) {
    std::abort();
  }
}

// What a reader gets from the index, as text: each answer, or the failure's message.
std::vector<std::string> readAll(Index& index) {
  std::vector<std::string> reads;
  const auto read = [&](auto&& member) {
    try {
      reads.push_back(member());
    } catch (const std::exception& error) {
      fuzz::checkExpectedFailure(error);
      reads.push_back(std::string("failed: ") + error.what());
    }
  };
  const auto text = [](const std::vector<std::uint64_t>& ids) {
    std::string joined;
    for (const std::uint64_t id : ids) joined += std::to_string(id) + " ";
    return joined;
  };
  const std::vector<float> query(static_cast<std::size_t>(index.numDimensions()), 0.25f);
  index.setEf(64);
  read([&] { return text(index.query(query, 3, -1).ids); });
  read([&] { return text(index.query(query, 2, -1, IdFilter{{0, 1, 2, 3}}).ids); });
  read([&] {
    std::vector<std::uint64_t> ids = index.ids();
    std::sort(ids.begin(), ids.end());
    std::string answers = text(ids);
    for (const std::uint64_t id : ids) {
      answers += index.hasId(id) ? "+" : "-";
      try {
        answers += std::to_string(index.getVector(id).size());
      } catch (const std::exception& error) {
        fuzz::checkExpectedFailure(error);
        answers += "x";
      }
    }
    return answers;
  });
  read([&] { return fuzz::saveToBytes(index); });
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const auto space = static_cast<SpaceType>(data[1] % 3);
  const std::int32_t numDimensions = 1 + data[2] % 16;
  const std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  // A load (the view's referee) allocates the capacity a file states.
  if (fuzz::asksForHugeAllocation(bytes, mode)) return 0;

  LoadExpectations expected;
  if (mode % 4 != 0) {
    static constexpr StorageDataType kStorages[] = {StorageDataType::Float32,
                                                    StorageDataType::Float8, StorageDataType::E4M3};
    expected = {space, numDimensions, kStorages[mode % 4 - 1]};
  }

  writeScratch(bytes);
  std::shared_ptr<Index> view;
  try {
    view = viewIndex(scratchPath(), expected);
  } catch (const std::exception& error) {
    fuzz::checkExpectedFailure(error);
  }
  std::shared_ptr<Index> loaded;
  try {
    loaded = loadIndex(std::make_shared<BufferReadStream>(bytes), expected);
  } catch (const std::exception& error) {
    fuzz::checkExpectedFailure(error);
  }
  if (loaded && !view) {
    std::fprintf(stderr, "a load of the bytes succeeded, but the view refused them\n");
    std::abort();
  }
  if (!view || view->numDimensions() > 4096) return 0;

  const std::vector<std::string> fromView = readAll(*view);
  if (loaded && readAll(*loaded) != fromView) {
    std::fprintf(stderr, "the view and the load of the same bytes answer differently\n");
    std::abort();
  }
  try {
    view->addItem(std::vector<float>(static_cast<std::size_t>(view->numDimensions()), 0.0f),
                  std::nullopt);
    std::fprintf(stderr, "a view took an element\n");
    std::abort();
  } catch (const ReadOnlyViewError&) {
  }
  return 0;
}
