// The byte layout of one link list, shared by layer 0 (inside an element record) and the
// upper layers (inside an element's upper block), all little-endian:
//
//   bytes 0-1   number of links in use, unsigned 16-bit
//   byte  2     flags; only in a layer-0 list: bit 0 is the deletion mark
//   byte  3     reserved, 0
//   bytes 4...  neighbour internal ids, unsigned 32-bit each
//
// A count is always read and written as the 16-bit field alone, so it never disturbs the
// flags. Lists sit at arbitrary byte offsets, so every access goes through memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are stored in native byte order");

namespace quiver {
namespace link_list {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kFlagsAt = 2;
inline constexpr unsigned char kDeletedFlag = 0x01;

inline std::uint16_t count(const unsigned char* list) {
  std::uint16_t value;
  std::memcpy(&value, list, sizeof value);
  return value;
}

inline void setCount(unsigned char* list, std::uint16_t value) {
  std::memcpy(list, &value, sizeof value);
}

inline std::uint32_t at(const unsigned char* list, std::size_t position) {
  std::uint32_t id;
  std::memcpy(&id, list + kHeaderSize + 4 * position, sizeof id);
  return id;
}

inline void setAt(unsigned char* list, std::size_t position, std::uint32_t id) {
  std::memcpy(list + kHeaderSize + 4 * position, &id, sizeof id);
}

// The deletion mark of a layer-0 list. Searches and insertions on other threads read it while
// an insertion that revives or reuses the element writes it, so both sides use atomic byte
// accesses (plain moves on common processors); a mark that is seen cleared also shows the
// record written before it was cleared.
inline bool deletedMark(const unsigned char* list) {
  return (__atomic_load_n(list + kFlagsAt, __ATOMIC_ACQUIRE) & kDeletedFlag) != 0;
}

// Returns whether the mark was set before: one atomic step, so that two threads changing
// the same mark both see what the other did.
inline bool setDeletedMark(unsigned char* list, bool deleted) {
  const unsigned char before =
      deleted ? __atomic_fetch_or(list + kFlagsAt, kDeletedFlag, __ATOMIC_ACQ_REL)
              : __atomic_fetch_and(list + kFlagsAt, static_cast<unsigned char>(~kDeletedFlag),
                                   __ATOMIC_ACQ_REL);
  return (before & kDeletedFlag) != 0;
}

// Whether all four header bytes are zero.
inline bool headerIsBlank(const unsigned char* list) {
  return list[0] == 0 && list[1] == 0 && list[2] == 0 && list[3] == 0;
}

}  // namespace link_list
}  // namespace quiver
