// GraphImpl: the attribute definition operations (new, find, describe,
// re-index and remove attributes). Not built yet: each fails with code 1.
#include "core/graph/graph_impl.h"

namespace kuvcore {

uint64_t GraphImpl::NewAttribute(Tx*, const wchar_t*, DataType, AttributeKind, uint64_t) {
  return NotAvailable("NewAttribute"), 0;
}

uint64_t GraphImpl::NewAttribute(Tx*, DataType, AttributeKind, uint64_t) {
  return NotAvailable("NewAttribute"), 0;
}

bool GraphImpl::GetAttribute(Tx*, uint64_t, Attribute*, String*) { return NotAvailable("GetAttribute"); }

uint32_t GraphImpl::FindAttributes(Tx*, uint64_t, std::vector<uint64_t>& ids) {
  ids.clear();
  return NotAvailable("FindAttributes"), ~uint32_t{0};
}

bool GraphImpl::FindAttribute(Tx*, uint64_t, const wchar_t*, uint64_t&) {
  return NotAvailable("FindAttribute");
}

bool GraphImpl::RemoveAttribute(Tx*, uint64_t) { return NotAvailable("RemoveAttribute"); }

bool GraphImpl::IndexAttribute(Tx*, uint64_t, AttributeKind) { return NotAvailable("IndexAttribute"); }

uint64_t GraphImpl::DoNewAttribute(Tx*, uint64_t, const wchar_t*, DataType, AttributeKind, bool, Pool*) {
  return NotAvailable("NewAttribute"), 0;
}

uint64_t GraphImpl::NewAttribute_NoLock(uint64_t, const wchar_t*, DataType, AttributeKind, bool, Pool*,
                                        Tx*) {
  return NotAvailable("NewAttribute"), 0;
}

bool GraphImpl::FindAttribute_NoLock(Tx*, const wchar_t*, uint64_t, uint64_t&) {
  return NotAvailable("FindAttribute");
}

bool GraphImpl::GetAttribute_NoLock(Tx*, uint64_t, Attribute*, String*) {
  return NotAvailable("GetAttribute");
}

}  // namespace kuvcore
