// Writes seed inputs for the fuzz drivers, made with the index itself:
//   make_fuzz_corpus <load corpus dir> <ops corpus dir>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "fuzz_support.h"
#include "index/index_factory.h"

using namespace quiver;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <load corpus dir> <ops corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string loadDir = argv[1];
  const std::string opsDir = argv[2];
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);

  const StorageDataType storages[] = {StorageDataType::Float32, StorageDataType::Float8,
                                      StorageDataType::E4M3};
  int n = 0;
  for (int s = 0; s < 3; ++s) {
    for (int space = 0; space < 3; ++space) {
      for (int count : {0, 1, 12}) {
        IndexOptions options;
        options.space = static_cast<SpaceType>(space);
        options.numDimensions = 3;
        options.M = 3;
        options.efConstruction = 8;
        auto index = createIndex(storages[s], options);
        for (int i = 0; i < count; ++i) {
          index->addItem({value(rng), value(rng), value(rng)}, i);
        }
        if (count > 2) index->markDeleted(1);
        const std::string bytes = fuzz::saveToBytes(*index);
        // Mode byte, space, dimensions, then the data: with a header, and as a bare body.
        const std::string withHeader = std::string{'\0', static_cast<char>(space), '\2'} + bytes;
        const std::string bare =
            std::string{static_cast<char>(1 + s), static_cast<char>(space), '\2'} +
            bytes.substr(19);
        writeFile(loadDir + "/saved-" + std::to_string(n) + ".bin", withHeader);
        writeFile(loadDir + "/bare-" + std::to_string(n) + ".bin", bare);
        ++n;
      }
    }
  }

  // Operation sequences: adds, a batch, deletions, a query, a save and load, a resize.
  for (int seed = 0; seed < 6; ++seed) {
    std::string ops(1, static_cast<char>(seed * 5));
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 40; ++i) {
      const int op = i < 20 ? 0 : byte(rng) % 9;
      ops += static_cast<char>(op);
      ops += static_cast<char>(i % 24);
      for (int j = 0; j < 6; ++j) ops += static_cast<char>(byte(rng));
    }
    writeFile(opsDir + "/ops-" + std::to_string(seed) + ".bin", ops);
  }
  return 0;
}
