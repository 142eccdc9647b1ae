#include "quillasrv/proto/status_map.h"

#include <array>

#include "quilla/errors.h"

namespace quillasrv::proto {

std::span<const StatusCodeRow> StatusCodeTable() {
  // Order matters: a failure that wraps several fixed errors takes the code of
  // the earliest row, so "batch has errors" around a duplicate insert stays 13.
  static const std::array<StatusCodeRow, 13> rows = {{
      {&quilla::ErrInvalidSessionToken, grpc::StatusCode::UNAUTHENTICATED},
      {&quilla::ErrNotAuthorized, grpc::StatusCode::PERMISSION_DENIED},
      {&quilla::ErrDocumentNotFound, grpc::StatusCode::NOT_FOUND},
      {&quilla::ErrBadRequest, grpc::StatusCode::INVALID_ARGUMENT},
      {&quilla::ErrEngineClosed, grpc::StatusCode::FAILED_PRECONDITION},
      {&quilla::ErrBatchHasErrors, grpc::StatusCode::INTERNAL},
      {&quilla::ErrDocumentExists, grpc::StatusCode::ALREADY_EXISTS},
      {&quilla::ErrDocumentMissing, grpc::StatusCode::NOT_FOUND},
      {&quilla::ErrCursorAccess, grpc::StatusCode::INTERNAL},
      {&quilla::ErrInvalidCredentials, grpc::StatusCode::UNAUTHENTICATED},
      {&quilla::ErrFinder, grpc::StatusCode::INTERNAL},
      {&quilla::ErrUnknownCommand, grpc::StatusCode::INTERNAL},
      {&quilla::ErrDatabaseOperation, grpc::StatusCode::INTERNAL},
  }};
  return rows;
}

grpc::StatusCode StatusCodeFor(const platform::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  for (const StatusCodeRow& row : StatusCodeTable()) {
    if (platform::errors::Is(err, *row.error)) return row.code;
  }
  return grpc::StatusCode::INTERNAL;
}

grpc::Status ToGrpcError(const platform::Error& err) {
  if (!err) return grpc::Status::OK;
  return grpc::Status(StatusCodeFor(err), err.Message());
}

}  // namespace quillasrv::proto
