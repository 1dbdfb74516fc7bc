/*
 * Tests how a graph is written to a byte body and rebuilt from it. The tests build small graphs,
 * save them, and load the bytes through a stream that knows its size or one that does not, because
 * the reader finds faults at different points in the two cases. Round trips compare the loaded
 * graph with the original, and the layout test walks the raw bytes by offset. The rejection tests
 * edit a parsed body, serialise it again and check the error. The last tests cover refused writes,
 * saving to a path, and loading damaged bodies in isolation.
 */
#include "hnswalg/graph_serialisation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/e4m3.h"
#include "distance/distance_space.h"
#include "hnswalg/graph_invariants.h"
#include "hnswalg/hierarchical_nsw.h"
#include "io/streams.h"
#include "persistence_test_support.h"
#include "stored_graph_fixture.h"
#include "test_support.h"

namespace quiver {
namespace {

using test::LimitedWriteStream;
using test::UnsizedReadStream;
using testing_support::Body;
using testing_support::bodyOf;
using testing_support::buildGraph;
using testing_support::getAt;
using testing_support::labelFor;
using testing_support::randomVector;

// Loads from a stream that reports its size, so the reader can compare positions with the total
// before it reads. A capacity of 0 requests nothing and leaves the stored capacity in force.
template <typename T>
std::unique_ptr<HierarchicalNSW<T>> loadSized(const DistanceSpace<T>& space,
                                              const std::string& bytes,
                                              std::uint64_t capacity = 0) {
  return std::make_unique<HierarchicalNSW<T>>(space, std::make_shared<BufferReadStream>(bytes),
                                              capacity);
}

// Same load through a stream that cannot report its size. Here a short body shows up only when a
// read comes back short, which is why several tests expect a different message from this path.
template <typename T>
std::unique_ptr<HierarchicalNSW<T>> loadUnsized(const DistanceSpace<T>& space,
                                                const std::string& bytes,
                                                std::uint64_t capacity = 0) {
  return std::make_unique<HierarchicalNSW<T>>(space, std::make_shared<UnsizedReadStream>(bytes),
                                              capacity);
}

// Everything the body carries, element by element and link by link.
void expectSameGraph(const GraphCore& a, const GraphCore& b) {
  // Fatal, because the loop below uses ids of a to index b. It returns from this helper only, so
  // the calling test carries on after a mismatch.
  ASSERT_EQ(a.elementCount(), b.elementCount());
  EXPECT_EQ(a.M(), b.M());
  EXPECT_EQ(a.efConstruction(), b.efConstruction());
  EXPECT_EQ(a.entryPoint(), b.entryPoint());
  EXPECT_EQ(a.topLevel(), b.topLevel());
  EXPECT_EQ(a.deletedCount(), b.deletedCount());
  EXPECT_EQ(a.labelMap(), b.labelMap());
  for (std::uint32_t id = 0; id < a.elementCount(); ++id) {
    EXPECT_EQ(a.labelOf(id), b.labelOf(id)) << id;
    EXPECT_EQ(0, std::memcmp(a.storedVector(id), b.storedVector(id), a.vectorSize())) << id;
    EXPECT_EQ(a.isMarkedDeleted(id), b.isMarkedDeleted(id)) << id;
    // Also fatal: the inner loop asks b for the links of each layer a has, so the top layers must
    // agree first.
    ASSERT_EQ(a.topLayerOf(id), b.topLayerOf(id)) << id;
    for (std::int32_t layer = 0; layer <= a.topLayerOf(id); ++layer) {
      EXPECT_EQ(a.linksOf(id, layer), b.linksOf(id, layer)) << id << " layer " << layer;
    }
  }
}

using test::expectThrowWithMessage;

// Formats a number with six decimals, as the reader's level multiplier messages show it: 2 / ln 3
// becomes "1.820478" and 1 / ln 3 becomes "0.910239".
std::string sixDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// The prefix of the reader's corruption errors. The std::domain_error messages and the short-read
// messages do not carry it, so tests for those spell out the text without it.
const std::string kCorrupt = "Index seems to be corrupted or unsupported. ";

// ---- round trips

template <typename T>
void expectRoundTripsInEverySpace() {
  const EuclideanDistanceSpace<T> euclidean(6);
  const InnerProductDistanceSpace<T> innerProduct(6);
  const DistanceSpace<T>* spaces[] = {&euclidean, &innerProduct};
  for (const DistanceSpace<T>* space : spaces) {
    // 80 elements in a capacity of 100 with M = 5, 9 of them marked deleted. The gap between count
    // and capacity shows that the stored capacity, not the element count, sets the size of the
    // loaded graph.
    auto original = buildGraph<T>(*space, 80, 100, 5, 40, 42, 9);
    // The search-time ef is not part of the body. Setting it to 50 here lets the check for 10
    // below show that a loaded graph starts from its own value instead of the original's.
    original->setEf(50);
    const std::string body = bodyOf(*original);

    for (const bool sized : {true, false}) {
      SCOPED_TRACE(sized ? "size-known stream" : "stream of unknown size");
      auto loaded = sized ? loadSized(*space, body) : loadUnsized(*space, body);
      expectSameGraph(*original, *loaded);
      EXPECT_EQ(loaded->maxElements(), 100u);
      EXPECT_EQ(loaded->deletedCount(), 9u);
      EXPECT_EQ(loaded->ef(), 10u);
      EXPECT_EQ(findInvariantViolation(*loaded), std::nullopt);
      // Saving the loaded graph must give the same bytes again. This has to run before the growth
      // step further down, which changes the graph.
      EXPECT_EQ(bodyOf(*loaded), body);

      // The same queries go to both graphs, the original with ef 50 and the loaded one with ef 10,
      // and the five results must agree in order, label and exact distance.
      std::mt19937 rng(7);
      for (int q = 0; q < 5; ++q) {
        const std::vector<T> query = randomVector<T>(rng, 6);
        const auto expected = original->searchNearestSorted(query.data(), 5);
        const auto found = loaded->searchNearestSorted(query.data(), 5);
        ASSERT_EQ(expected.size(), found.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(expected[i].label, found[i].label);
          EXPECT_EQ(expected[i].distance, found[i].distance);
        }
      }
      // A loaded graph keeps growing like any other.
      loaded->resizeIndex(120);
      // The 80 loaded elements and 30 new ones make 110, which the stored capacity of 100 could
      // not hold; hence the resize to 120 first.
      std::mt19937 more(99);
      // The shift binds tighter than the bitwise or, so the labels run from 1048576 to 1048605 and
      // are distinct from one another.
      for (std::uint64_t i = 0; i < 30; ++i)
        loaded->addPoint(randomVector<T>(more, 6).data(), 1u << 20 | i);
      EXPECT_EQ(findInvariantViolation(*loaded), std::nullopt);
    }
  }
}

TEST(GraphSerialisationTest, RoundTripsKeepEverythingTheBodyCarriesForEveryElementType) {
  {
    SCOPED_TRACE("Float32");
    expectRoundTripsInEverySpace<float>();
  }
  {
    SCOPED_TRACE("Float8");
    expectRoundTripsInEverySpace<std::int8_t>();
  }
  {
    SCOPED_TRACE("E4M3");
    expectRoundTripsInEverySpace<E4M3>();
  }
}

// The smallest graph that has an entry point: with a single element, the id must be 0, and a
// search for one neighbour must return that element's label.
TEST(GraphSerialisationTest, OneElementGraphHasEntryPointZeroAndAnswersQueries) {
  const EuclideanDistanceSpace<float> space(3);
  auto original = buildGraph<float>(space, 1, 4, 4, 10, 3);
  auto loaded = loadSized(space, bodyOf(*original));
  EXPECT_EQ(loaded->entryPoint(), 0u);
  const float query[3] = {0.5f, 0.5f, 0.5f};
  const auto found = loaded->searchNearestSorted(query, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, labelFor(0));
}

TEST(GraphSerialisationTest, EmptyGraphRoundTrips) {
  const EuclideanDistanceSpace<float> space(3);
  // Capacity 7, M = 4 and no elements, so the body is just the 96 bytes of parameters, with no
  // records and no size fields after them.
  HierarchicalNSW<float> empty(space, 7, 4, 10, 1);
  const std::string body = bodyOf(empty);
  EXPECT_EQ(body.size(), kGraphBodyParametersSize);
  for (const bool sized : {true, false}) {
    auto loaded = sized ? loadSized(space, body) : loadUnsized(space, body);
    EXPECT_EQ(loaded->elementCount(), 0u);
    EXPECT_EQ(loaded->maxElements(), 7u);
    // An empty graph is marked by two values together: the no-entry-point id and top level -1. A
    // search on it must return nothing, not fail.
    EXPECT_EQ(loaded->entryPoint(), GraphCore::kNoEntryPoint);
    EXPECT_EQ(loaded->topLevel(), -1);
    const float query[3] = {0, 0, 0};
    EXPECT_TRUE(loaded->searchNearestSorted(query, 1).empty());
  }
}

TEST(GraphSerialisationTest, RequestedCapacityAppliesOnlyWhenItHoldsTheElements) {
  const EuclideanDistanceSpace<float> space(3);
  auto original = buildGraph<float>(space, 10, 30, 4, 10, 5);
  const std::string body = bodyOf(*original);
  const struct {
    std::uint64_t requested;
    std::uint64_t capacity;
  } cases[] = {{0, 30}, {5, 30}, {9, 30}, {10, 10}, {20, 20}, {64, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(loadSized(space, body, c.requested)->maxElements(), c.capacity) << c.requested;
    EXPECT_EQ(loadUnsized(space, body, c.requested)->maxElements(), c.capacity) << c.requested;
  }
  HierarchicalNSW<float> empty(space, 7, 4, 10, 1);
  // Zero elements would fit in a capacity of 0, yet 0 still means that nothing was requested, so
  // the stored 7 applies. A request of 3 is honoured.
  EXPECT_EQ(loadSized(space, bodyOf(empty), 0)->maxElements(), 7u);
  EXPECT_EQ(loadSized(space, bodyOf(empty), 3)->maxElements(), 3u);
}

TEST(GraphSerialisationTest, ReadsThroughARealPipeFromAConcurrentWriter) {
  const EuclideanDistanceSpace<float> space(4);
  auto original = buildGraph<float>(space, 40, 40, 4, 20, 11, 5);
  const std::string body = bodyOf(*original);
  // The second round drops the last 3 bytes, so the reader meets the end of the pipe in the middle
  // of the body and must throw.
  for (const std::string& sent : {body, body.substr(0, body.size() - 3)}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread because a pipe holds a limited amount and a write may block
    // until the reader drains it. One write may also take only part of the data, hence the loop.
    // Closing the write end gives the reader its end of file; without it, the read past the
    // shortened body would wait forever.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < sent.size()) {
        const ssize_t n = ::write(fds[1], sent.data() + done, sent.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::shared_ptr<ReadStream> stream;
    try {
      // Opening the descriptor through /proc gives the file stream a path to a pipe, which has no
      // size to report. The stream gets a descriptor of its own, so fds[0] still has to be closed
      // separately.
      stream = std::make_shared<FileReadStream>("/proc/self/fd/" + std::to_string(fds[0]));
    } catch (...) {
      // Destroying a std::thread that is still joinable ends the process, so the writer is joined
      // before the exception travels on.
      writer.join();
      ::close(fds[0]);
      throw;
    }
    EXPECT_FALSE(stream->isSizeKnown());
    if (sent.size() == body.size()) {
      HierarchicalNSW<float> loaded(space, stream, 0);
      expectSameGraph(*original, loaded);
    } else {
      EXPECT_THROW(HierarchicalNSW<float>(space, stream, 0), std::runtime_error);
    }
    stream.reset();
    writer.join();
    ::close(fds[0]);
  }
}

// ---- the byte layout

TEST(GraphSerialisationTest, WritesTheDocumentedLayoutFieldByField) {
  // M = 5 gives 10 links in layer 0 and 5 above it. The other arguments are 12 elements, capacity
  // 20, efConstruction 7 and 4 deleted elements, chosen so that most fields hold values that can
  // be told apart.
  const EuclideanDistanceSpace<float> space(3);
  auto graph = buildGraph<float>(space, 12, 20, 5, 7, 8, 4);
  const GraphCore& g = *graph;
  const std::string body = bodyOf(*graph);

  // A record is the layer-0 list (a 4-byte header and ten 4-byte links, 44 bytes), the vector
  // (three floats, 12 bytes) and the label (8 bytes), 64 bytes in all. The vector therefore starts
  // at 44 and the label at 56.
  const std::uint64_t recordSize = (4 * 10 + 4) + 12 + 8;
  EXPECT_EQ(getAt<std::uint64_t>(body, 0), 0u);  // links_at
  EXPECT_EQ(getAt<std::uint64_t>(body, 8), 20u);
  EXPECT_EQ(getAt<std::uint64_t>(body, 16), 12u);
  EXPECT_EQ(getAt<std::uint64_t>(body, 24), recordSize);
  EXPECT_EQ(getAt<std::uint64_t>(body, 32), 44u + 12u);  // label_at
  EXPECT_EQ(getAt<std::uint64_t>(body, 40), 44u);        // vector_at
  EXPECT_EQ(getAt<std::int32_t>(body, 48), g.topLevel());
  EXPECT_EQ(getAt<std::uint32_t>(body, 52), g.entryPoint());
  EXPECT_EQ(getAt<std::uint64_t>(body, 56), 5u);
  EXPECT_EQ(getAt<std::uint64_t>(body, 64), 10u);
  EXPECT_EQ(getAt<std::uint64_t>(body, 72), 5u);
  // Compared exactly, not within a tolerance: the stored double must be 1 / ln M for M = 5 to the
  // last bit.
  EXPECT_EQ(getAt<double>(body, 80), 1.0 / std::log(5.0));
  EXPECT_EQ(getAt<std::uint64_t>(body, 88), 7u);
  EXPECT_EQ(kGraphBodyParametersSize, 96u);
  const std::size_t offsets[] = {
      kGraphBodyLinksAtOffset,       kGraphBodyCapacityOffset,   kGraphBodyElementCountOffset,
      kGraphBodyRecordSizeOffset,    kGraphBodyLabelAtOffset,    kGraphBodyVectorAtOffset,
      kGraphBodyTopLevelOffset,      kGraphBodyEntryPointOffset, kGraphBodyMaxUpperLinksOffset,
      kGraphBodyMaxBaseLinksOffset,  kGraphBodyMOffset,          kGraphBodyLevelScaleOffset,
      kGraphBodyEfConstructionOffset};
  // Eleven fields of 8 bytes and two of 4 bytes, the top level at 48 and the entry point at 52,
  // add up to the 96 bytes checked above. Nothing pads the gaps between them.
  const std::size_t expectedOffsets[] = {0, 8, 16, 24, 32, 40, 48, 52, 56, 64, 72, 80, 88};
  for (std::size_t i = 0; i < 13; ++i)
    EXPECT_EQ(offsets[i], expectedOffsets[i]) << "field " << i + 1;

  // From here on `at` is a cursor over the body. It moves 64 bytes per record, so the twelve
  // records end at 96 + 768 = 864, where the upper lists begin.
  std::size_t at = 96;
  for (std::uint32_t id = 0; id < 12; ++id, at += recordSize) {
    const std::vector<std::uint32_t> links = g.linksOf(id, 0);
    // The 4-byte list header splits into a 16-bit link count, a byte for the deleted mark and a
    // byte that stays 0. Only the counted links are compared; the slots after them are not checked
    // here.
    EXPECT_EQ(getAt<std::uint16_t>(body, at), links.size()) << id;
    EXPECT_EQ(static_cast<unsigned char>(body[at + 2]), g.isMarkedDeleted(id) ? 1 : 0) << id;
    EXPECT_EQ(body[at + 3], 0) << id;
    for (std::size_t j = 0; j < links.size(); ++j)
      EXPECT_EQ(getAt<std::uint32_t>(body, at + 4 + 4 * j), links[j]);
    EXPECT_EQ(0, std::memcmp(body.data() + at + 44, g.storedVector(id), 12)) << id;
    EXPECT_EQ(getAt<std::uint64_t>(body, at + 56), labelFor(id)) << id;
  }
  // An upper list is a 4-byte header and five links, 24 bytes. Each element has a 4-byte size and
  // then its lists from layer 1 upwards, so an element whose top layer is 2 stores 48 and two
  // lists, and one of layer 0 stores 0 and nothing more.
  const std::size_t listSize = 4 * 5 + 4;
  for (std::uint32_t id = 0; id < 12; ++id) {
    const std::uint32_t size = getAt<std::uint32_t>(body, at);
    EXPECT_EQ(size, static_cast<std::uint32_t>(g.topLayerOf(id)) * listSize) << id;
    at += 4;
    for (std::int32_t layer = 1; layer <= g.topLayerOf(id); ++layer, at += listSize) {
      const std::vector<std::uint32_t> links = g.linksOf(id, layer);
      EXPECT_EQ(getAt<std::uint16_t>(body, at), links.size());
      for (std::size_t j = 0; j < links.size(); ++j)
        EXPECT_EQ(getAt<std::uint32_t>(body, at + 4 + 4 * j), links[j]);
    }
  }
  // The cursor must land exactly on the end, which shows that the body has no bytes beyond the
  // parts walked above.
  EXPECT_EQ(at, body.size());
  // Without an element above layer 0, the inner loop over upper lists would never run and that
  // part of the layout would pass unchecked.
  EXPECT_GT(g.topLevel(), 0) << "the fixture should reach above layer 0";
}

// ---- every message of the reader

// A small graph of 10 elements with M = 3 over 2-dimensional vectors: records of
// 28 + 8 + 8 = 44 bytes, upper lists of 16 bytes.
class GraphBodyMessageTest : public ::testing::Test {
 protected:
  // Builds the graph once per test and keeps its body in parsed form, so that a test can change
  // one field or list and serialise the result. A fatal failure here keeps GoogleTest from running
  // the test body, so the tests may rely on these conditions.
  void SetUp() override {
    graph_ = buildGraph<float>(space_, 10, 16, 3, 3, 2024, 4);
    body_ = Body::parse(bodyOf(*graph_));
    ASSERT_EQ(body_.recordSize, 44u);
    ASSERT_GE(body_.topLevel, 1) << "pick a seed whose graph reaches layer 1";
    // Picks the lowest matching ids. The element for upper_ must not be the entry point, so that
    // edits to its lists do not also disturb the entry point's checks.
    for (std::uint64_t i = 0; i < body_.count; ++i) {
      if (!body_.blocks[i].empty() && upper_ == kNone && i != body_.entryPoint) upper_ = i;
      if (body_.blocks[i].empty() && plain_ == kNone && i != 0) plain_ = i;
    }
    ASSERT_NE(upper_, kNone) << "pick a seed with an upper element besides the entry point";
    ASSERT_NE(plain_, kNone);
  }

  std::string bytes() const { return body_.bytes(); }

  // Loads the bytes and hands the expected exception type and message to the shared helper. The
  // default request of 16 equals the fixture's capacity; passing 0 makes the reader use the
  // capacity that the bytes claim.
  template <typename E>
  void expectRejected(const std::string& bytes, const std::string& message, bool sized = true,
                      std::uint64_t requested = 16) {
    expectThrowWithMessage<E>(
        [&] {
          if (sized) {
            loadSized(space_, bytes, requested);
          } else {
            loadUnsized(space_, bytes, requested);
          }
        },
        message);
  }

  // Rejected with the corruption prefix and a message holding every fragment.
  void expectCorrupt(const std::string& bytes, const std::vector<std::string>& fragments) {
    // Both kinds of stream must name the same fault. An exception that is not a std::runtime_error
    // is not caught here and fails the test by leaving it.
    for (const bool sized : {true, false}) {
      try {
        if (sized) {
          loadSized(space_, bytes, 16);
        } else {
          loadUnsized(space_, bytes, 16);
        }
        ADD_FAILURE() << "expected a corruption error";
      } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the message begins with the prefix.
        EXPECT_EQ(what.rfind(kCorrupt, 0), 0u) << what;
        for (const std::string& fragment : fragments)
          EXPECT_NE(what.find(fragment), std::string::npos) << what;
      }
    }
  }

  // The largest 64-bit value, which cannot be an index into ten elements, stands for an element
  // not found yet.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // Declared before graph_, which is built on it, so it is destroyed after the graph.
  EuclideanDistanceSpace<float> space_{2};
  std::unique_ptr<HierarchicalNSW<float>> graph_;
  Body body_;
  std::uint64_t upper_ = kNone;  // an element above layer 0 that is not the entry point
  std::uint64_t plain_ = kNone;  // an element other than 0 of layer 0 only
};

TEST_F(GraphBodyMessageTest, RejectsImpossibleParametersWithTheirMessages) {
  // The edits below change fixed-size fields and leave the length alone, so this total also holds
  // for the edited bodies.
  const std::uint64_t total = bytes().size();
  struct Case {
    const char* name;
    std::function<void(Body&)> edit;
    std::string message;
  };
  // With M = 3 a layer-0 list takes 4 + 6 * 4 = 28 bytes, so the vector of two floats is at 28 and
  // the label at 36. These are the numbers the messages give as the proper layout.
  const std::string layout = "The element records place the links at byte ";
  // Some edits break more than one rule, and the message fixes which check comes first. M = 32768
  // also exceeds the efConstruction of 3 and no longer fits the level scale, yet the range of M is
  // reported. The two link capacities change along with M there so that they still match it. A
  // stored capacity of 9 is refused although the load requests 16, so the stored value is checked
  // in its own right.
  const std::vector<Case> cases = {
      {"links_at moved", [](Body& b) { b.linksAt = 4; },
       kCorrupt + layout +
           "4, the vector at byte 28 and the label at byte 36, but their layout puts them at 0, 28 "
           "and 36."},
      {"vector_at moved", [](Body& b) { b.vectorAt = 29; },
       kCorrupt + layout +
           "0, the vector at byte 29 and the label at byte 36, but their layout puts them at 0, 28 "
           "and 36."},
      {"label_at moved", [](Body& b) { b.labelAt = 35; },
       kCorrupt + layout +
           "0, the vector at byte 28 and the label at byte 35, but their layout puts them at 0, 28 "
           "and 36."},
      {"entry point past the elements", [](Body& b) { b.entryPoint = 10; },
       kCorrupt + "Entry point into HNSW data structure was at element index 10, but only 10 "
                  "elements are present in the index."},
      {"no entry point with elements", [](Body& b) { b.entryPoint = 0xFFFFFFFF; },
       kCorrupt + "Entry point into HNSW data structure was at element index 4294967295, but only "
                  "10 elements are present in the index."},
      {"M below 2", [](Body& b) { b.M = 1, b.maxUpperLinks = 1, b.maxBaseLinks = 2; },
       kCorrupt + "M_ is 1, but it must lie between 2 and 32767."},
      {"M too large", [](Body& b) { b.M = 32768, b.maxUpperLinks = 32768, b.maxBaseLinks = 65536; },
       kCorrupt + "M_ is 32768, but it must lie between 2 and 32767."},
      {"upper capacity", [](Body& b) { b.maxUpperLinks = 4; },
       kCorrupt + "The link lists hold 4 links in the upper layers and 6 in layer 0, but M_ = 3 "
                  "gives 3 and 6."},
      {"base capacity", [](Body& b) { b.maxBaseLinks = 5; },
       kCorrupt + "The link lists hold 3 links in the upper layers and 5 in layer 0, but M_ = 3 "
                  "gives 3 and 6."},
      {"level scale NaN", [](Body& b) { b.levelScale = std::numeric_limits<double>::quiet_NaN(); },
       kCorrupt + "The level multiplier (nan) is not a finite positive number."},
      {"level scale infinite",
       [](Body& b) { b.levelScale = std::numeric_limits<double>::infinity(); },
       kCorrupt + "The level multiplier (inf) is not a finite positive number."},
      {"level scale zero", [](Body& b) { b.levelScale = 0.0; },
       kCorrupt + "The level multiplier (0.000000) is not a finite positive number."},
      {"level scale negative", [](Body& b) { b.levelScale = -1.0; },
       kCorrupt + "The level multiplier (-1.000000) is not a finite positive number."},
      {"level scale of another M", [](Body& b) { b.levelScale = 2.0 / std::log(3.0); },
       kCorrupt + "The level multiplier (" + sixDecimals(2.0 / std::log(3.0)) +
           ") does not belong to M_ = 3, which gives " + sixDecimals(1.0 / std::log(3.0)) + "."},
      {"efConstruction below M", [](Body& b) { b.efConstruction = 2; },
       kCorrupt + "efConstruction (2) is below M_ (3)."},
      {"more elements than capacity", [](Body& b) { b.capacity = 9; },
       kCorrupt + "The index holds 10 elements, more than its capacity of 9."},
      {"capacity beyond 32-bit ids", [](Body& b) { b.capacity = std::uint64_t{1} << 32; },
       kCorrupt + "The capacity (4294967296) exceeds the largest possible, 4294967295 elements."},
      {"no top level with elements", [](Body& b) { b.topLevel = -1; },
       kCorrupt + "An index of 10 elements has top level -1."},
  };
  // Each case edits a fresh copy, so changes do not add up. The faults are in the parameters, so
  // both streams must give the same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body edited = body_;
    c.edit(edited);
    expectRejected<std::runtime_error>(edited.bytes(), c.message, true);
    expectRejected<std::runtime_error>(edited.bytes(), c.message, false);
  }

  Body farOffset = body_;
  // An offset beyond the whole body is a separate fault with another exception type. The value 4
  // in the table lies inside the body and gets the layout message; one past the total gets this
  // one.
  farOffset.linksAt = total + 1;
  expectRejected<std::domain_error>(
      farOffset.bytes(), "Index appears to contain corrupted data; level 0 offset parameter (" +
                             std::to_string(total + 1) + ") exceeded size of index file (" +
                             std::to_string(total) + ").");

  Body wrongRecord = body_;
  // One byte more than the 44 that this space and M require. The error is a std::domain_error
  // about the storage type, without the corruption prefix.
  wrongRecord.recordSize = 45;
  expectRejected<std::domain_error>(wrongRecord.bytes(),
                                    "Storage data type does not match the index data being loaded; "
                                    "expected 44 bytes per element, but loaded data "
                                    "contains 45 bytes per element. Data being loaded might not be "
                                    "a Quiver index, may be corrupt, or may be using "
                                    "a different storage data type.");
}

TEST_F(GraphBodyMessageTest, RejectsEmptyBodiesThatAreNotEmptyGraphs) {
  // Removing the elements takes the count, the records and the blocks together. The body then
  // differs from an empty graph only in the entry point, and after that only in the top level.
  Body empty = body_;
  empty.count = 0;
  empty.records.clear();
  empty.blocks.clear();
  empty.entryPoint = 0;
  empty.topLevel = -1;
  expectRejected<std::runtime_error>(empty.bytes(),
                                     kCorrupt +
                                         "Entry point into HNSW data structure was at element "
                                         "index 0, but only 0 elements are present in the index.");
  empty.entryPoint = 0xFFFFFFFF;
  empty.topLevel = 0;
  expectRejected<std::runtime_error>(empty.bytes(),
                                     kCorrupt + "An empty index has top level 0 instead of -1.");
  empty.topLevel = -1;
  // With both fields right the same body loads, which shows that the two rejections above came
  // from those fields alone.
  EXPECT_EQ(loadSized(space_, empty.bytes())->elementCount(), 0u);
}

TEST_F(GraphBodyMessageTest, RejectsTruncatedAndOverlongBodies) {
  const std::string full = bytes();
  const std::string extra =
      kCorrupt + "After reading all linked lists, extra data remained at the end of the index.";
  // A single zero byte after the last list is already too much. The stream of unknown size must
  // notice it as well, with no total to compare against.
  expectRejected<std::runtime_error>(full + '\0', extra, true);
  expectRejected<std::runtime_error>(full + '\0', extra, false);

  std::uint64_t first = 0;
  while (body_.blocks[first].empty()) ++first;
  // Skips the 4-byte size field, so blockAt is where the lists of the first element with upper
  // layers start. The body is cut one byte later: a known size lets the reader refuse before
  // reading, while the other stream fails in the read, having got 1 byte.
  const std::size_t blockAt = body_.blockSizeOffset(first) + 4;
  const std::string size = std::to_string(body_.blocks[first].size());
  const std::string insideBlock = full.substr(0, blockAt + 1);
  expectRejected<std::runtime_error>(insideBlock,
                                     kCorrupt + "Advancing to the next linked list requires " +
                                         size + " additional bytes (from position " +
                                         std::to_string(blockAt) + "), but index data only has " +
                                         std::to_string(blockAt + 1) + " bytes in total.",
                                     true);
  expectRejected<std::runtime_error>(
      insideBlock, "Failed to read " + size + " bytes from stream! Got 1.", false);

  const std::size_t recordsEnd = 96 + 10 * 44;
  // The cut falls right before the size field of element 3. The expected "Seeked to" figure is the
  // end of the records plus one size field for each of the three elements before it, 536 + 12 =
  // 548; it leaves out their lists, so it can be lower than the actual position.
  const std::size_t sizeAt = body_.blockSizeOffset(3);
  expectRejected<std::runtime_error>(
      full.substr(0, sizeAt),
      kCorrupt + "Seeked to " + std::to_string(recordsEnd + 4 * 3) +
          " bytes to read linked list, but resulting stream position was " +
          std::to_string(sizeAt) + " (of total file size " + std::to_string(sizeAt) + " bytes).",
      true);
  expectRejected<std::runtime_error>(full.substr(0, sizeAt),
                                     "Failed to read 4 bytes from stream! Got 0.", false);
  // With 2 of the 4 size bytes present the position is still inside the body, so the size-known
  // stream gets as far as the read and both streams report the same thing.
  expectRejected<std::runtime_error>(full.substr(0, sizeAt + 2),
                                     "Failed to read 4 bytes from stream! Got 2.", true);
  expectRejected<std::runtime_error>(full.substr(0, sizeAt + 2),
                                     "Failed to read 4 bytes from stream! Got 2.", false);

  // Leaves 100 of the 440 record bytes. The size-known reader compares the end of the records,
  // 536, with the total of 196; the other one has to try to read them.
  const std::string insideRecords = full.substr(0, 96 + 100);
  expectRejected<std::runtime_error>(
      insideRecords,
      kCorrupt + "Seeked to " + std::to_string(recordsEnd) +
          " bytes to read linked list, but resulting stream position was " +
          std::to_string(recordsEnd) + " (of total file size 196 bytes).",
      true);
  expectRejected<std::runtime_error>(
      insideRecords, "Tried to read 440 bytes from stream, but only received 100 bytes!", false);

  // The cuts fall inside the parameters: 20 bytes leave 4 of the 8-byte element count at offset
  // 16, and 50 bytes leave 2 of the 4-byte top level at offset 48.
  for (const bool sized : {true, false}) {
    expectRejected<std::runtime_error>(full.substr(0, 20),
                                       "Failed to read 8 bytes from stream! Got 4.", sized);
    expectRejected<std::runtime_error>(full.substr(0, 50),
                                       "Failed to read 4 bytes from stream! Got 2.", sized);
  }
}

TEST_F(GraphBodyMessageTest, RejectsClaimsOfMoreRecordsThanArriveWithoutAllocatingForThem) {
  Body huge = body_;
  // Count and capacity rise together, because a count above the capacity would be refused earlier.
  // 4294967295 is also the largest capacity the reader accepts, so the parameters pass and the
  // missing records are what fails.
  huge.count = huge.capacity = 0xFFFFFFFF;
  huge.blocks.clear();
  const std::string bytes = huge.bytes();
  // The multiplication must be done in 64 bits: the claim is 188978560980 bytes, which would wrap
  // in 32.
  const std::uint64_t claimed = std::uint64_t{0xFFFFFFFF} * 44;
  expectRejected<std::runtime_error>(
      bytes,
      kCorrupt + "Seeked to " + std::to_string(96 + claimed) +
          " bytes to read linked list, but resulting stream position was " +
          std::to_string(96 + claimed) + " (of total file size " + std::to_string(bytes.size()) +
          " bytes).",
      true, 0);
  auto stream = std::make_shared<UnsizedReadStream>(bytes);
  expectThrowWithMessage<std::runtime_error>([&] { HierarchicalNSW<float>(space_, stream, 0); },
                                             "Tried to read " + std::to_string(claimed) +
                                                 " bytes from stream, but only received " +
                                                 std::to_string(bytes.size() - 96) + " bytes!");
  // The stream is kept in a shared pointer so that it can be asked afterwards. No single read may
  // exceed 1 MiB, so the reader must take the records in pieces and not ask for the claimed size
  // at once.
  EXPECT_LE(stream->largestRead(), std::size_t{1} << 20);
}

TEST_F(GraphBodyMessageTest, RejectsUpperBlocksThatDoNotFitTheGraph) {
  const std::string size = std::to_string(body_.blocks[upper_].size() + 1);
  Body ragged = body_;
  // One byte more than a whole number of 16-byte lists, so the block can no longer be split into
  // layers.
  ragged.blocks[upper_].push_back('\0');
  for (const bool sized : {true, false}) {
    expectRejected<std::runtime_error>(
        ragged.bytes(),
        kCorrupt + "The linked lists of element " + std::to_string(upper_) + " take " + size +
            " bytes, which is not a multiple of the list size (16 bytes).",
        sized);
  }

  Body tall = body_;
  const std::uint32_t entry = body_.entryPoint;
  // The entry point already reaches the top level, so one more 16-byte list, empty because its
  // count is 0, puts it one layer too high.
  tall.blocks[entry].append(16, '\0');
  for (const bool sized : {true, false}) {
    expectRejected<std::runtime_error>(
        tall.bytes(),
        kCorrupt + "Element " + std::to_string(entry) + " has linked lists up to layer " +
            std::to_string(body_.topLevel + 1) + ", above the top level " +
            std::to_string(body_.topLevel) + ".",
        sized);
  }

  Body lowered = body_;
  lowered.topLevel = body_.topLevel - 1;
  // Lowering the top level makes each element that reached it too tall, and the error must name
  // the one with the lowest id.
  std::uint64_t firstTall = 0;
  while (body_.topLayerOf(firstTall) < body_.topLevel) ++firstTall;
  expectRejected<std::runtime_error>(
      lowered.bytes(), kCorrupt + "Element " + std::to_string(firstTall) +
                           " has linked lists up to layer " + std::to_string(body_.topLevel) +
                           ", above the top level " + std::to_string(body_.topLevel - 1) + ".");

  Body raised = body_;
  // Now no element reaches the claimed top level. The entry point is the one at fault, since a
  // search has to start there on the top layer.
  raised.topLevel = body_.topLevel + 1;
  expectCorrupt(raised.bytes(),
                {"ntry point " + std::to_string(entry), std::to_string(body_.topLevel + 1)});

  Body blockless = body_;
  // The top level is at least 1, so an entry point with no upper lists is refused with a message
  // of its own.
  blockless.entryPoint = static_cast<std::uint32_t>(plain_);
  for (const bool sized : {true, false}) {
    expectRejected<std::runtime_error>(
        blockless.bytes(),
        kCorrupt + "Entry point into HNSW data structure was at element index " +
            std::to_string(plain_) + ", but no linked list was present at that index.",
        sized);
  }
}

TEST_F(GraphBodyMessageTest, RejectsLinksTheGraphCouldNotFollow) {
  // Without its first letter, so it matches both "Element" and "element" wherever the word stands
  // in the message.
  const std::string e = "lement ";
  const std::string upper = std::to_string(upper_);
  const std::string plain = std::to_string(plain_);
  struct Case {
    const char* name;
    std::function<void(Body&)> edit;
    std::vector<std::string> fragments;
  };
  // With M = 3, counts of 7 in layer 0 and 4 above are each one over the limit. Cases that plant a
  // link first set the count to 1, so that slot 0 is the one link in use whatever the built graph
  // had there. A link at layer 1 must lead to an element that has a layer 1, which plain_ does
  // not.
  const std::vector<Case> cases = {
      {"layer-0 count above capacity",
       [](Body& b) { b.setLinkCount(2, 7); },
       {e + "2 ", "7 links at layer 0"}},
      {"layer-0 neighbour past the elements",
       [](Body& b) {
         b.setLinkCount(2, 1);
         b.setLink(2, 0, 10);
       },
       {e + "2 links at layer 0 to 10"}},
      {"layer-0 link to itself",
       [](Body& b) {
         b.setLinkCount(2, 1);
         b.setLink(2, 0, 2);
       },
       {e + "2 links at layer 0 to itself"}},
      {"upper count above capacity",
       [&](Body& b) { b.setUpperCount(upper_, 1, 4); },
       {e + upper + " ", "4 links at layer 1"}},
      {"upper neighbour past the elements",
       [&](Body& b) {
         b.setUpperCount(upper_, 1, 1);
         b.setUpperLink(upper_, 1, 0, 0xFFFFFFF0);
       },
       {e + upper + " links at layer 1 to 4294967280"}},
      {"upper neighbour without that layer",
       [&](Body& b) {
         b.setUpperCount(upper_, 1, 1);
         b.setUpperLink(upper_, 1, 0, static_cast<std::uint32_t>(plain_));
       },
       {e + upper + " links at layer 1 to " + plain, "top layer is 0"}},
      {"label stored twice",
       [](Body& b) { b.setLabel(1, b.label(0)); },
       {e + "0 has label " + std::to_string(labelFor(0)), "element 1"}},
      // The records are checked as they arrive, the upper lists after them; the first
      // element in order with any fault is the one named all the same.
      {"an upper fault before a later element's layer-0 fault and label",
       [&](Body& b) {
         b.setUpperCount(upper_, 1, 4);
         const std::uint64_t last = b.count - 1;
         b.setLinkCount(last, 1);
         b.setLink(last, 0, static_cast<std::uint32_t>(last));
         b.setLabel(last, b.label(upper_));
       },
       {e + upper + " ", "4 links at layer 1"}},
  };
  // The last case puts its second fault in the last element, so upper_ must come before it for the
  // order of the two to mean anything.
  ASSERT_LT(upper_, body_.count - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body edited = body_;
    c.edit(edited);
    expectCorrupt(edited.bytes(), c.fragments);
  }
}

TEST_F(GraphBodyMessageTest, ReportsACapacityThatCannotBeAllocated) {
  // The body itself is valid; only the request is too large. 2^40 elements of 44 bytes come to
  // 48378511622144 bytes, and the failed allocation must be reported as a std::runtime_error that
  // gives that number.
  const std::uint64_t requested = std::uint64_t{1} << 40;
  expectRejected<std::runtime_error>(bytes(),
                                     "Not enough memory: loadIndex failed to allocate level0 (" +
                                         std::to_string(requested * 44) + " bytes)",
                                     true, requested);
}

TEST(GraphSerialisationTest, RejectsABodyOfAnotherStorageType) {
  // With M = 12 both types have 100 bytes of layer-0 links and an 8-byte label. The vector makes
  // the difference: 512 bytes for floats gives 620, and 128 bytes for 8-bit values gives 236.
  const EuclideanDistanceSpace<float> floats(128);
  const EuclideanDistanceSpace<std::int8_t> bytes(128);
  auto graph = buildGraph<float>(floats, 3, 3, 12, 20, 1);
  expectThrowWithMessage<std::domain_error>(
      [&] { loadSized(bytes, bodyOf(*graph)); },
      "Storage data type does not match the index data being loaded; expected 236 bytes per "
      "element, but loaded data "
      "contains 620 bytes per element. Data being loaded might not be a Quiver index, may be "
      "corrupt, or may be using "
      "a different storage data type.");
}

// ---- writing

TEST(GraphSerialisationTest, ReportsEveryRefusedWriteWithItsLength) {
  const EuclideanDistanceSpace<float> space(2);
  auto graph = buildGraph<float>(space, 10, 10, 3, 3, 2024);
  const Body body = Body::parse(bodyOf(*graph));
  std::uint64_t upper = 0;
  while (body.blocks[upper].empty()) ++upper;
  const std::size_t records = 96 + body.records.size();
  // The budget is how many bytes the stream takes before it refuses. Budgets 0 and 47 stop an
  // 8-byte parameter, 48 and 52 the two 4-byte ones, and 95 the last parameter. At 96 the records
  // are refused as one write, at their end the first size field, and in the last case a whole
  // block of upper lists.
  const struct {
    std::size_t budget;
    std::uint64_t refused;
  } cases[] = {
      {0, 8},       {47, 8},
      {48, 4},      {52, 4},
      {95, 8},      {96, body.records.size()},
      {records, 4}, {body.blockSizeOffset(upper) + 4, body.blocks[upper].size()},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<LimitedWriteStream>(c.budget);
    expectThrowWithMessage<std::runtime_error>(
        [&] { graph->saveIndex(stream); },
        "Failed to write " + std::to_string(c.refused) + " bytes to stream!");
  }
}

TEST(GraphSerialisationTest, SavesToAPathWithoutEverDestroyingAGoodFile) {
  const testing_support::TemporaryDirectory directory;
  const EuclideanDistanceSpace<float> space(4);
  auto graph = buildGraph<float>(space, 30, 30, 4, 20, 9, 3);
  const std::string path = directory.file("graph.bin");
  graph->saveIndex(path);
  const std::string saved = testing_support::readFile(path);
  EXPECT_EQ(saved, bodyOf(*graph));
  HierarchicalNSW<float> loaded(space, std::make_shared<FileReadStream>(path), 0);
  expectSameGraph(*graph, loaded);

  // A save that runs out of room (a file size limit here) fails and leaves the old file.
  auto bigger = buildGraph<float>(space, 60, 60, 4, 20, 10);
  // The limit of 200 bytes is less than the body of 60 elements needs. It applies to a whole
  // process, hence the child, whose exit value of 0 means that the save failed with the expected
  // message.
  EXPECT_EQ(testing_support::saveUnderFileSizeLimit(200, [&] { bigger->saveIndex(path); }), 0)
      << "1: the save reported success; 2: with another message; -1: the child died";
  EXPECT_EQ(testing_support::readFile(path), saved);
  // The failed save must not leave a partial or temporary file beside the old one either.
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"graph.bin"});

  // Writes to /dev/full fail for lack of space. On this route the message gives the length of the
  // whole body, not that of one field as with the limited stream above.
  expectThrowWithMessage<std::runtime_error>(
      [&] { graph->saveIndex("/dev/full"); },
      "Failed to write " + std::to_string(saved.size()) + " bytes to stream!");
  // The parent directory does not exist and saving must not create it; error 2 is ENOENT.
  const std::string missing = directory.file("missing/graph.bin");
  expectThrowWithMessage<std::runtime_error>(
      [&] { graph->saveIndex(missing); }, "Failed to open file for writing (errno 2): " + missing);
}

// ---- no bytes crash the reader

// Loads every truncation of a saved body and every single-byte change of it (two masks per
// offset), through a size-known and a size-unknown stream, each in a child process. A load
// must either throw a std::exception or give a graph that passes the invariant check and
// can be searched and extended.
TEST(GraphSerialisationTest, NoTruncationOrByteFlipCrashesTheReader) {
  const EuclideanDistanceSpace<float> space(3);
  auto graph = buildGraph<float>(space, 16, 24, 4, 8, 77, 5);
  const std::string body = bodyOf(*graph);
  // For each stream kind there is one truncation per length from 0 to size - 1, two changes per
  // byte, and one appended byte, which makes 3 * size + 1 cases.
  const std::size_t perKind = 3 * body.size() + 1;

  // Turns a case number into one damaged body and loads it. An empty result means that the case
  // passed; a string describes the failure.
  const auto runCase = [&](std::size_t index) -> std::optional<std::string> {
    const bool sized = index < perKind;
    const std::size_t k = index % perKind;
    std::string bytes = body;
    std::string what;
    if (k < body.size()) {
      bytes.resize(k);
      what = "cut at " + std::to_string(k);
    } else if (k < 3 * body.size()) {
      // After the truncations, pairs of cases share an offset: k = size + 5 gives offset 2 and,
      // being odd, the mask 0x01. The mask 0xFF inverts the whole byte, while 0x01 makes the
      // smallest change to its value.
      const std::size_t offset = (k - body.size()) / 2;
      const unsigned char mask = (k - body.size()) % 2 == 0 ? 0xFF : 0x01;
      bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
      what = "byte " + std::to_string(offset) + " ^ " + std::to_string(mask);
    } else {
      bytes.push_back('\x01');
      what = "one byte appended";
    }
    what += sized ? " (size-known)" : " (size unknown)";

    std::unique_ptr<HierarchicalNSW<float>> loaded;
    try {
      loaded = sized ? loadSized(space, bytes, 24) : loadUnsized(space, bytes, 24);
    } catch (const std::exception&) {
      // Refusing the damaged bytes with an exception is a correct outcome. A load that succeeds
      // goes on to the checks below, as a changed vector byte, for example, may still describe a
      // valid graph.
      return std::nullopt;
    }
    if (auto violation = findInvariantViolation(*loaded))
      return what + ": loaded, but " + *violation;
    try {
      const float query[3] = {0.1f, -0.2f, 0.3f};
      loaded->searchNearestSorted(query, 3);
      // Leaves room for exactly one new element, which the next insertion fills. The one after it
      // reuses a label already in the graph and so must succeed without a free slot.
      loaded->resizeIndex(loaded->elementCount() + 1);
      loaded->addPoint(query, std::uint64_t{1} << 60);
      // The count includes the point just added. Above 1 means that the loaded graph was not
      // empty, so element 0 came from the damaged body and its label is the one being inserted
      // again.
      if (loaded->elementCount() > 1) loaded->addPoint(query, loaded->labelOf(0));
      loaded->searchNearestSorted(query, 3);
    } catch (const std::exception& error) {
      return what + ": loaded, then failed: " + error.what();
    }
    // Checked again, because inserting rewrites links around loaded elements and could spread
    // damage that the first check did not see.
    if (auto violation = findInvariantViolation(*loaded))
      return what + ": after insertion, " + *violation;
    return std::nullopt;
  };
  // Twice perKind covers both stream kinds, as indices from perKind upwards select the stream of
  // unknown size. Each failure is reported on its own, so one bad case does not hide the others.
  const std::vector<std::string> failures = testing_support::runIsolated(2 * perKind, runCase);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quiver
