#include "quillasrv/proto/status_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quilla/errors.h"

namespace quillasrv::proto {
namespace {

// Each fixed error of the table by its text, as the server's peers see it.
TEST(StatusMap, FixedErrorsMapToTheirCodes) {
  struct Case {
    std::string text;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"invalid or expired session token", grpc::StatusCode::UNAUTHENTICATED},
      {"you are not authorized to perform this operation", grpc::StatusCode::PERMISSION_DENIED},
      {"document not found", grpc::StatusCode::NOT_FOUND},
      {"bad request, invalid or missing parameters", grpc::StatusCode::INVALID_ARGUMENT},
      {"storage engine use after close", grpc::StatusCode::FAILED_PRECONDITION},
      {"batch has errors", grpc::StatusCode::INTERNAL},
      {"cannot insert, document already exists", grpc::StatusCode::ALREADY_EXISTS},
      {"cannot update, document does not exist", grpc::StatusCode::NOT_FOUND},
      {"cursor error while accessing document", grpc::StatusCode::INTERNAL},
      {"invalid credentials", grpc::StatusCode::UNAUTHENTICATED},
      {"finder error", grpc::StatusCode::INTERNAL},
      {"unknown command", grpc::StatusCode::INTERNAL},
      {"database operation error", grpc::StatusCode::INTERNAL},
  };
  ASSERT_EQ(StatusCodeTable().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    // The table row itself, in order.
    EXPECT_EQ(StatusCodeTable()[i].error->Message(), cases[i].text);
    EXPECT_EQ(StatusCodeTable()[i].code, cases[i].code);
    // A record made from the text alone (as from a peer's reply) is that error.
    grpc::Status st = ToGrpcError(quilla::NewError(cases[i].text));
    EXPECT_EQ(st.error_code(), cases[i].code);
    EXPECT_EQ(st.error_message(), cases[i].text);
  }
}

TEST(StatusMap, WrappedFixedErrorKeepsItsCodeAndFullText) {
  platform::Error err = platform::errors::Wrap(quilla::ErrDocumentNotFound, "reading %s", "k1");
  grpc::Status st = ToGrpcError(err);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "reading k1: document not found");

  platform::Error deep = platform::errors::Errorf(
      "insert into %s: %w", "users", platform::errors::Wrap(quilla::ErrDocumentExists, "set"));
  EXPECT_EQ(StatusCodeFor(deep), grpc::StatusCode::ALREADY_EXISTS);
}

TEST(StatusMap, FirstMatchingRowWins) {
  // "batch has errors" comes before the duplicate insert it reports.
  platform::Error batch =
      platform::errors::Errorf("%w: %w", quilla::ErrBatchHasErrors, quilla::ErrDocumentExists);
  EXPECT_EQ(StatusCodeFor(batch), grpc::StatusCode::INTERNAL);
  // The authorisation refusal comes before a not-found it carries.
  platform::Error refused =
      platform::errors::Errorf("%w: %w", quilla::ErrNotAuthorized, quilla::ErrDocumentNotFound);
  EXPECT_EQ(StatusCodeFor(refused), grpc::StatusCode::PERMISSION_DENIED);
}

TEST(StatusMap, OtherFailuresAreInternalAndNoErrorIsOk) {
  EXPECT_EQ(StatusCodeFor(quilla::ErrTransactionClosed), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(StatusCodeFor(quilla::ErrInvalidClusterPSK), grpc::StatusCode::INTERNAL);
  // A plain error that only shares a fixed error's text is not that error.
  grpc::Status plain = ToGrpcError(platform::errors::New("document not found"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(plain.error_message(), "document not found");

  EXPECT_EQ(StatusCodeFor(platform::Error()), grpc::StatusCode::OK);
  EXPECT_TRUE(ToGrpcError(platform::Error()).ok());
}

}  // namespace
}  // namespace quillasrv::proto
