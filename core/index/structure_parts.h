// Helpers the index structures share for their stored parts: the header
// record, the page segment named by a sid kept in it, and the report of a
// value read from a file that cannot be right.
#ifndef KUVCORE_INDEX_STRUCTURE_PARTS_H_
#define KUVCORE_INDEX_STRUCTURE_PARTS_H_

#include <cstdint>

namespace kuvcore {

class Extent;
class Pool;
class Segment;
class StructureMngr;

namespace parts {

// Logs the formatted message at SEVERE through the named logger.
void LogSevere(const char* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, then leaves errno 4 (damaged stored data); returns false.
bool Damaged(const char* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Locks a structure's header record, allocating a new one of the given
// size first when creating (its sid goes to sid). Null with errno on
// failure; sid then still names a record that was allocated, which the
// caller gives back.
uint8_t* LockHeader(StructureMngr* mngr, bool creating, uint32_t bytes, uint64_t& sid, Extent*& lock);

// The segment of a structure, created when creating, else reopened from
// segmentSid, which must name a segment of this page size and extent type
// (damage is reported under logger, kind naming the structure). Null with errno on failure,
// with nothing left behind.
Segment* OpenSegment(StructureMngr* mngr, Pool* pool, uint64_t segmentSid, uint32_t pageSize,
                     uint64_t extentType, bool creating, const char* logger, const char* kind);

// Deletes the segment object of a structure that failed to open; what is
// stored stays as it is. errno is kept.
void DropSegment(Segment* segment);

}  // namespace parts
}  // namespace kuvcore

#endif  // KUVCORE_INDEX_STRUCTURE_PARTS_H_
