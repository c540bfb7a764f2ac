// GraphImpl: the graph's parts of the storage dump and the data dump. Not
// built yet: each fails with code 1.
#include "core/graph/graph_impl.h"

namespace kuvcore {

void GraphImpl::Dump(Tx*, FILE*) { NotAvailable("Dump"); }

void GraphImpl::DumpData(Tx*, FILE*) { NotAvailable("DumpData"); }

void GraphImpl::DumpDataRelated(Tx*, FILE*, uint64_t, Schema::TypeData*, const wchar_t*, bool) {
  NotAvailable("DumpDataRelated");
}

}  // namespace kuvcore
