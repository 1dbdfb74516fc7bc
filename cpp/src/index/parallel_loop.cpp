/*
 * Chooses how many threads a batch gets.
 */
#include "index/parallel_loop.h"

namespace quiver {

std::uint64_t threadsForBatch(std::int32_t requested, std::int32_t defaultThreads,
                              std::uint64_t rows) {
  const std::int64_t chosen = requested > 0 ? requested : defaultThreads;
  const std::uint64_t threads = chosen > 0 ? static_cast<std::uint64_t>(chosen) : 1;
  // With 4 threads, 16 rows run on one thread and 17 on four.
  return rows > 4 * threads ? threads : 1;
}

}  // namespace quiver
