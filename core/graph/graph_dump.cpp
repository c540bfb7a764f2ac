// GraphImpl: the graph's part of the storage dump and the data dump, both
// under the session's shared lock for their whole run. Text values are read
// under that lock through streams bound to no lock of their own, so the
// dump never takes or gives back the lock in between.
#include <cstdio>
#include <vector>

#include "core/base/string.h"
#include "core/base/trace.h"
#include "core/base/utf8.h"
#include "core/base/value.h"
#include "core/graph/graph_impl.h"
#include "core/graph/objects.h"
#include "core/index/bitmap.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "core/structures/text_stream.h"

namespace kuvcore {

namespace {

// How many of each kind the data dump shows before "... more".
const int kNodesShown = 5;
// Counted afresh for each node, edge type and direction, so a busy node can still show several
// groups of four.
const int kEdgesShown = 4;
// Applies to the peers DumpDataRelated lists; the nodes DumpData walks show their values without
// this limit.
const uint32_t kValuesShown = 3;
// A text shows at most this many characters of the first 25 it reads.
const unsigned kTextRead = 25;
const unsigned kTextShown = 21;

unsigned long long Unsigned(uint64_t n) { return static_cast<unsigned long long>(n); }

// Prints nothing for a null or undecodable name, so the callers' brackets then stay empty and the
// row goes on.
void PrintName(const unsigned char* stored, FILE* out) {
  String name;
  if (stored != nullptr && catalogue::DecodeName(stored, name)) UTF8::PrintString(name.c_str(), out);
}

// Frees values and the streams text values carry.
void Release(std::vector<Value*>& values) {
  for (Value* v : values) {
    // The stream is reached through its value, so it is closed and deleted before the value goes.
    if (TextStream* stream = v->GetTextStream()) {
      stream->Close();
      delete stream;
    }
    delete v;
  }
  values.clear();
}

}  // namespace

void GraphImpl::Dump(Tx* tx, FILE* out) { WriteDump(tx, out); }

bool GraphImpl::WriteDump(Tx* tx, FILE* out) {
  KUVTRACE_BEGIN(trace::kGraphDump, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR, static_cast<void*>(out),
                 KUVTRACE_END);
  // The lock comes last in the chain: a null stream or catalogue is refused before anything is
  // held, and Unlock runs only where ok shows that the lock was taken.
  bool ok = out != nullptr && schema_ != nullptr && LockS(tx);
  if (ok) {
    // Bytes are rounded up to whole KB: 1 and 1024 both give 1, 1025 gives 2. The size in use
    // comes first, the allocated size second.
    std::fprintf(out, "SIZE: %uKB / %uKB\n", static_cast<unsigned>((Bytes(true) + 1023) / 1024),
                 static_cast<unsigned>((Bytes(false) + 1023) / 1024));
    std::fprintf(out, "NODES: %lld\n", static_cast<long long>(nodes_.load(std::memory_order_acquire)));
    std::fprintf(out, "EDGES: %lld\n", static_cast<long long>(edges_.load(std::memory_order_acquire)));
    schema_->Dump(out);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphDump, KUVTRACE_END);
  return ok;
}

// An id with SESSION_ID_BIT is looked up in the session's own catalogue, any other in the stored
// one; asking the wrong one would miss the name.
const unsigned char* GraphImpl::GetAttrName(Tx* tx, uint64_t attribute) const {
  CachedCollection<Schema::AttrData>* c =
      (attribute & SESSION_ID_BIT) != 0 ? tx->GetSchema()->GetAttributes() : schema_->GetAttributes();
  return c != nullptr ? c->GetName(attribute) : nullptr;
}

bool GraphImpl::DumpData(Tx* tx, FILE* out) {
  if (out == nullptr || schema_ == nullptr || !LockS(tx)) return false;
  CachedCollection<Schema::TypeData>* types = schema_->GetTypes();
  Bitmap* store = schema_->GetOidGenerator()->GetObjectStore();
  struct Remembered {
    Schema::TypeData* type;
    String name;
  };
  // Collected before the node walk, so that each shown node can be tried against every remembered
  // edge type. The type pointers are borrowed from the catalogue and are not freed here; the names
  // are decoded copies.
  std::vector<Remembered> edgeTypes;
  unsigned counter = 0;
  {
    CachedCollection<Schema::TypeData>::Iterator it(types);
    uint64_t id;
    const unsigned char* stored;
    while (Schema::TypeData* t = it.Next(id, &stored)) {
      if (!t->IsEdge()) continue;
      std::fprintf(out, "-- %3d:%lld = ", static_cast<int>(++counter), static_cast<long long>(id));
      PrintName(stored, out);
      std::fputs("\n", out);
      Remembered r{t, String()};
      catalogue::DecodeName(stored, r.name);
      try {
        edgeTypes.push_back(r);
      } catch (...) {
        // Without memory the edge type's neighbours are left out.
      }
    }
  }
  std::fprintf(out, "edge types = %u\n", counter);
  counter = 0;
  CachedCollection<Schema::TypeData>::Iterator it(types);
  uint64_t id;
  const unsigned char* stored;
  std::vector<uint64_t> ids;
  std::vector<Value*> values;
  while (Schema::TypeData* t = it.Next(id, &stored)) {
    if (t->IsEdge()) continue;
    std::fprintf(out, "-- %3d:%lld = ", static_cast<int>(++counter), static_cast<long long>(id));
    PrintName(stored, out);
    std::fputs("\n", out);
    // If the set or its iterator cannot be made, walk stays null: the type keeps its heading and
    // its total but lists no nodes.
    Objects* nodes = new (std::nothrow) Objects(tx, store, t->GetObjects());
    Objects::Iterator* walk = nodes != nullptr && nodes->IsOk() ? nodes->GetIterator() : nullptr;
    int shown = 0;
    while (walk != nullptr && walk->HasNext()) {
      const uint64_t node = walk->Next();
      // With a limit of 5, shown is 0 to 4 for the printed nodes; the sixth finds it at 5 and
      // gives the "more" line instead.
      if (shown++ == kNodesShown) {
        std::fputs("------- ... more\n", out);
        break;
      }
      std::fprintf(out, "------- #%08llX [", Unsigned(node));
      PrintName(stored, out);
      std::fputs("]\n", out);
      uint32_t n = GetAttributes_NoLock(tx, node, id, ids, &values);
      // All ones is no count, so it is shown as 0. The loop below goes by the sizes of the two
      // vectors and not by n.
      if (n == ~uint32_t{0}) n = 0;
      std::fprintf(out, "           ATTR=%-3u", n);
      for (size_t i = 0; i < values.size() && i < ids.size(); ++i) {
        // The first value follows the count on its line. Later ones start at column 20, which
        // lines up: 11 blanks, "ATTR=", a field of 3 and one blank make 20.
        if (i == 0) {
          std::fputs(" ", out);
        } else {
          std::fprintf(out, "\n%20s", "");
        }
        PrintName(GetAttrName(tx, ids[i]), out);
        std::fputs("{", out);
        if (TextStream* stream = values[i]->GetTextStream()) {
          wchar_t text[kTextRead + 1];
          unsigned got = stream->Read(text, kTextRead);
          // A result above the request is no length; taken as 0, it keeps the terminator inside
          // the 26-element buffer.
          if (got > kTextRead) got = 0;
          // A full read of 25 is taken as a longer text and shows 21 characters and "..."; a text
          // of 24 is printed whole.
          const bool cut = got == kTextRead;
          text[cut ? kTextShown : got] = 0;
          UTF8::PrintString(text, out);
          if (cut) std::fputs("...", out);
        } else {
          String v;
          values[i]->ToString(v);
          UTF8::PrintString(v.c_str(), out);
        }
        std::fputs("}", out);
      }
      std::fputs("\n", out);
      Release(values);
      for (const Remembered& e : edgeTypes) {
        DumpDataRelated(tx, out, node, e.type, e.name.c_str(), true);
        // An undirected type has every incident edge in its tails link, so the first call covers
        // it; the heads link would only repeat the loops.
        if (e.type->IsDirected()) DumpDataRelated(tx, out, node, e.type, e.name.c_str(), false);
      }
    }
    // The iterator goes before the set it walks.
    delete walk;
    delete nodes;
    // Counted on the type's stored object set, so the total is complete even when the list stopped
    // after five nodes.
    std::fprintf(out, "------- %llu nodes.\n", Unsigned(store->Count(t->GetObjects())));
  }
  std::fprintf(out, "node types = %u\n", counter);
  Unlock(tx);
  return true;
}

void GraphImpl::DumpDataRelated(Tx* tx, FILE* out, uint64_t node, Schema::TypeData* edgeType,
                                const wchar_t* edgeTypeName, bool outgoing) {
  ELink* link = outgoing ? edgeType->GetTails() : edgeType->GetHeads();
  if (link == nullptr) return;
  uint64_t edges = 0;
  // Called for the edge count: a node without edges in this link gets no heading at all.
  link->GetBitmap(node, &edges);
  if (edges == 0) return;
  std::fprintf(out, "           %s [", outgoing ? "TO" : "FROM");
  UTF8::PrintString(edgeTypeName, out);
  std::fputs("]\n", out);
  ELink::Iterator it(link, node);
  std::vector<uint64_t> ids;
  std::vector<Value*> values;
  int shown = 0;
  for (uint64_t edge = it.Current(); edge != Bitmap::kNone; edge = it.Next()) {
    if (shown++ == kEdgesShown) {
      std::fputs("                 ... more\n", out);
      break;
    }
    Edge ends;
    // An edge whose ends cannot be read is skipped, but it has already used up one of the four
    // places.
    if (!GetEdge_NoLock(edge, edgeType, ends)) continue;
    const uint64_t peer = outgoing ? ends.head : ends.tail;
    const uint64_t peerType = GetObjType_NoLock(tx, peer);
    std::fprintf(out, "                 #%08llX [", Unsigned(peer));
    PrintName(GetTypeName(tx, peerType), out);
    std::fputs("]", out);
    // With peer type 0 nothing is fetched and ids may still hold the previous peer's entries;
    // values was emptied by Release, so the loop below does not run.
    uint32_t n = peerType != 0 ? GetAttributes_NoLock(tx, peer, peerType, ids, &values) : 0;
    if (n == ~uint32_t{0}) n = 0;
    std::fprintf(out, " ATTR=%u", n);
    for (size_t i = 0; i < values.size() && i < ids.size() && i < kValuesShown; ++i) {
      std::fputs(" ", out);
      PrintName(GetAttrName(tx, ids[i]), out);
      std::fputs("{", out);
      String v;
      values[i]->ToString(v);
      UTF8::PrintString(v.c_str(), out);
      std::fputs("}", out);
    }
    if (n > kValuesShown) std::fputs(" ... more", out);
    std::fputs("\n", out);
    // Frees this peer's values before the vector is filled for the next edge.
    Release(values);
  }
}

}  // namespace kuvcore
