// Which live elements of saved indexes a search cannot reach (graph_invariants.h), for the
// benchmarks of build quality (bench/build_quality.mjs). Prints one JSON line per file:
//   build/quiver_reachability index.qvr [more.qvr ...]
// Exits with 1 when a file cannot be loaded.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "hnswalg/graph_invariants.h"
#include "index/index_factory.h"
#include "index/storage_index.h"
#include "io/streams.h"
#include "storage_index_peer.h"

namespace {

template <typename T>
const quiver::GraphCore* graphOf(const quiver::Index& index) {
  const auto* typed = dynamic_cast<const quiver::StorageIndex<T>*>(&index);
  return typed == nullptr ? nullptr : &quiver::StorageIndexPeer::graph(*typed);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    try {
      const std::shared_ptr<quiver::Index> index =
          quiver::loadIndex(std::make_shared<quiver::FileReadStream>(path), {});
      const quiver::GraphCore* graph = graphOf<float>(*index);
      if (graph == nullptr) graph = graphOf<std::int8_t>(*index);
      if (graph == nullptr) graph = graphOf<quiver::E4M3>(*index);
      const quiver::Reachability reachability = quiver::findUnreachable(*graph);
      std::printf(
          "{\"file\":\"%s\",\"elements\":%llu,\"unreachable\":%zu,\"withoutInLinks\":%zu,"
          "\"description\":\"%s\"}\n",
          path.c_str(), static_cast<unsigned long long>(graph->elementCount()),
          reachability.unreachable.size(), reachability.withoutInLinks.size(),
          reachability.describe().c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.what());
      return 1;
    }
  }
  return 0;
}
