// GraphImpl: the graph's part of a backup document, the "schema" object,
// which the catalogue writes and reads.
#include "core/graph/graph_impl.h"

#include "core/base/error.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/serialize/serialize_out.h"

namespace kuvcore {

bool GraphImpl::Export(Tx* tx, SerializeOut* out) {
  if (out == nullptr) return Error::Fail(Error::kNullPointer);
  if (!out->IsOk()) return false;
  if (schema_ == nullptr) return Error::Fail(Error::kNullPointer);
  if (!LockS(tx)) return false;
  schema_->Export(out);
  Unlock(tx);
  return out->IsOk();
}

bool GraphImpl::Import(SerializeIn* in) {
  if (in == nullptr || schema_ == nullptr) return Error::Fail(Error::kNullPointer);
  if (!in->IsOk()) return false;
  return schema_->Import(in);
}

}  // namespace kuvcore
