// Conversions between the database's index records and the wire messages.
//
// Types: 0 general, 1 unique, 2 text, 3 fulltext on both sides; any other
// number fails with "unknown index type %d". Sort orders: descending travels
// as DESC, everything else as ASC. A listed index without a state reads as
// "ready". Status times are Unix nanoseconds, 0 meaning the zero time.
//
// Thread-safety: pure functions.
#pragma once

#include "platform/errors.h"
#include "quilla/records.h"
#include "quillasrv/proto/quilladb_core.pb.h"

namespace quillasrv::client {

platform::Result<quilla::v6::IndexDescription::IndexType> QuillaIndexTypeToProto(
    quilla::IndexType t);
platform::Result<quilla::IndexType> ProtoIndexTypeToQuilla(int wireType);
platform::Result<quilla::v6::IndexDescription> IndexDescriptionToProto(
    const quilla::IndexDescription& d);
platform::Result<quilla::IndexDescription> IndexDescriptionFromProto(
    const quilla::v6::IndexDescription& w);
std::vector<quilla::IndexStatus> IndexStatusesFromProto(
    const google::protobuf::RepeatedPtrField<quilla::v6::IndexBuildStatus>& in);

}  // namespace quillasrv::client
