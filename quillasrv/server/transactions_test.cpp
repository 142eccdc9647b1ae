// Transactions held across calls: the session store and its idle rule, the
// connection tracker, the transaction commands and the apply payload.
#include "quillasrv/server/transactions.h"

#include <gtest/gtest.h>

#include "quilla/errors.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/testing/command_env.h"

namespace quillasrv::server {
namespace {

using platform::errors::Is;
using testing::CommandEnv;
using T = CommandType;
using namespace std::chrono_literals;

// A transaction that records how it ended.
class FakeTx final : public quilla::Transaction {
 public:
  explicit FakeTx(std::string* ended) : ended_(ended) {}
  platform::Result<std::shared_ptr<quilla::TransactionalCollection>> Collection(
      std::string_view) override {
    return platform::Fail(platform::errors::New("no collections"));
  }
  platform::Status Commit() override {
    *ended_ += "commit;";
    return platform::Ok();
  }
  platform::Status Rollback() override {
    *ended_ += "rollback;";
    return platform::Ok();
  }

 private:
  std::string* ended_;
};

struct FakeClock {
  TxSessionStore::Clock::time_point t{};
  std::function<TxSessionStore::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

std::shared_ptr<TxSession> Session(const std::string& id, std::string* log) {
  auto s = std::make_shared<TxSession>();
  s->id = id;
  s->tx = std::make_shared<FakeTx>(log);
  s->database = "db";
  return s;
}

TEST(TxSessionStore, IdleForExactlyTheTimeOutIsStillLive) {
  FakeClock clock;
  TxSessionStore store(10s, clock.fn());
  std::string log;
  store.Add(Session("a", &log));
  clock.t += 10s;
  EXPECT_TRUE(store.Get("a"));  // refreshes the idle clock
  clock.t += 10s + 1ns;
  EXPECT_FALSE(store.Get("a"));
  EXPECT_EQ(log, "rollback;");
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(store.Get(""));
}

TEST(TxSessionStore, ExpiredPassRollsBackOnlyIdleSessions) {
  FakeClock clock;
  TxSessionStore store(5s, clock.fn());
  std::string la, lb;
  store.Add(Session("a", &la));
  clock.t += 3s;
  store.Add(Session("b", &lb));
  clock.t += 3s;
  EXPECT_EQ(store.RollbackExpired(), 1u);
  EXPECT_EQ(la, "rollback;");
  EXPECT_EQ(lb, "");
  EXPECT_TRUE(store.Rollback("b"));
  EXPECT_FALSE(store.Rollback("b"));
  EXPECT_EQ(lb, "rollback;");
}

TEST(TxSessionStore, NonPositiveTimeOutMeansTwoMinutes) {
  EXPECT_EQ(TxSessionStore(0s).IdleTimeout(), std::chrono::nanoseconds(120s));
}

TEST(ConnTracker, ClosingAConnectionRollsBackOnlyItsTransactions) {
  std::vector<std::string> rolled;
  ConnTracker t([&](const std::string& id) { rolled.push_back(id); });
  t.Register("t1", "ipv4:127.0.0.1:1000");
  t.Register("t2", "ipv4:127.0.0.1:1000");
  t.Register("t3", "ipv4:127.0.0.1:2000");
  t.Register("t4", "ipv4:127.0.0.1:1000");
  // Committed on another connection: unregistered, not rolled back later.
  t.Unregister("t4");
  EXPECT_EQ(t.Sweep({"ipv4:127.0.0.1:2000"}), 2u);
  std::sort(rolled.begin(), rolled.end());
  EXPECT_EQ(rolled, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_FALSE(t.Empty());
  EXPECT_EQ(t.ConnectionClosed("ipv4:127.0.0.1:2000"), 1u);
  EXPECT_TRUE(t.Empty());
  t.Register("", "x");
  t.Register("t5", "");
  EXPECT_TRUE(t.Empty());
}

TEST(TxApplyPayload, NormalizesToTheLastOpOfEachKey) {
  auto ops = NormalizeTxKVOps({{"put", "b", "1"}, {"put", "a", "2"}, {"delete", "b", ""}});
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].type, "put");
  EXPECT_EQ(ops[0].key, "a");
  EXPECT_EQ(ops[1].type, "delete");
  EXPECT_EQ(ops[1].key, "b");
  EXPECT_TRUE(NormalizeTxKVOps({}).empty());
}

TEST(TxApplyPayload, SizeLimitAndRoundTrip) {
  EXPECT_TRUE(ValidateTxApplyPayloadSize("12345", 5));
  auto over = ValidateTxApplyPayloadSize("123456", 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "encoded transaction apply payload size 6 exceeds maximum 5");
  EXPECT_TRUE(ValidateTxApplyPayloadSize(std::string(100, 'x'), 0));

  TxApplyPayload p{"tx1", {{"put", "k", std::string("\0v", 2)}, {"delete", "d", ""}}, {{"c", -2}}};
  auto text = EncodeTxApplyPayload(p);
  ASSERT_TRUE(text);
  auto back = DecodeTxApplyPayload(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->transactionId, "tx1");
  ASSERT_EQ(back->ops.size(), 2u);
  EXPECT_EQ(back->ops[0].value, std::string("\0v", 2));
  EXPECT_EQ(back->counterDeltas.at("c"), -2);
  EXPECT_EQ(nlohmann::json::parse(*EncodeTxApplyPayload({"t", {}, {}}))["ops"], nullptr);
}

TEST(TransactionCommands, BeginUseCommitAndClosedIds) {
  CommandEnv env;
  auto begin = env.Run(env.Cmd(T::TransactionBegin, "fresh"));
  ASSERT_TRUE(begin) << begin.error().Message();
  std::string id = begin->DocID;
  EXPECT_EQ(begin->Meta["transactionID"], id);
  EXPECT_TRUE(env.DatabaseExists("fresh"));

  Command set = env.Cmd(T::DocSet, "fresh");
  set.Payload = R"({"_id":"a"})";
  set.TransactionID = id;
  ASSERT_TRUE(env.Run(set));
  // Not visible outside before the commit.
  Command ex = env.Cmd(T::DocExists, "fresh");
  ex.DocumentID = "a";
  EXPECT_FALSE(env.Run(ex)->Exists);
  ex.TransactionID = id;
  EXPECT_TRUE(env.Run(ex)->Exists);

  // The transaction of another database is refused.
  Command other = env.Cmd(T::DocGet, "elsewhere");
  other.DocumentID = "a";
  other.TransactionID = id;
  auto bad = env.Run(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ToGrpcError(bad.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(bad.error().Message().ends_with("transaction belongs to another database"));

  Command commit = env.Cmd(T::TransactionCommit, "");
  commit.TransactionID = id;
  ASSERT_TRUE(env.Run(commit));
  ex.TransactionID.clear();
  EXPECT_TRUE(env.Run(ex)->Exists);

  for (T t : {T::TransactionCommit, T::TransactionRollback}) {
    Command again = env.Cmd(t, "");
    again.TransactionID = id;
    auto r = env.Run(again);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), quilla::ErrTransactionClosed));
  }
  set.TransactionID = id;
  EXPECT_TRUE(Is(env.Run(set).error(), quilla::ErrTransactionClosed));
}

TEST(TransactionCommands, IdleTransactionIsRolledBackAtItsNextUse) {
  FakeClock clock;
  CommandEnv env(5s, clock.fn());
  auto begin = env.Run(env.Cmd(T::TransactionBegin));
  ASSERT_TRUE(begin);
  Command set = env.Cmd(T::DocSet);
  set.Payload = R"({"_id":"a"})";
  set.TransactionID = begin->DocID;
  ASSERT_TRUE(env.Run(set));
  clock.t += 6s;
  auto late = env.Run(set);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), quilla::ErrTransactionClosed));
  EXPECT_EQ(env.Transactions()->Size(), 0u);
  Command ex = env.Cmd(T::DocExists);
  ex.DocumentID = "a";
  EXPECT_FALSE(env.Run(ex)->Exists);
}

TEST(TransactionCommands, ApplyWritesAllOrNothing) {
  CommandEnv env;
  // Staged changes of a real transaction, applied through the payload.
  auto begin = env.Run(env.Cmd(T::TransactionBegin));
  ASSERT_TRUE(begin);
  Command set = env.Cmd(T::DocSet);
  set.Payload = R"({"_id":"a","v":1})";
  set.TransactionID = begin->DocID;
  ASSERT_TRUE(env.Run(set));
  auto s = env.Transactions()->Remove(begin->DocID);
  ASSERT_TRUE(s);
  auto payload = BuildTxApplyPayload(s->id, *s->tx);
  ASSERT_TRUE(payload) << payload.error().Message();
  TxSessionStore::EndByRollback(*s);

  // A payload with an unknown op type writes nothing, not even the puts.
  TxApplyPayload broken = *payload;
  broken.ops.push_back({"zap", "zzz", ""});
  Command apply = env.Cmd(T::TransactionApply);
  apply.Payload = *EncodeTxApplyPayload(broken);
  auto refused = env.Run(apply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ToGrpcError(refused.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  Command ex = env.Cmd(T::DocExists);
  ex.DocumentID = "a";
  EXPECT_FALSE(env.Run(ex)->Exists);

  apply.Payload = *EncodeTxApplyPayload(*payload);
  ASSERT_TRUE(env.Run(apply));
  EXPECT_TRUE(env.Run(ex)->Exists);
  Command count = env.Cmd(T::Count);
  EXPECT_EQ(env.Run(count)->Meta["count"], 1);

  apply.Payload = "not json";
  EXPECT_TRUE(Is(env.Run(apply).error(), quilla::ErrBadRequest));
}

}  // namespace
}  // namespace quillasrv::server
