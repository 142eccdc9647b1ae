#include "quillasrv/server/errmap.h"

#include <gtest/gtest.h>

namespace quillasrv::server {
namespace {

TEST(WrapErrIn, FilesTheCauseUnderTheCategoryOnly) {
  EXPECT_FALSE(WrapErrIn({}, quilla::ErrDatabaseOperation));
  platform::Error e = WrapErrIn(quilla::ErrDocumentNotFound, quilla::ErrDatabaseOperation);
  EXPECT_EQ(e.Message(), "database operation error: document not found");
  EXPECT_TRUE(platform::errors::Is(e, quilla::ErrDatabaseOperation));
  EXPECT_FALSE(platform::errors::Is(e, quilla::ErrDocumentNotFound));
  EXPECT_EQ(ToGrpcError(e).error_code(), grpc::StatusCode::INTERNAL);

  // The refusal of a command without a session: permission denied, not
  // unauthenticated, because only the category is wrapped.
  platform::Error denied = WrapErrIn(quilla::ErrInvalidSessionToken, quilla::ErrNotAuthorized);
  EXPECT_EQ(denied.Message(),
            "you are not authorized to perform this operation: invalid or expired session token");
  EXPECT_EQ(ToGrpcError(denied).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(ToGrpcError(WrapErrIn(platform::errors::New("x"), quilla::ErrBadRequest)).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(WrapErr, KeepsTheFourRecognisedFailures) {
  for (const platform::Error* keep : {&quilla::ErrDocumentNotFound, &quilla::ErrEngineClosed,
                                      &quilla::ErrDocumentExists, &quilla::ErrDocumentMissing}) {
    platform::Error wrapped = quilla::NewError("outer", *keep);
    EXPECT_EQ(WrapErr(wrapped, "context %d", 1), wrapped);
  }
  platform::Error plain = platform::errors::New("disk full");
  platform::Error w = WrapErr(plain, "writing %s", "x");
  EXPECT_EQ(w.Message(), "writing x: disk full");
  EXPECT_TRUE(platform::errors::Is(w, plain));
  // An engine record keeps its own message and cause; the format is dropped.
  platform::Error rec = quilla::NewError("unexpected exception", plain);
  EXPECT_EQ(WrapErr(rec, "ignored %s", "y").Message(), "unexpected exception: disk full");
  // An empty format takes the error's text as message and keeps it as cause.
  EXPECT_EQ(WrapErr(plain, "").Message(), "disk full: disk full");
  EXPECT_EQ(WrapErr({}, "made %d", 7).Message(), "made 7");
}

TEST(ToGrpcError, TableAndIdentityByValue) {
  EXPECT_TRUE(ToGrpcError({}).ok());
  struct Case {
    platform::Error err;
    grpc::StatusCode code;
  };
  std::vector<Case> cases = {
      {quilla::NewError("invalid or expired session token"), grpc::StatusCode::UNAUTHENTICATED},
      {quilla::NewError("document not found"), grpc::StatusCode::NOT_FOUND},
      {quilla::NewError("cannot update, document does not exist"), grpc::StatusCode::NOT_FOUND},
      {quilla::NewError("cannot insert, document already exists"),
       grpc::StatusCode::ALREADY_EXISTS},
      {quilla::NewError("storage engine use after close"), grpc::StatusCode::FAILED_PRECONDITION},
      {WrapErrIn(quilla::NewError("invalid username or password"), quilla::ErrInvalidCredentials),
       grpc::StatusCode::UNAUTHENTICATED},
      {platform::errors::Join(quilla::ErrBatchHasErrors, quilla::ErrDocumentExists),
       grpc::StatusCode::INTERNAL},
      {platform::errors::New("anything"), grpc::StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    grpc::Status st = ToGrpcError(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.err.Message();
    EXPECT_EQ(st.error_message(), c.err.Message());
  }
}

}  // namespace
}  // namespace quillasrv::server
