#include "quillasrv/client/finder.h"

#include "quillasrv/client/local_objects.h"
#include "quillasrv/client/remote_collection.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;
using quilla::Any;

bool GroupUsesTextSearch(const Any& group) {
  if (!group.is_object()) return false;
  auto conds = group.find("conditions");
  if (conds == group.end() || !conds->is_array()) return false;
  for (const auto& m : *conds) {
    if (!m.is_object()) continue;
    auto op = m.find("operator");
    if (op != m.end() && op->is_string() && op->get<std::string>() == quilla::OpText) return true;
    if (m.contains("conditions") && GroupUsesTextSearch(m)) return true;
  }
  return false;
}

bool QueryUsesFullText(std::string_view queryJSON) {
  Any q;
  try {
    q = Any::parse(queryJSON);
  } catch (...) {
    return false;
  }
  if (!q.is_object()) return false;
  if (auto opts = q.find("options"); opts != q.end() && opts->is_object()) {
    if (auto ts = opts->find("includeTextScore"); ts != opts->end() && ts->is_boolean() && *ts) {
      return true;
    }
    if (auto sf = opts->find("sortFields"); sf != opts->end() && sf->is_array()) {
      for (const auto& f : *sf) {
        if (!f.is_object()) continue;
        auto field = f.find("Field");
        if (field != f.end() && field->is_string() && field->get<std::string>() == "$textScore") {
          return true;
        }
      }
    }
  }
  if (auto g = q.find("group"); g != q.end() && g->is_object()) return GroupUsesTextSearch(*g);
  return false;
}

namespace {

Error NoBuilderError() {
  return quilla::NewError("no local query builder is available in this program");
}

class Finder final : public quilla::QueryBuilder,
                     public quilla::StrictQuery,
                     public quilla::ResumableQuery,
                     public quilla::TextScoredQuery {
 public:
  Finder(std::shared_ptr<RemoteCollection> coll, std::shared_ptr<SyncLogger> log)
      : coll_(std::move(coll)), log_(std::move(log)), qb_(NewLocalQueryBuilder()) {
    if (!log_) log_ = SyncLogger::New(nullptr);
  }

  QueryBuilder& Where(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->Where(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& And(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->And(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& Or(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->Or(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& WhereNot(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->WhereNot(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& AndNot(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->AndNot(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& OrNot(std::string_view f, std::string_view op, std::vector<Any> v) override {
    if (qb_) qb_->OrNot(f, op, std::move(v));
    return *this;
  }
  QueryBuilder& AndGroup() override {
    return Fwd([](QueryBuilder& b) { b.AndGroup(); });
  }
  QueryBuilder& OrGroup() override {
    return Fwd([](QueryBuilder& b) { b.OrGroup(); });
  }
  QueryBuilder& NotGroup() override {
    return Fwd([](QueryBuilder& b) { b.NotGroup(); });
  }
  QueryBuilder& AndNotGroup() override {
    return Fwd([](QueryBuilder& b) { b.AndNotGroup(); });
  }
  QueryBuilder& OrNotGroup() override {
    return Fwd([](QueryBuilder& b) { b.OrNotGroup(); });
  }
  QueryBuilder& EndGroup() override {
    return Fwd([](QueryBuilder& b) { b.EndGroup(); });
  }
  QueryBuilder& Skip(int64_t n) override {
    return Fwd([n](QueryBuilder& b) { b.Skip(n); });
  }
  QueryBuilder& Limit(int64_t n) override {
    return Fwd([n](QueryBuilder& b) { b.Limit(n); });
  }
  QueryBuilder& SortBy(std::string_view f, quilla::SortOrder o) override {
    return Fwd([f, o](QueryBuilder& b) { b.SortBy(f, o); });
  }
  QueryBuilder& ThenBy(std::string_view f, quilla::SortOrder o) override {
    return Fwd([f, o](QueryBuilder& b) { b.ThenBy(f, o); });
  }
  QueryBuilder& UsingIndex(std::string_view name) override {
    return Fwd([name](QueryBuilder& b) { b.UsingIndex(name); });
  }

  quilla::ConditionGroupPtr GetConditionTree() override {
    return qb_ ? qb_->GetConditionTree() : nullptr;
  }
  Result<std::string> ExportJSON() override {
    if (!qb_) return Fail(NoBuilderError());
    return qb_->ExportJSON();
  }
  Status ImportJSON(std::string_view json) override {
    if (!qb_) return Fail(NoBuilderError());
    return qb_->ImportJSON(json);
  }
  Result<std::string> ExportQuillaQL(bool clausePerLine) override {
    if (!qb_) return Fail(NoBuilderError());
    return qb_->ExportQuillaQL(clausePerLine);
  }
  Status ImportQuillaQL(std::string_view text) override {
    if (!qb_) return Fail(NoBuilderError());
    return qb_->ImportQuillaQL(text);
  }

  QueryBuilder& FailOnTruncation(bool on) override {
    if (auto* s = dynamic_cast<quilla::StrictQuery*>(qb_.get())) s->FailOnTruncation(on);
    failOnTruncation_ = on;
    return *this;
  }
  QueryBuilder& ResumeAfter(std::string_view token) override {
    if (auto* r = dynamic_cast<quilla::ResumableQuery*>(qb_.get())) r->ResumeAfter(token);
    resumeToken_ = std::string(token);
    return *this;
  }
  QueryBuilder& WithTextScore(bool on) override {
    if (auto* t = dynamic_cast<quilla::TextScoredQuery*>(qb_.get())) t->WithTextScore(on);
    return *this;
  }

  Result<std::string> Eval() override {
    return std::string("Query evaluation is not available in client/server mode");
  }

  quilla::QueryRun Run(const Ctx& ctx) override;

 private:
  template <class F>
  QueryBuilder& Fwd(F&& f) {
    if (qb_) f(*qb_);
    return *this;
  }
  void CopyStats(const v6::QueryStats& s) {
    stats_.QueryPlanningTime = quilla::Duration(s.query_planning_time_ns());
    stats_.QueryScanningTime = quilla::Duration(s.query_scanning_time_ns());
    stats_.QueryExecutionTime = quilla::Duration(s.query_execution_time_ns());
    stats_.DocumentsScanned = s.documents_scanned();
    stats_.DocumentsReturned = s.documents_returned();
    extended_ = s.stats_extended();
    stats_.Truncated = s.truncated();
    stats_.TruncationReason = s.truncation_reason();
    stats_.HasMore = s.has_more();
    stats_.RequestedLimit = s.requested_limit();
    stats_.EffectiveLimit = s.effective_limit();
    stats_.Strategy = s.strategy();
    stats_.IndexName = s.index_name();
    stats_.IndexSorted = s.index_sorted();
    stats_.PlanWarnings.assign(s.plan_warnings().begin(), s.plan_warnings().end());
    stats_.Continuation = s.continuation();
  }

  std::shared_ptr<RemoteCollection> coll_;
  std::shared_ptr<SyncLogger> log_;
  std::unique_ptr<quilla::QueryBuilder> qb_;
  quilla::FinderStats stats_;  // carried over between runs unless overwritten
  bool extended_ = false;
  bool failOnTruncation_ = false;
  std::string resumeToken_;
};

quilla::QueryRun Finder::Run(const Ctx& ctx) {
  quilla::QueryRun out;
  auto json = ExportJSON();
  if (!json) {
    out.err = WrapErr(json.error(), "failed to export query to JSON");
    return out;
  }
  const auto& core = coll_->Core();
  if (QueryUsesFullText(*json) && !core->ServerSupportsFullText()) {
    out.err = ErrFullTextUnsupported;
    return out;
  }
  auto nc = core->GetConnectionForRead();
  if (!nc) {
    out.err = WrapErr(nc.error(), "failed to get connection for read");
    return out;
  }
  v6::FindRequest req;
  req.set_database(coll_->DBName());
  req.set_collection(coll_->Name());
  req.set_query(*json);
  req.set_query_format(v6::JSON);
  std::vector<quilla::DocumentPtr> docs;
  std::vector<std::string> ids;
  auto st = coll_->ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) -> Status {
    docs.clear();
    ids.clear();
    bool first = true;
    auto reader = a.core.Find(&a.rpc, req);
    v6::FindResponse msg;
    while (reader->Read(&msg)) {
      // A failure the server reports in the stream is its answer to this
      // query: repeating the query would give the same.
      if (!msg.success()) {
        a.rpc.TryCancel();
        reader->Finish();
        a.final = true;
        return Fail(ReplyError(msg.error_message()));
      }
      if (first) {
        first = false;
        if (msg.has_query_stats()) CopyStats(msg.query_stats());
      }
      if (msg.document().empty()) continue;
      auto doc = NewDocumentFromJSON(std::move(*msg.mutable_document()));
      if (!doc) {
        a.rpc.TryCancel();
        reader->Finish();
        a.final = true;
        return Fail(WrapErr(doc.error(), "failed to decode document from response"));
      }
      docs.push_back(std::move(*doc));
      ids.push_back(msg.document_id());
    }
    auto fin = reader->Finish();
    if (!fin.ok()) return Fail(WrapErr(FromStatus(fin), "failed to receive response from stream"));
    return Ok();
  });
  if (!st) {
    const std::string truncText = quilla::ErrResultTruncated.Message();
    if (st.error().Message().find(truncText) != std::string::npos) {
      out.err =
          platform::errors::Errorf("%w: %s", quilla::ErrResultTruncated, st.error().Message());
    } else {
      out.err = WrapErr(st.error(), "failed to execute find query");
    }
    return out;
  }
  quilla::FinderStats s = stats_;
  s.TotalTimeTaken = s.QueryPlanningTime + s.QueryScanningTime + s.QueryExecutionTime;
  out.stats = s;
  if (!resumeToken_.empty() && !extended_) {
    out.err = quilla::ErrResumeUnsupported;
    return out;
  }
  if (failOnTruncation_ && extended_ && s.Truncated) {
    out.err = quilla::ErrResultTruncated;
    return out;
  }
  out.cursor = NewCursor(std::move(docs), std::move(ids), coll_, log_->Inner());
  return out;
}

}  // namespace

std::unique_ptr<quilla::QueryBuilder> NewFinder(std::shared_ptr<RemoteCollection> coll,
                                                std::shared_ptr<SyncLogger> log) {
  return std::make_unique<Finder>(std::move(coll), std::move(log));
}

}  // namespace quillasrv::client
