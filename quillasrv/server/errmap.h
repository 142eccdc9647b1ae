// How the server files and reports failures.
//
// - WrapErrIn files a cause under a category (an engine error record): the
//   result is identified as the category, its text is "<category>: <cause>",
//   and only the cause's text survives (the cause is not matchable).
// - WrapErr adds context to an error while keeping the four failures that
//   callers must recognise (document not found, storage engine closed,
//   insert conflict, update of a missing document) unchanged.
// - ToGrpcError maps an error to the status a call answers with (the shared
//   status table of the protocol).
//
// Thread-safety: pure functions.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <utility>

#include "platform/errors.h"
#include "quilla/errors.h"

namespace quillasrv::server {

platform::Error WrapErrIn(const platform::Error& cause, const platform::Error& category);

platform::Error WrapErrMsg(const platform::Error& err, std::string formatted);

template <class... Args>
platform::Error WrapErr(const platform::Error& err, std::string_view fmt, Args&&... args) {
  return WrapErrMsg(err, platform::Sprintf(fmt, std::forward<Args>(args)...));
}

grpc::Status ToGrpcError(const platform::Error& err);

// An engine error record carrying only msg (a refusal of the server's own).
inline platform::Error EngineError(std::string msg) { return quilla::NewError(std::move(msg)); }

}  // namespace quillasrv::server
