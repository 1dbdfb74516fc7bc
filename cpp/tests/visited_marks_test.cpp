#include "hnswalg/visited_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hnswalg/search_scratch.h"

namespace quiver {

namespace {

// Searches that mark random sets (dense runs within one word, single bits across many words,
// the last mark of an array whose count is not a multiple of 64) leave nothing behind for the
// next: after beginSearch only what the new search marks reads as visited, whichever array
// the pool lends.
TEST(VisitedMarks, EachSearchStartsClearWhateverTheLastOneMarked) {
  constexpr std::uint32_t kMarks = 1000;
  SearchScratchPool pool(1, kMarks, 4);
  std::mt19937 random(3);
  for (int search = 0; search < 300; ++search) {
    auto lease = pool.take();
    VisitedMarks& marks = lease->marks;
    std::vector<bool> expected(kMarks, false);
    for (std::uint32_t id = 0; id < kMarks; ++id) ASSERT_FALSE(marks.isVisited(id)) << id;
    const int count = static_cast<int>(random() % 200);
    const std::uint32_t runStart = random() % (kMarks - 64);
    for (int i = 0; i < count; ++i) {
      const std::uint32_t id = search % 3 == 0 ? runStart + random() % 64 : random() % kMarks;
      ASSERT_EQ(marks.visit(id), !expected[id]);
      expected[id] = true;
    }
    if (search % 5 == 0) {
      marks.markVisited(kMarks - 1);
      expected[kMarks - 1] = true;
    }
    for (std::uint32_t id = 0; id < kMarks; ++id)
      ASSERT_EQ(marks.isVisited(id), expected[id]) << id;
  }
}

TEST(VisitedMarks, VisitReportsFirstVisitOnly) {
  VisitedMarks marks(4);
  marks.beginSearch();
  EXPECT_TRUE(marks.visit(2));
  EXPECT_FALSE(marks.visit(2));
  EXPECT_TRUE(marks.isVisited(2));
  marks.beginSearch();
  EXPECT_FALSE(marks.isVisited(2));
}

}  // namespace
}  // namespace quiver
