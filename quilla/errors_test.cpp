#include "quilla/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace quilla {
namespace {

using platform::errors::Is;

TEST(QuillaErrors, SentinelTextsAreTheWireContract) {
  struct Case {
    const platform::Error& err;
    const char* text;
  };
  const Case cases[] = {
      {ErrDocumentNotFound, "document not found"},
      {ErrEngineClosed, "storage engine use after close"},
      {ErrDocumentExists, "cannot insert, document already exists"},
      {ErrDocumentMissing, "cannot update, document does not exist"},
      {ErrBatchHasErrors, "batch has errors"},
      {ErrTransactionClosed, "transaction already closed"},
      {ErrNestedTransaction, "nested transactions are not supported"},
      {ErrTransactionCommitFailed, "transaction commit failed"},
      {ErrNotAuthorized, "you are not authorized to perform this operation"},
      {ErrInvalidSessionToken, "invalid or expired session token"},
      {ErrInvalidClusterPSK, "invalid cluster PSK"},
      {ErrInvalidCredentials, "invalid credentials"},
      {ErrBadRequest, "bad request, invalid or missing parameters"},
      {ErrCursorAccess, "cursor error while accessing document"},
      {ErrFinder, "finder error"},
      {ErrUnknownCommand, "unknown command"},
      {ErrUnexpected, "unexpected exception"},
      {ErrDatabaseOperation, "database operation error"},
      {ErrNoWritePermission, "no write permission for this database"},
      {ErrDatabaseDropped, "database was dropped, operation not allowed"},
      {ErrScrollerNotFound, "scroller not found; it may have been evicted due to inactivity"},
      {ErrForbidden, "forbidden, you are not allowed to access this resource"},
      {ErrSkipBeyondHardLimit,
       "skip offset is >= result set hard limit: the query would require scanning beyond the "
       "allowed limit"},
      {ErrFullTextUnsupported, "full text index does not support this operation"},
      {ErrResultTruncated,
       "result set was truncated by a server side limit; add an explicit Limit and page, or "
       "raise the configured limits"},
      {ErrContinuationMismatch,
       "the continuation token does not belong to this query or its plan has changed; restart "
       "the query"},
      {ErrResumeUnsupported, "this query builder cannot resume a query from a continuation token"},
  };
  ASSERT_EQ(AllSentinels().size(), std::size(cases));
  std::set<std::string> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].err.Message(), cases[i].text);
    EXPECT_TRUE(AllSentinels()[i] == cases[i].err) << cases[i].text;
    EXPECT_TRUE(seen.insert(cases[i].text).second);
  }
  EXPECT_TRUE(ErrInvalidParameters == ErrBadRequest);
}

TEST(QuillaErrors, WrapChainsKeepTextAndMatch) {
  auto wrapped = NewError("wrapper", ErrDocumentNotFound);
  EXPECT_EQ(wrapped.Message(), "wrapper: document not found");
  EXPECT_TRUE(Is(wrapped, ErrDocumentNotFound));
  EXPECT_FALSE(Is(wrapped, ErrEngineClosed));

  // Deeper chains, through platform wraps as well.
  auto deeper = NewError("outer", platform::errors::Wrap(wrapped, "step %d", 2));
  EXPECT_EQ(deeper.Message(), "outer: step 2: wrapper: document not found");
  EXPECT_TRUE(Is(deeper, ErrDocumentNotFound));

  // A record received with a sentinel's text and no cause is that sentinel.
  EXPECT_TRUE(Is(NewError("document not found"), ErrDocumentNotFound));
  EXPECT_TRUE(
      Is(NewError("x", NewError("cannot insert, document already exists")), ErrDocumentExists));
  // But the same text with a cause is a different record.
  EXPECT_FALSE(
      Is(NewError("document not found", platform::errors::New("io")), ErrDocumentNotFound));
  // A foreign error with the same text is not a record.
  EXPECT_FALSE(Is(platform::errors::New("document not found"), ErrDocumentNotFound));
}

TEST(QuillaErrors, RecordWrapReplacesOrKeepsCause) {
  auto io = platform::errors::New("io failure");
  auto base = NewError("reading", io);
  const auto* rec = base.As<Error>();
  ASSERT_NE(rec, nullptr);

  auto same = rec->Wrap(platform::Error());
  EXPECT_EQ(same.Message(), "reading: io failure");
  EXPECT_TRUE(ErrorsEqual(same, base));

  auto replaced = rec->Wrap(ErrEngineClosed);
  EXPECT_EQ(replaced.Message(), "reading: storage engine use after close");
  EXPECT_TRUE(Is(replaced, ErrEngineClosed));
  EXPECT_FALSE(Is(replaced, io));
  // The original is unchanged.
  EXPECT_EQ(base.Message(), "reading: io failure");
}

TEST(QuillaErrors, WrapErrorTable) {
  auto foreign = platform::errors::New("disk full");
  auto record = NewError("inner message", foreign);
  struct Case {
    const char* name;
    platform::Error err;
    std::string format;
    std::string wantMessage;
    platform::Error wantCause;
  };
  const Case cases[] = {
      {"record keeps its own message and cause", record, "ignored %s", "inner message", foreign},
      {"record with empty format", record, "", "inner message", foreign},
      {"foreign error with empty format", foreign, "", "disk full", foreign},
      {"foreign error with format", foreign, "saving %s", "saving x", foreign},
      {"no error", platform::Error(), "saving %s", "saving x", platform::Error()},
  };
  for (const auto& c : cases) {
    auto got = WrapError(c.err, c.format, "x");
    EXPECT_EQ(got.message, c.wantMessage) << c.name;
    EXPECT_TRUE(got.cause == c.wantCause) << c.name;
  }
}

TEST(QuillaErrors, EqualityIsByMessageAndCause) {
  EXPECT_TRUE(ErrorsEqual(NewError("a", NewError("b")), NewError("a", NewError("b"))));
  EXPECT_FALSE(ErrorsEqual(NewError("a", NewError("b")), NewError("a", NewError("c"))));
  EXPECT_FALSE(ErrorsEqual(NewError("a"), platform::Error()));
  EXPECT_TRUE(ErrorsEqual(platform::Error(), platform::Error()));
  auto foreign = platform::errors::New("f");
  EXPECT_TRUE(ErrorsEqual(NewError("a", foreign), NewError("a", foreign)));
  EXPECT_FALSE(ErrorsEqual(NewError("a", foreign), NewError("a", platform::errors::New("f"))));
}

}  // namespace
}  // namespace quilla
