#include "hnswalg/visited_marks.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "hnswalg/search_scratch.h"

namespace quiver {
namespace {

TEST(VisitedMarks, ClearedOnFirstUseAndWhenTheTagWraps) {
  SearchScratchPool pool(1, 8, 4);
  {
    auto lease = pool.take();
    EXPECT_EQ(lease->marks.tag(), 1);
    for (std::uint32_t id = 0; id < 8; ++id) EXPECT_FALSE(lease->marks.isVisited(id));
    lease->marks.markVisited(5);
  }
  for (int use = 2; use <= 65535; ++use) {
    auto lease = pool.take();
    ASSERT_EQ(lease->marks.tag(), use);
    ASSERT_FALSE(lease->marks.isVisited(5));
  }
  auto lease = pool.take();  // use 65,536: the tag wrapped to 0, so the marks were cleared
  EXPECT_EQ(lease->marks.tag(), 1);
  EXPECT_FALSE(lease->marks.isVisited(5));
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
