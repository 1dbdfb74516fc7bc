// Read-only views of graph bodies in mapped files: the same graph as a load of the same bytes,
// reached in place; writes refused; what a view checks only when it is used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/e4m3.h"
#include "base/index_errors.h"
#include "distance/distance_space.h"
#include "hnswalg/graph_invariants.h"
#include "hnswalg/graph_serialisation.h"
#include "hnswalg/hierarchical_nsw.h"
#include "io/mapped_file.h"
#include "io/streams.h"
#include "persistence_test_support.h"
#include "stored_graph_fixture.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::expectThrowWithMessage;
using test::messageOf;
using testing_support::Body;
using testing_support::bodyOf;
using testing_support::buildGraph;
using testing_support::labelFor;
using testing_support::randomVector;
using testing_support::TemporaryDirectory;

const std::string kCorrupt = "Index seems to be corrupted or unsupported. ";

// Bytes in front of the body in its file: as many as a header takes, so that the records lie
// at odd addresses of the mapping and every read of them must do without alignment.
constexpr std::uint64_t kPrefix = 19;

// Writes `body` behind kPrefix bytes to a file of `directory` and views it.
template <typename T>
std::unique_ptr<HierarchicalNSW<T>> viewBody(const DistanceSpace<T>& space,
                                             const TemporaryDirectory& directory,
                                             const std::string& body) {
  const std::string path = directory.file("body");
  testing_support::writeFile(path, std::string(kPrefix, '\x7f') + body);
  return std::make_unique<HierarchicalNSW<T>>(space, MappedFile::open(path), kPrefix);
}

template <typename T>
std::unique_ptr<HierarchicalNSW<T>> loadBody(const DistanceSpace<T>& space,
                                             const std::string& body) {
  return std::make_unique<HierarchicalNSW<T>>(space, std::make_shared<BufferReadStream>(body), 0);
}

void expectSameAnswer(const std::vector<ScoredLabel>& got, const std::vector<ScoredLabel>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << "rank " << i;
    EXPECT_EQ(test::bitsOf(got[i].distance), test::bitsOf(want[i].distance)) << "rank " << i;
  }
}

template <typename T>
void expectSameAnswers(const HierarchicalNSW<T>& expected, const HierarchicalNSW<T>& found,
                       std::size_t dims) {
  std::mt19937 rng(5);
  for (int q = 0; q < 8; ++q) {
    SCOPED_TRACE(q);
    const std::vector<T> query = randomVector<T>(rng, dims);
    expectSameAnswer(found.searchNearestSorted(query.data(), 6),
                     expected.searchNearestSorted(query.data(), 6));
  }
}

template <typename T>
void expectViewsLikeLoads() {
  const EuclideanDistanceSpace<T> euclidean(7);
  const InnerProductDistanceSpace<T> innerProduct(7);
  const DistanceSpace<T>* spaces[] = {&euclidean, &innerProduct};
  for (const DistanceSpace<T>* space : spaces) {
    TemporaryDirectory directory;
    const auto original = buildGraph<T>(*space, 150, 200, 5, 40, 42, 9);
    const std::string body = bodyOf(*original);
    const auto loaded = loadBody(*space, body);
    const auto view = viewBody(*space, directory, body);
    ASSERT_TRUE(view->isView());

    // Before anything needs the labels: one per element, deletion marks not yet counted, and
    // searches that skip deleted elements all the same.
    EXPECT_EQ(view->labelCount(), 150u);
    EXPECT_EQ(view->liveCountAtMost(), 150u);
    expectSameAnswers(*loaded, *view, 7);
    EXPECT_EQ(view->maxElements(), 200u);
    EXPECT_EQ(view->elementCount(), 150u);
    EXPECT_EQ(bodyOf(*view), body);

    EXPECT_EQ(view->deletedCount(), 17u);
    EXPECT_EQ(view->liveCountAtMost(), 133u);
    EXPECT_EQ(view->labelMap(), loaded->labelMap());
    EXPECT_EQ(view->entryPoint(), loaded->entryPoint());
    EXPECT_EQ(view->topLevel(), loaded->topLevel());
    for (std::uint32_t id = 0; id < 150; ++id) {
      ASSERT_EQ(view->topLayerOf(id), loaded->topLayerOf(id)) << id;
      for (std::int32_t layer = 0; layer <= view->topLayerOf(id); ++layer)
        EXPECT_EQ(view->linksOf(id, layer), loaded->linksOf(id, layer)) << id << " " << layer;
      EXPECT_EQ(view->isMarkedDeleted(id), loaded->isMarkedDeleted(id)) << id;
      if (!loaded->isMarkedDeleted(id)) {
        const std::vector<T> fromView = view->getDataByLabel(labelFor(id));
        const std::vector<T> fromLoad = loaded->getDataByLabel(labelFor(id));
        EXPECT_EQ(0, std::memcmp(fromView.data(), fromLoad.data(), 7 * sizeof(T))) << id;
      }
    }
    EXPECT_EQ(findInvariantViolation(*view), std::nullopt);
    expectSameAnswers(*loaded, *view, 7);

    // A filter that the graph search answers, as well as one that the scan answers.
    for (const std::uint64_t every : {1, 13}) {
      std::vector<std::uint64_t> allowed;
      for (std::uint64_t i = 0; i < 150; i += every) allowed.push_back(labelFor(i));
      const SlotFilter fromView = view->liveSlotsOf(allowed.data(), allowed.size());
      const SlotFilter fromLoad = loaded->liveSlotsOf(allowed.data(), allowed.size());
      std::mt19937 rng(11);
      const std::vector<T> query = randomVector<T>(rng, 7);
      expectSameAnswer(view->searchNearestAmong(query.data(), 5, fromView, 40).nearestFirst(),
                       loaded->searchNearestAmong(query.data(), 5, fromLoad, 40).nearestFirst());
    }
  }
}

TEST(GraphSerialisationViewTest, AViewIsTheGraphALoadOfTheSameBytesGivesForEveryElementType) {
  expectViewsLikeLoads<float>();
  expectViewsLikeLoads<std::int8_t>();
  expectViewsLikeLoads<E4M3>();
}

// Until its labels are indexed a view does not know its deletion marks: its searches ignore
// them while watching for them, and search again honouring them once they meet one. Each query
// here runs on a fresh view, so that every one starts that way, with marks everywhere, in a
// few places, and nowhere.
TEST(GraphSerialisationViewTest, SearchesBeforeTheMarksAreCountedAnswerAsALoadDoes) {
  const EuclideanDistanceSpace<float> space(8);
  TemporaryDirectory directory;
  for (const std::uint64_t deleteEvery : {2, 11, 0}) {
    SCOPED_TRACE(deleteEvery);
    const std::string body = bodyOf(*buildGraph<float>(space, 300, 300, 6, 40, 3, deleteEvery));
    const auto loaded = loadBody(space, body);
    std::mt19937 rng(17);
    for (int q = 0; q < 40; ++q) {
      SCOPED_TRACE(q);
      const std::vector<float> query = randomVector<float>(rng, 8);
      const auto view = viewBody(space, directory, body);
      const std::uint64_t k = 1 + q % 8;
      expectSameAnswer(view->searchNearestSorted(query.data(), k),
                       loaded->searchNearestSorted(query.data(), k));
      // And again on the same view, which may have met a mark by now.
      expectSameAnswer(view->searchNearestSorted(query.data(), k),
                       loaded->searchNearestSorted(query.data(), k));
    }
  }
}

TEST(GraphSerialisationViewTest, EmptyAndOneElementGraphsAreViewedToo) {
  const EuclideanDistanceSpace<float> space(3);
  TemporaryDirectory directory;
  for (const std::uint64_t count : {0, 1}) {
    SCOPED_TRACE(count);
    const auto original = buildGraph<float>(space, count, 4, 3, 40, 1, 0);
    const std::string body = bodyOf(*original);
    const auto view = viewBody(space, directory, body);
    const float query[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(view->searchNearestSorted(query, 3).size(), count);
    EXPECT_EQ(bodyOf(*view), body);
    EXPECT_EQ(view->hasLabel(labelFor(0)), count == 1);
  }
}

TEST(GraphSerialisationViewTest, RefusesEveryWriteAndStaysAsItWas) {
  const EuclideanDistanceSpace<float> space(4);
  TemporaryDirectory directory;
  const auto original = buildGraph<float>(space, 60, 60, 4, 40, 3, 7);
  const std::string body = bodyOf(*original);
  const auto view = viewBody(space, directory, body);
  const float vector[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const std::string refused =
      " cannot change a read-only view of an index file; load the file without the view "
      "option for an index that can be changed.";
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"addPoint()", [&] { view->addPoint(vector, 1); }},
      {"addPoint()", [&] { view->addPoint(vector, labelFor(3)); }},
      {"markDeleted()", [&] { view->markDelete(labelFor(1)); }},
      {"unmarkDeleted()", [&] { view->clearDeleteMark(labelFor(0)); }},
      {"resize()", [&] { view->resizeIndex(100); }},
      {"resize()", [&] { view->growCapacity(100); }},
      {"Reusing deleted slots", [&] { view->setReuseDeletedSlots(true); }},
  };
  for (const auto& [operation, write] : writes) {
    SCOPED_TRACE(operation);
    expectThrowWithMessage<ReadOnlyViewError>(write, operation + refused);
  }
  view->setReuseDeletedSlots(false);
  view->setEf(77);
  EXPECT_EQ(view->ef(), 77u);
  EXPECT_EQ(bodyOf(*view), body);
  expectSameAnswers(*original, *view, 4);
}

// Links and labels are checked when they are used: a view of a damaged body opens, and the
// search or lookup that meets the damage throws, as often as it meets it; everything else
// keeps working. A load of the same bytes refuses them at once.
class ViewDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = buildGraph<float>(space_, 40, 40, 3, 40, 31, 0);
    body_ = Body::parse(bodyOf(*original_));
    ASSERT_GE(body_.topLevel, 1) << "pick a seed whose graph reaches layer 1";
    for (std::uint64_t i = 0; i < body_.count && plain_ == kNone; ++i)
      if (body_.blocks[i].empty()) plain_ = i;
    ASSERT_NE(plain_, kNone);
  }

  std::unique_ptr<HierarchicalNSW<float>> view(const Body& body) {
    return viewBody(space_, directory_, body.bytes());
  }

  // The query that lands exactly on element i.
  std::vector<float> vectorOf(std::uint64_t i) const {
    std::vector<float> vector(3);
    std::memcpy(vector.data(), body_.records.data() + body_.recordAt(i) + body_.vectorAt, 12);
    return vector;
  }

  void expectSearchThrows(const HierarchicalNSW<float>& graph, const std::vector<float>& query,
                          const std::string& message) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      expectThrowWithMessage<std::runtime_error>(
          [&] { graph.searchNearestSorted(query.data(), 3); }, message);
    }
  }

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  EuclideanDistanceSpace<float> space_{3};
  TemporaryDirectory directory_;
  std::unique_ptr<HierarchicalNSW<float>> original_;
  Body body_;
  std::uint64_t plain_ = kNone;  // an element of layer 0 only
};

TEST_F(ViewDamageTest, ALinkToNoElementOfTheFileFailsTheSearchThatFollowsIt) {
  const std::uint64_t entry = body_.entryPoint;
  const std::uint64_t top = static_cast<std::uint64_t>(body_.topLevel);
  Body baseLink = body_;
  baseLink.setLinkCount(entry, 1);
  baseLink.setLink(entry, 0, 40 + 5);
  Body upperLink = body_;
  upperLink.setUpperCount(entry, static_cast<int>(top), 1);
  upperLink.setUpperLink(entry, static_cast<int>(top), 0, 0xFFFFFFF0);
  struct Case {
    const char* name;
    Body body;
    std::vector<float> query;
    std::string message;
  };
  // The query sits on the entry point, so that the search expands it.
  const Case cases[] = {
      {"layer 0", baseLink, vectorOf(entry),
       kCorrupt + "Element " + std::to_string(entry) + " links at layer 0 to 45, not below the " +
           "element count 40."},
      {"top layer", upperLink, vectorOf(entry),
       kCorrupt + "Element " + std::to_string(entry) + " links at layer " + std::to_string(top) +
           " to 4294967280, not below the element count 40."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] { loadBody(space_, c.body.bytes()); }), c.message);
    const auto damaged = view(c.body);
    expectSearchThrows(*damaged, c.query, c.message);
    EXPECT_TRUE(damaged->hasLabel(labelFor(1)));
    EXPECT_EQ(damaged->getDataByLabel(labelFor(1)), original_->getDataByLabel(labelFor(1)));
  }
}

TEST_F(ViewDamageTest, AnUpperLinkToAnElementBelowThatLayerFailsTheSearchThatMovesThere) {
  // The entry point's top list leads only to an element of layer 0, and the query sits on that
  // element, so the descent moves to it and would read lists it does not have.
  const std::uint64_t entry = body_.entryPoint;
  const int top = body_.topLevel;
  Body damaged = body_;
  damaged.setUpperCount(entry, top, 1);
  damaged.setUpperLink(entry, top, 0, static_cast<std::uint32_t>(plain_));
  EXPECT_EQ(messageOf([&] { loadBody(space_, damaged.bytes()); }),
            kCorrupt + "Element " + std::to_string(entry) + " links at layer " +
                std::to_string(top) + " to " + std::to_string(plain_) + ", whose top layer is 0.");
  const auto graph = view(damaged);
  expectSearchThrows(*graph, vectorOf(plain_),
                     kCorrupt + "Element " + std::to_string(entry) + " links at layer " +
                         std::to_string(top) + " to " + std::to_string(plain_) +
                         ", whose top layer is 0.");
}

TEST_F(ViewDamageTest, ALabelNamedTwiceFailsEveryLookupWithTheMessageOfALoad) {
  Body damaged = body_;
  damaged.setLabel(9, labelFor(4));
  const std::string message = kCorrupt + "Element 4 has label " + std::to_string(labelFor(4)) +
                              ", which label_map maps to element 9.";
  EXPECT_EQ(messageOf([&] { loadBody(space_, damaged.bytes()); }), message);
  const auto graph = view(damaged);
  EXPECT_EQ(graph->labelCount(), 40u);
  std::vector<float> vector(3);
  const std::uint64_t allowed = labelFor(2);
  const std::vector<std::pair<const char*, std::function<void()>>> lookups = {
      {"hasLabel", [&] { graph->hasLabel(labelFor(1)); }},
      {"hasLabel again", [&] { graph->hasLabel(labelFor(1)); }},
      {"labels", [&] { graph->labels(); }},
      {"deletedCount", [&] { graph->deletedCount(); }},
      {"copyVectorOfLabel", [&] { graph->copyVectorOfLabel(labelFor(2), vector.data()); }},
      {"liveSlotsOf", [&] { graph->liveSlotsOf(&allowed, 1); }},
  };
  for (const auto& [name, lookup] : lookups) {
    SCOPED_TRACE(name);
    expectThrowWithMessage<std::runtime_error>(lookup, message);
  }
  // Searches read the labels of their results from the records and need no map.
  EXPECT_EQ(graph->searchNearestSorted(vectorOf(2).data(), 1).front().label, labelFor(2));
}

}  // namespace
}  // namespace quiver
