// The graph body: the byte form of a GraphCore inside an index file or buffer, after the
// 19-byte header (index_header.h) or on its own. All integers little-endian, no padding.
//
//   offset  size  field              content
//   0       8     links_at           byte position of the layer-0 list in a record (0)
//   8       8     maxElements        capacity when saved
//   16      8     cur_element_count  n, the number of records that follow
//   24      8     record_size        bytes per record
//   32      8     label_at           byte position of the label in a record
//   40      8     vector_at          byte position of the vector in a record
//   48      4     top_level          signed; -1 for an empty graph
//   52      4     entry_point        0xFFFFFFFF for an empty graph
//   56      8     max_upper_links    = M_
//   64      8     max_base_links     = 2 * M_
//   72      8     M_
//   80      8     level_scale        IEEE 754 double, 1 / ln(M_)
//   88      8     efConstruction
//   96      n * record_size          records 0 ... n - 1 exactly as in the base block
//   ...     for each element i in order: a 4-byte size s = top layer of i * upper_list_size
//           (0 for an element of layer 0 only), then the s bytes of its upper block
//
// Nothing else is stored: ef, deleted_count, the random generators and the label map are
// reset or rebuilt by the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hnswalg/graph_core.h"
#include "io/mapped_file.h"
#include "io/streams.h"

namespace quiver {

constexpr std::size_t kGraphBodyLinksAtOffset = 0;
constexpr std::size_t kGraphBodyCapacityOffset = 8;
constexpr std::size_t kGraphBodyElementCountOffset = 16;
constexpr std::size_t kGraphBodyRecordSizeOffset = 24;
constexpr std::size_t kGraphBodyLabelAtOffset = 32;
constexpr std::size_t kGraphBodyVectorAtOffset = 40;
constexpr std::size_t kGraphBodyTopLevelOffset = 48;
constexpr std::size_t kGraphBodyEntryPointOffset = 52;
constexpr std::size_t kGraphBodyMaxUpperLinksOffset = 56;
constexpr std::size_t kGraphBodyMaxBaseLinksOffset = 64;
constexpr std::size_t kGraphBodyMOffset = 72;
constexpr std::size_t kGraphBodyLevelScaleOffset = 80;
constexpr std::size_t kGraphBodyEfConstructionOffset = 88;
// Where the first record starts.
constexpr std::size_t kGraphBodyParametersSize = 96;

struct BodyParameters;  // fields 1-13 as stored (graph_serialisation.cpp)

struct GraphSerialisation {
  // Writes the body of `graph` at the stream's position. Takes no lock and changes nothing:
  // the caller keeps insertions, deletion marks and resizes away meanwhile. Throws
  // writeFailure(n) (streams.h; n: the length of the refused field or run); what was
  // written before stays in the stream.
  static void write(const GraphCore& graph, WriteStream& stream);

  // Reads a body from the stream's position into `graph`, which must come fresh from the
  // loading constructor GraphCore(kernel, ForLoading). The capacity becomes
  // requestedCapacity when that is above 0 and holds the stored elements, else the stored
  // capacity. No byte sequence can make it misbehave: a truncated, overlong or foreign body,
  // impossible parameters ("Index seems to be corrupted or unsupported. ...", naming the
  // element concerned where there is one) and a record size that does not fit the space
  // (std::domain_error "Storage data type does not match the index data being loaded; ...")
  // are rejected with an exception, and so is any graph that would break an invariant of
  // graph_invariants.h. Sizes stored in the body are trusted only as far as the bytes that
  // really arrived. When it throws, `graph` holds only memory its destructor releases and
  // must be discarded.
  static void read(GraphCore& graph, ReadStream& stream, std::uint64_t requestedCapacity);

  // Makes `graph`, fresh from the loading constructor, a read-only view of the body that starts
  // at byte `bodyStart` of `file`, which the graph keeps mapped. The parameters are checked as
  // read() checks them, with the same messages, and so are the lengths: the records must lie
  // within the file and the upper blocks' sizes must lead exactly to its end. Nothing else is
  // read at open: the records and upper blocks stay in the file, and only the index of the
  // upper blocks is built (a walk over their size fields, which touches about 4 bytes per
  // element of the file); the links, labels and deletion marks are checked where they are used
  // (graph_core.h). When it throws, `graph` must be discarded.
  static void view(GraphCore& graph, const std::shared_ptr<const MappedFile>& file,
                   std::uint64_t bodyStart);

 private:
  // Reads fields 1-13 and gives `graph` the layout and parameters they describe, with every
  // check both readers make.
  static BodyParameters readParameters(GraphCore& graph, ReadStream& stream, bool sized,
                                       std::uint64_t total);
};

}  // namespace quiver
