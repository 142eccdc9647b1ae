#include "quillasrv/client/call_errors.h"

#include <array>
#include <cctype>

#include "quilla/ids.h"
#include "quillasrv/proto/status_map.h"

namespace quillasrv::client {

std::string_view StatusCodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  if (i < kNames.size()) return kNames[i];
  return "Unknown";
}

std::string StatusError::Message() const {
  std::string out = "rpc error: code = ";
  out += StatusCodeName(code_);
  out += " desc = ";
  out += message_;
  return out;
}

namespace {

// Whether the sentinel's text stands at pos of text as one link of a
// "a: b: c" chain (at the start or after ": ", then at the end or before
// ": ").
bool LinkAt(std::string_view text, size_t pos, std::string_view sentinel) {
  if (text.substr(pos, sentinel.size()) != sentinel) return false;
  if (pos != 0 && (pos < 2 || text.substr(pos - 2, 2) != ": ")) return false;
  size_t end = pos + sentinel.size();
  return end == text.size() || text.substr(end, 2) == ": ";
}

// The leading link decides the status code; a link further down the chain
// is a cause the server wrapped, whatever code the chain was given.
bool CarriesText(std::string_view text, std::string_view sentinel, bool codeMatches) {
  if (codeMatches && LinkAt(text, 0, sentinel)) return true;
  for (size_t at = text.find(sentinel, 1); at != std::string_view::npos;
       at = text.find(sentinel, at + 1)) {
    if (LinkAt(text, at, sentinel)) return true;
  }
  return false;
}

// The code the server's table gives a fixed error (Internal for the rest).
grpc::StatusCode CodeForSentinel(const platform::Error& sentinel) {
  for (const auto& row : proto::StatusCodeTable()) {
    if (*row.error == sentinel) return row.code;
  }
  return grpc::StatusCode::INTERNAL;
}

}  // namespace

bool StatusError::Is(const platform::Error& target) const {
  auto* rec = dynamic_cast<const quilla::Error*>(target.Node());
  if (rec == nullptr || rec->wrapped()) return false;
  // Only the database's fixed errors are recognised, each under its own code.
  for (const platform::Error& s : quilla::AllSentinels()) {
    if (s != target) continue;
    return CarriesText(message_, rec->message(), CodeForSentinel(s) == code_);
  }
  return false;
}

platform::Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return platform::Error(std::make_shared<StatusError>(st.error_code(), st.error_message()));
}

platform::Status FromGrpc(const grpc::Status& st) {
  if (st.ok()) return platform::Ok();
  return platform::Fail(FromStatus(st));
}

platform::Error ClientClosingError() {
  return FromStatus(
      grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

std::optional<grpc::StatusCode> StatusCodeOf(const platform::Error& err) {
  if (auto* s = err.As<StatusError>()) return s->code();
  return std::nullopt;
}

bool IsUnimplemented(const platform::Error& err) {
  auto code = StatusCodeOf(err);
  return code && *code == grpc::StatusCode::UNIMPLEMENTED;
}

platform::Error PlainError(std::string text) { return platform::errors::New(std::move(text)); }

platform::Error WrapErrMsg(const platform::Error& cause, std::string message, bool formatEmpty) {
  if (!cause) return quilla::NewError(std::move(message));
  if (formatEmpty) return quilla::NewError(cause.Message(), cause);
  return quilla::NewError(std::move(message), cause);
}

platform::Error ReplyError(std::string_view errorMessage) {
  return quilla::NewError(std::string(errorMessage));
}

platform::Error SetResultError(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text == quilla::ErrDocumentExists.Message()) return quilla::ErrDocumentExists;
  if (text == quilla::ErrDocumentMissing.Message()) return quilla::ErrDocumentMissing;
  return {};
}

namespace {
int CompareVersions(std::string_view version, std::string_view floor, bool& ok) {
  quilla::SemVersion v, f;
  ok = !version.empty() && quilla::SemVersion::Parse(version, v) &&
       quilla::SemVersion::Parse(floor, f);
  return ok ? v.Compare(f) : 0;
}
}  // namespace

bool VersionAbove(std::string_view version, std::string_view floor) {
  bool ok = false;
  int c = CompareVersions(version, floor, ok);
  if (!ok) return false;
  // A pre-release never satisfies a constraint that has none.
  quilla::SemVersion v;
  quilla::SemVersion::Parse(version, v);
  if (!v.prerelease.empty()) return false;
  return c > 0;
}

bool VersionAtLeast(std::string_view version, std::string_view floor) {
  bool ok = false;
  int c = CompareVersions(version, floor, ok);
  return ok && c >= 0;
}

}  // namespace quillasrv::client
