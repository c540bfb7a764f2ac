// GraphImpl: the automatic rank indexes and their upkeep. Not built yet:
// the operations fail with code 1; the upkeep has no index to keep.
#include "core/graph/graph_impl.h"

namespace kuvcore {

uint64_t GraphImpl::NewIndexAutomaticRankEdgeAttribute(Tx*, const wchar_t*, bool, uint64_t, int, bool, bool,
                                                       uint32_t, volatile double*) {
  return NotAvailable("NewIndexAutomaticRankEdgeAttribute"), 0;
}

void GraphImpl::GetIndexes(Tx*, std::vector<uint64_t>& ids) {
  ids.clear();
  NotAvailable("GetIndexes");
}

uint64_t GraphImpl::FindIndex(Tx*, const wchar_t*) { return NotAvailable("FindIndex"), 0; }

bool GraphImpl::GetIndex(Tx*, uint64_t, Index*, String*) { return NotAvailable("GetIndex"); }

bool GraphImpl::RemoveIndex(Tx*, uint64_t) { return NotAvailable("RemoveIndex"); }

// No index object is opened yet, so no entry has one.
IndexAutomaticRankEdgeAttribute* GraphImpl::GetRankIndex(Schema::IndexData*) const { return nullptr; }

void GraphImpl::RankNode(Tx*, IndexAutomaticRankEdgeAttribute*, uint64_t, Schema::TypeData*, Schema::AttrData*,
                         uint64_t) {}

void GraphImpl::RankUpdate(IndexAutomaticRankEdgeAttribute*, uint64_t, Value&, uint64_t, Schema::TypeData*) {}

uint64_t GraphImpl::DropRank(Tx*, IndexAutomaticRankEdgeAttribute*, uint64_t, Schema::TypeData*,
                             Schema::AttrData*) {
  return 0;
}

}  // namespace kuvcore
