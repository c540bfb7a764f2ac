// SchemaPersistent: the catalogue's part of the storage dump: the block
// owners, the types with their edge structures, the attributes with their
// value stores and the indexes, each with its counts and kilobytes. Every
// summary line covers exactly the structures named on the line it ends.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/string.h"
#include "core/base/utf8.h"
#include "core/base/value.h"
#include "core/graph/graph_index.h"
#include "core/graph/schema_persistent.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/link.h"
#include "core/structures/map_link.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

namespace {

// Kilobytes, rounded up, in the widths the lines' formats name.
int KbInt(uint64_t bytes) { return static_cast<int>((bytes + 1023) / 1024); }
// Adding 1023 before the division rounds up: 0 bytes give 0, 1 and 1024 bytes give 1, and 1025
// bytes give 2.
unsigned KbUnsigned(uint64_t bytes) { return static_cast<unsigned>((bytes + 1023) / 1024); }
// The formats use %lld and %llu, and a variadic call converts nothing, so the cast must give
// exactly the type the format names.
long long Signed(uint64_t n) { return static_cast<long long>(n); }
unsigned long long Unsigned(uint64_t n) { return static_cast<unsigned long long>(n); }

// A stored name in UTF-8.
void PrintName(const unsigned char* stored, FILE* out) {
  // A null or undecodable name prints nothing, and the caller's line goes on around the gap.
  String name;
  if (stored != nullptr && catalogue::DecodeName(stored, name)) UTF8::PrintString(name.c_str(), out);
}

// The summary line of one structure.
void Summary(const Structure* s, FILE* out) {
  // A null structure leaves the statistics empty, yet they are still dumped: callers print no
  // newline of their own after a summary.
  Structures stats;
  if (s != nullptr) s->GetStructures(stats);
  stats.Dump(out, true);
}

// "(%dKB / %dKB)" of a structure and its summary line.
void Sizes(const Structure* s, FILE* out) {
  // Bytes in use come first, then bytes allocated; a null structure prints 0KB for both.
  std::fprintf(out, "(%dKB / %dKB)", KbInt(s != nullptr ? s->Bytes() : 0), KbInt(s != nullptr ? s->Allocated() : 0));
  Summary(s, out);
}

// An edge link's line: its bitmaps, its pairs, its sizes, its summary.
void LinkLine(const char* what, ELink* link, FILE* out) {
  // The figure before the slash counts the link's bitmap store, the one after it the link itself;
  // a link that is not open prints 0/0.
  std::fprintf(out, "    * %s %lld/%lld ", what, Signed(link != nullptr ? link->GetBitmapStore()->Count() : 0),
               Signed(link != nullptr ? link->Count() : 0));
  Sizes(link, out);
}

void PrintValue(const Value& v, FILE* out) {
  String text;
  v.ToString(text);
  UTF8::PrintString(text.c_str(), out);
}

}  // namespace

// The test of ok_ must come first, because a failed construction can leave the generator and the
// collections null, and they are used below without a test.
void SchemaPersistent::Dump(FILE* out) {
  if (!ok_ || out == nullptr) return;
  Bitmap* store = generator_->GetObjectStore();
  std::fprintf(out, "OIDS: BITMAPS=%lld CLUSTERS=%lld ", Signed(store->Count()), Signed(generator_->Count()));
  Sizes(generator_, out);
  std::fprintf(out, "TYPES: %lld ", Signed(types_->Count()));
  Sizes(types_, out);
  // Node types go first and edge types second, in two passes over the same collection; the TYPES
  // count above covers both.
  Dump(out, true);
  Dump(out, false);
  std::fprintf(out, "ATTR DATA: %lld ", Signed(attributes_->Count()));
  Sizes(attributes_, out);
  CachedCollection<AttrData>::Iterator attrs(attributes_);
  uint64_t id;
  const unsigned char* name;
  while (AttrData* a = attrs.Next(id, &name)) {
    std::fputs(" - ", out);
    PrintName(name, out);
    const uint32_t flags = a->GetFlags();
    // A map attribute comes out as BASIC, since InitAttributes refuses a text attribute with
    // either flag.
    const char* kind = (flags & ATTR_UNIQUE) != 0 ? "UNIQUE" : (flags & ATTR_INDEXED) != 0 ? "INDEXED" : "BASIC";
    std::fprintf(out, "[%s|", kind);
    RemovableStructure* s = a->GetStore();
    const uint64_t count = s != nullptr ? s->Count() : 0;
    if (a->IsMap()) {
      // A map prints its count on both sides of the slash, so 5 entries read 5/5; a link prints
      // its keys against its count.
      std::fprintf(out, "MAP] %llu/%llu (%uKB / %uKB)", Unsigned(count), Unsigned(count),
                   KbUnsigned(s != nullptr ? s->Bytes() : 0), KbUnsigned(s != nullptr ? s->Allocated() : 0));
      Summary(s, out);
    } else {
      Link* link = a->GetLink();
      // The kind appears a second time here, so an indexed attribute reads "[INDEXED|INDEXED
      // LINK]".
      std::fprintf(out, "%s LINK] %llu/%llu (%uKB / %uKB)", kind, Unsigned(link != nullptr ? link->Keys() : 0),
                   Unsigned(count), KbUnsigned(s != nullptr ? s->Bytes() : 0),
                   KbUnsigned(s != nullptr ? s->Allocated() : 0));
      Summary(s, out);
      // An empty link has no lowest or highest value to print. A missing store also counts 0 and
      // skips the range.
      if (count != 0) {
        Value low, high;
        link->GetMin(low);
        link->GetMax(high);
        std::fputs("    [", out);
        PrintValue(low, out);
        std::fputs("] - [", out);
        PrintValue(high, out);
        std::fputs("]\n", out);
      }
    }
    const CachedIndexable::IndexMap& map = a->GetIndexMap();
    if (!map.empty()) {
      // By index id: the map's own order is that of its holders in memory.
      std::vector<uint64_t> ids;
      for (const auto& kv : map) ids.push_back(kv.second);
      // Sorting keeps the output the same from run to run: ids collected as 12, 5 print as 5, 12.
      std::sort(ids.begin(), ids.end());
      std::fputs("    indexed by", out);
      for (uint64_t index : ids) {
        std::fputs(" [", out);
        PrintName(indexes_->GetName(index), out);
        std::fputs("]", out);
      }
      std::fputs("\n", out);
    }
  }
  std::fprintf(out, "INDEX DATA: %lld ", Signed(indexes_->Count()));
  Sizes(indexes_, out);
  CachedCollection<IndexData>::Iterator indexes(indexes_);
  while (IndexData* x = indexes.Next(id, &name)) {
    std::fputs(" - ", out);
    PrintName(name, out);
    std::fputs("[AutomaticRankEdgeAttribute", out);
    // When the attribute is not found, just the ":" and its name are left out.
    if (attributes_->Get(x->GetAttribute()) != nullptr) {
      std::fputs(":", out);
      PrintName(attributes_->GetName(x->GetAttribute()), out);
    }
    // InitIndexes leaves an index of unknown kind closed, so the object can be null; its figures
    // are then 0.
    const GraphIndex* index = x->GetIndex();
    // This line alone has a space before its summary.
    std::fprintf(out, "] %lld (%dKB / %dKB) ", Signed(index != nullptr ? index->Count() : 0),
                 KbInt(index != nullptr ? index->Bytes() : 0), KbInt(index != nullptr ? index->Allocated() : 0));
    Summary(index, out);
  }
}

// This overload can be called on its own, so it repeats the checks of the full dump.
void SchemaPersistent::Dump(FILE* out, bool nodeTypes) {
  if (!ok_ || out == nullptr) return;
  Bitmap* store = generator_->GetObjectStore();
  CachedCollection<TypeData>::Iterator it(types_);
  uint64_t id;
  const unsigned char* name;
  while (TypeData* t = it.Next(id, &name)) {
    // Equal values mean the wrong sort of type: with nodeTypes true, an edge type is skipped.
    if (t->IsEdge() == nodeTypes) continue;
    // RESTRICTED needs both properties. A restricted type that is not directed prints as
    // UNDIRECTED but still gets its FROM and TO line below.
    const char* kind = !t->IsEdge()        ? "NODES"
                       : t->IsRestricted() && t->IsDirected() ? "RESTRICTED"
                       : t->IsDirected()   ? "DIRECTED"
                                           : "UNDIRECTED";
    std::fprintf(out, " - %s ", kind);
    PrintName(name, out);
    std::fprintf(out, " : N=%llu\n", Unsigned(store->Count(t->GetObjects())));
    // Node types have no edge structures, so their entry ends with the object count.
    if (nodeTypes) continue;
    if (t->IsRestricted()) {
      std::fputs("    * FROM [", out);
      PrintName(types_->GetName(t->GetTailType()), out);
      std::fputs("] TO [", out);
      PrintName(types_->GetName(t->GetHeadType()), out);
      std::fputs("]\n", out);
    }
    EdgeClusters* clusters = t->GetClusters();
    std::fprintf(out, "    * EDGES %lld ", Signed(clusters != nullptr ? clusters->Count() : 0));
    Sizes(clusters, out);
    LinkLine("TAILS", t->GetTails(), out);
    LinkLine("HEADS", t->GetHeads(), out);
    // Neighbour links are open just for types that materialise them, the incoming one only when
    // directed, as in OpenEdgeStructures. Bytes leaves them out, so these lines can add up to more
    // than its total.
    if (t->HasNeighbors()) {
      LinkLine("OUT NEIGHBORS", t->GetOutNeighbors(), out);
      if (t->IsDirected()) LinkLine("IN NEIGHBORS", t->GetInNeighbors(), out);
    }
  }
}

}  // namespace kuvcore
