// The database's failures as gRPC statuses, shared by every server of the
// quilla.v6 services. A failure gets the code of the first row of
// StatusCodeTable() whose fixed error it is or wraps (matching walks the whole
// cause chain, and a database error record with a fixed error's text and no
// cause counts as that fixed error); any other failure gets code 13
// (Internal). The status message is the failure's full text.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <grpcpp/support/status.h>

#include <span>

#include "platform/errors.h"

namespace quillasrv::proto {

struct StatusCodeRow {
  const platform::Error* error;  // a fixed error of the database (quilla/errors.h)
  grpc::StatusCode code;
};

// The rows in matching order; the first match wins.
std::span<const StatusCodeRow> StatusCodeTable();

// The code for err; OK when err is "no error".
grpc::StatusCode StatusCodeFor(const platform::Error& err);

// The status for err: OK when err is "no error", else the code of
// StatusCodeFor with err's full text as the message.
grpc::Status ToGrpcError(const platform::Error& err);

}  // namespace quillasrv::proto
