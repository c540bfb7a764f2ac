// GraphImpl: the selection queries (objects of a type, by attribute value,
// one object by value, value iterators, statistics, interval counts). Not
// built yet: each fails with code 1.
#include "core/graph/graph_impl.h"

namespace kuvcore {

bool GraphImpl::GetAttributeStatistics(Tx*, uint64_t, AttributeStatistics*, bool) {
  return NotAvailable("GetAttributeStatistics");
}

bool GraphImpl::GetAttributeIntervalCount(Tx*, uint64_t, Value&, bool, Value&, bool, uint64_t& count) {
  count = 0;
  return NotAvailable("GetAttributeIntervalCount");
}

Values* GraphImpl::GetValues(Tx*, uint64_t, Order) { return NotAvailable("GetValues"), nullptr; }

bool GraphImpl::FindObject(Tx*, uint64_t, Value&, uint64_t& oid) {
  oid = 0;
  return NotAvailable("FindObject");
}

Objects* GraphImpl::Select(Tx*, uint64_t) { return NotAvailable("Select"), nullptr; }

Objects* GraphImpl::Select(Tx*, uint64_t, Operation, const Value&) { return NotAvailable("Select"), nullptr; }

Objects* GraphImpl::Select(Tx*, uint64_t, Operation, const Value&, const Value&) {
  return NotAvailable("Select"), nullptr;
}

Objects* GraphImpl::Select_NoLock(Tx*, uint64_t, Operation, const Value&, const Value&) {
  return NotAvailable("Select"), nullptr;
}

uint64_t GraphImpl::SelectOp(Tx*, Link*, Operation, const Value&, const Value&) {
  return NotAvailable("Select"), ~uint64_t{0};
}

Objects* GraphImpl::Select(Tx*, Link*, Operation, const Value&, const Value&) {
  return NotAvailable("Select"), nullptr;
}

}  // namespace kuvcore
