// GraphImpl: the attribute value operations (set, get, all values of an
// object, and taking an object's values away when it goes). Not built yet:
// the public operations fail with code 1.
#include "core/graph/graph_impl.h"

namespace kuvcore {

bool GraphImpl::SetAttribute(Tx*, uint64_t, uint64_t, Value&) { return NotAvailable("SetAttribute"); }

bool GraphImpl::GetAttribute(Tx*, uint64_t, uint64_t, Value&) { return NotAvailable("GetAttribute"); }

uint32_t GraphImpl::GetAttributes(Tx*, uint64_t, std::vector<uint64_t>&, std::vector<Value*>*) {
  return NotAvailable("GetAttributes"), ~uint32_t{0};
}

bool GraphImpl::GetAttribute_NoLock(Tx*, uint64_t, uint64_t, Value&) { return NotAvailable("GetAttribute"); }

bool GraphImpl::GetAttribute_NoLock(uint64_t, Schema::AttrData*, Value&) {
  return NotAvailable("GetAttribute");
}

uint32_t GraphImpl::GetAttributes_NoLock(Tx*, uint64_t, uint64_t, std::vector<uint64_t>&,
                                         std::vector<Value*>*) {
  return NotAvailable("GetAttributes"), ~uint32_t{0};
}

// Seam: until values can be set no object holds one, so there is nothing
// to take away.
bool GraphImpl::ResetObjAttr(Tx*, uint64_t, Schema::TypeData*, uint64_t) { return true; }

// Seam: the holder is found through the attribute's link (Link::Exists)
// once attribute values are built.
bool GraphImpl::FindHolder_NoLock(Schema::AttrData*, const Value&, uint64_t& oid) {
  oid = 0;
  return NotAvailable("NewEdge by values");
}

}  // namespace kuvcore
