// GraphImpl: the type operations: creating node and edge types, finding,
// describing and listing them, and removing a type with what it owns.
#include "core/graph/graph_impl.h"

namespace kuvcore {

uint64_t GraphImpl::NewNodeType(Tx*, const wchar_t*) { return NotAvailable("NewNodeType"), 0; }

uint64_t GraphImpl::NewEdgeType(Tx*, const wchar_t*, bool, bool) { return NotAvailable("NewEdgeType"), 0; }

uint64_t GraphImpl::NewRestrictedEdgeType(Tx*, const wchar_t*, uint64_t, uint64_t, bool) {
  return NotAvailable("NewRestrictedEdgeType"), 0;
}

uint64_t GraphImpl::FindType(Tx*, const wchar_t*) { return NotAvailable("FindType"), 0; }

bool GraphImpl::GetType(Tx*, uint64_t, Type*, String*) { return NotAvailable("GetType"); }

void GraphImpl::GetTypes(Tx*, std::vector<uint64_t>* nodeTypes, std::vector<uint64_t>* edgeTypes) {
  if (nodeTypes != nullptr) nodeTypes->clear();
  if (edgeTypes != nullptr) edgeTypes->clear();
  NotAvailable("GetTypes");
}

bool GraphImpl::RemoveType(Tx*, uint64_t) { return NotAvailable("RemoveType"); }

uint64_t GraphImpl::NewNodeType_NoLock(Tx*, const wchar_t*) { return NotAvailable("NewNodeType"), 0; }

uint64_t GraphImpl::NewEdgeType(Tx*, const wchar_t*, bool, uint64_t, uint64_t, bool) {
  return NotAvailable("NewEdgeType"), 0;
}

bool GraphImpl::RemoveType_NoLock(Tx*, uint64_t) { return NotAvailable("RemoveType"); }

bool GraphImpl::DropTypeEntry_NoLock(Tx*, uint64_t, Schema::TypeData*) { return NotAvailable("RemoveType"); }

}  // namespace kuvcore
