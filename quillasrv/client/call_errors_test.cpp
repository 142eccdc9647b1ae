#include "quillasrv/client/call_errors.h"

#include <gtest/gtest.h>

namespace quillasrv::client {
namespace {

using platform::errors::Is;

TEST(CallErrors, StatusErrorKeepsCodeThroughWrapping) {
  auto err = FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = connection refused");
  auto wrapped = WrapErr(err, "failed to get document");
  EXPECT_EQ(wrapped.Message(),
            "failed to get document: rpc error: code = Unavailable desc = connection refused");
  ASSERT_TRUE(StatusCodeOf(wrapped));
  EXPECT_EQ(*StatusCodeOf(wrapped), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(StatusCodeOf(quilla::NewError("plain")));
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
  EXPECT_TRUE(IsUnimplemented(
      WrapErr(FromStatus(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "x")), "failed")));
}

TEST(CallErrors, ServerSentinelTextsStayMatchable) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
    const platform::Error* sentinel;
    bool matches;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, "document not found", &quilla::ErrDocumentNotFound, true},
      {grpc::StatusCode::INTERNAL, "database was dropped, operation not allowed: db1",
       &quilla::ErrDatabaseDropped, true},
      // Another code than the server's table gives: no match.
      {grpc::StatusCode::INTERNAL, "document not found", &quilla::ErrDocumentNotFound, false},
      // A longer word is not the sentinel.
      {grpc::StatusCode::NOT_FOUND, "document not foundry", &quilla::ErrDocumentNotFound, false},
      {grpc::StatusCode::UNAUTHENTICATED, "invalid credentials: user x",
       &quilla::ErrInvalidCredentials, true},
      // A wrapped cause matches whatever code the chain got.
      {grpc::StatusCode::INTERNAL, "batch has errors: cannot insert, document already exists",
       &quilla::ErrDocumentExists, true},
      {grpc::StatusCode::INTERNAL, "batch has errors: cannot insert, document already exists",
       &quilla::ErrBatchHasErrors, true},
      {grpc::StatusCode::INTERNAL, "oops: document not foundling", &quilla::ErrDocumentNotFound,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = WrapErr(FromStatus(grpc::Status(c.code, c.text)), "failed to delete document");
    EXPECT_EQ(Is(err, *c.sentinel), c.matches);
  }
}

TEST(CallErrors, WrapErrPassesRecordsThrough) {
  EXPECT_EQ(WrapErr(quilla::ErrDocumentExists, "failed to set document"),
            quilla::ErrDocumentExists);
  auto none = WrapErr(platform::Error(), "collection %s missing", "c");
  EXPECT_EQ(none.Message(), "collection c missing");
  auto plain = WrapErr(platform::errors::New("disk full"), "");
  EXPECT_EQ(plain.Message(), "disk full: disk full");
  EXPECT_FALSE(Is(PlainError("document not found"), quilla::ErrDocumentNotFound));
  EXPECT_TRUE(Is(ReplyError("document not found"), quilla::ErrDocumentNotFound));
}

TEST(CallErrors, SetResultErrorKnowsTwoTexts) {
  EXPECT_EQ(SetResultError("  cannot insert, document already exists\n"),
            quilla::ErrDocumentExists);
  EXPECT_EQ(SetResultError("cannot update, document does not exist"), quilla::ErrDocumentMissing);
  EXPECT_FALSE(SetResultError("document not found"));
}

TEST(CallErrors, VersionGates) {
  struct Case {
    const char* v;
    bool deleteStream;
    bool scrollers;
    bool fullText;
  } cases[] = {
      {"6.1.2", false, false, false}, {"6.1.3", true, false, false},
      {"6.2", true, true, false},     {"6.2.0-rc1", false, false, false},
      {"v6.14.0", true, true, true},  {"6.14.0-rc1", false, true, false},
      {"", false, false, false},      {"garbage", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(VersionAbove(c.v, kDeleteStreamAbove), c.deleteStream);
    EXPECT_EQ(VersionAtLeast(c.v, kScrollerMinVersion), c.scrollers);
    EXPECT_EQ(VersionAtLeast(c.v, kFullTextMinVersion), c.fullText);
  }
}

}  // namespace
}  // namespace quillasrv::client
