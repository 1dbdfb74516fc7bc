#include "hnswalg/search_scratch.h"

#include <gtest/gtest.h>

#include <utility>

namespace quiver {
namespace {

TEST(SearchScratchPool, PoolLendsMostRecentlyReturnedFirst) {
  SearchScratchPool pool(1, 4, 4);
  auto a = pool.take();
  auto b = pool.take();  // the stack was empty: a new object
  SearchScratch* first = &*a;
  SearchScratch* second = &*b;
  EXPECT_NE(first, second);
  { auto released = std::move(a); }
  { auto released = std::move(b); }
  EXPECT_EQ(&*pool.take(), second);
}

}  // namespace
}  // namespace quiver
