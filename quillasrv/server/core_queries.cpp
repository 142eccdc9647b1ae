// The core service's index, query and count calls. Find answers with a
// server stream: one message per document, each with the query's
// statistics (whose continuation token lets the caller page on).
#include "quilla/errors.h"
#include "quillasrv/proto/wire_int32.h"
#include "quillasrv/server/core_service.h"
#include "quillasrv/server/core_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

namespace v6 = quilla::v6;
using Json = nlohmann::json;

platform::Result<quilla::IndexType> ProtoIndexTypeToQuilla(int t) {
  if (t < 0 || t > 3) {
    return platform::Fail(platform::errors::New(platform::Sprintf("unknown index type %d", t)));
  }
  return static_cast<quilla::IndexType>(t);
}

platform::Result<int> QuillaIndexTypeToProto(quilla::IndexType t) {
  auto n = static_cast<int64_t>(t);
  if (n < 0 || n > 3) {
    return platform::Fail(platform::errors::New(platform::Sprintf("unknown index type %d", n)));
  }
  return static_cast<int>(n);
}

namespace {

int64_t UnixNanoOrZero(const quilla::Time& t) { return t.IsZero() ? 0 : t.UnixNano(); }

v6::QueryStats ToQueryStats(const quilla::FinderStats& s) {
  v6::QueryStats q;
  q.set_query_planning_time_ns(s.QueryPlanningTime.count());
  q.set_query_scanning_time_ns(s.QueryScanningTime.count());
  q.set_query_execution_time_ns(s.QueryExecutionTime.count());
  q.set_documents_scanned(proto::ClampToInt32(s.DocumentsScanned));
  q.set_documents_returned(proto::ClampToInt32(s.DocumentsReturned));
  q.set_truncated(s.Truncated);
  q.set_truncation_reason(s.TruncationReason);
  q.set_has_more(s.HasMore);
  q.set_requested_limit(proto::ClampToInt32(s.RequestedLimit));
  q.set_effective_limit(proto::ClampToInt32(s.EffectiveLimit));
  q.set_strategy(s.Strategy);
  q.set_index_name(s.IndexName);
  q.set_index_sorted(s.IndexSorted);
  for (const auto& w : s.PlanWarnings) q.add_plan_warnings(w);
  q.set_continuation(s.Continuation);
  q.set_stats_extended(true);
  return q;
}

}  // namespace

grpc::Status CoreService::ServeFind(const CallContext& call, const v6::FindRequest* req,
                                    grpc::ServerWriter<v6::FindResponse>* writer) {
  Command c = TargetedCommand(call, CommandType::Find, *req);
  c.Payload = req->query();
  bool quillaql = req->query_format() == v6::QUILLAQL && !req->query().empty();
  c.Options = OptionMap{{"queryFormat", quillaql ? "quillaql" : "json"}};
  auto& log = *server_->Logger();
  auto r = Run(c);
  if (!r) {
    log.Err().Svc("quilla-srv").Fn("Find").Error(r.error()).Write();
    return ToGrpcError(r.error());
  }
  CursorCloser closer{r->Cur};
  if (!r->Success)
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to process find command");
  std::optional<v6::QueryStats> stats;
  if (auto it = r->Meta.find("queryStats"); it != r->Meta.end() && it->second.is_object()) {
    try {
      stats = ToQueryStats(it->second.get<quilla::FinderStats>());
    } catch (const std::exception&) {
    }
  }
  if (!r->Cur) return ToGrpcError(quilla::ErrCursorAccess);
  bool any = false;
  while (r->Cur->Next()) {
    any = true;
    auto doc = r->Cur->Doc();
    if (!doc) {
      log.Err()
          .Svc("quilla-srv")
          .Fn("Find")
          .Error(doc.error())
          .Comment("failed to get document from cursor")
          .Write();
      v6::FindResponse m;
      m.set_success(false);
      m.set_error_message("failed to get document: " + doc.error().Message());
      m.set_has_more(r->Cur->HasNext());
      if (!writer->Write(m)) return ToGrpcError(quilla::ErrCursorAccess);
      continue;
    }
    v6::FindResponse m;
    m.set_success(true);
    m.set_document((*doc)->JSON());
    m.set_document_id((*doc)->ID());
    m.set_has_more(r->Cur->HasNext());
    if (stats) *m.mutable_query_stats() = *stats;
    if (!writer->Write(m)) {
      auto err = platform::errors::New("failed to send response to client");
      log.Err().Svc("quilla-srv").Fn("Find").Error(err).Write();
      return ToGrpcError(err);
    }
    // The call context asks the transport sparingly (see CancelProbe).
    if (platform::errors::Is(call.ctx->Err(), platform::ErrCanceled)) {
      log.Dbg().Svc("quilla-srv").Fn("Find").Comment("client disconnected").Write();
      return grpc::Status::OK;
    }
  }
  if (!any && stats) {
    v6::FindResponse m;
    m.set_success(true);
    m.set_has_more(false);
    *m.mutable_query_stats() = *stats;
    writer->Write(m);
  }
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeCount(const CallContext& call, const v6::CountRequest* req,
                                     v6::CountResponse* resp) {
  Command c = TargetedCommand(call, CommandType::Count, *req);
  c.Options = OptionMap{{"mode", static_cast<double>(req->mode())}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_count(MetaCount(r->Meta, "count"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeCountBounded(const CallContext& call,
                                            const v6::CountBoundedRequest* req,
                                            v6::CountBoundedResponse* resp) {
  Command c = TargetedCommand(call, CommandType::CountBounded, *req);
  c.Options = OptionMap{{"skip", static_cast<double>(req->skip())},
                        {"limit", static_cast<double>(req->limit())}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_count(MetaCount(r->Meta, "count"));
  resp->set_partial(MetaBool(r->Meta, "partial"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeHasIndex(const CallContext& call, const v6::HasIndexRequest* req,
                                        v6::HasIndexResponse* resp) {
  Command c = TargetedCommand(call, CommandType::HasIndex, *req);
  c.Options = OptionMap{{"indexName", req->index_name()}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_exists(MetaBool(r->Meta, "exists"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeEnsureIndices(const CallContext& call,
                                             const v6::EnsureIndicesRequest* req,
                                             v6::EnsureIndicesResponse* resp) {
  auto bad = [](const platform::Error& cause) {
    return ToGrpcError(WrapErrIn(cause, quilla::ErrBadRequest));
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : req->indices()) {
    auto type = ProtoIndexTypeToQuilla(d.type());
    if (!type) return bad(type.error());
    if (*type == quilla::IndexType::FullText && d.fields_size() > 0) {
      return bad(platform::errors::New(platform::Sprintf(
          "full text index %s covers exactly one field; compound full text indexes are not "
          "supported",
          d.name())));
    }
    nlohmann::ordered_json e;
    e["Name"] = d.name();
    e["Field"] = d.field();
    if (d.fields_size() == 0) {
      e["Fields"] = nullptr;
    } else {
      auto fields = nlohmann::ordered_json::array();
      for (const auto& f : d.fields()) {
        fields.push_back(
            {{"field", f.field()}, {"order", f.order() == v6::IndexField::DESC ? 1 : 0}});
      }
      e["Fields"] = std::move(fields);
    }
    e["Type"] = static_cast<int64_t>(*type);
    e["Language"] = d.language();
    e["State"] = "";
    list.push_back(std::move(e));
  }
  Command c = TargetedCommand(call, CommandType::IndicesEnsure, *req);
  try {
    c.Payload = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return bad(platform::errors::New(e.what()));
  }
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  if (!r->Data.empty()) {
    Json outcomes;
    try {
      outcomes = Json::parse(r->Data);
    } catch (const std::exception& e) {
      return bad(platform::errors::New(e.what()));
    }
    if (!outcomes.is_object())
      return bad(platform::errors::New("index outcomes are not an object"));
    for (auto& [name, made] : outcomes.items()) {
      if (made.is_boolean()) (*resp->mutable_created())[name] = made.get<bool>();
    }
  }
  resp->set_success(r->Success);
  resp->set_outcomes_reported(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeDropIndex(const CallContext& call, const v6::DropIndexRequest* req,
                                         v6::DropIndexResponse* resp) {
  Command c = TargetedCommand(call, CommandType::IndexDrop, *req);
  c.Options = OptionMap{{"indexName", req->index_name()}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeListIndices(const CallContext& call,
                                           const v6::ListIndicesRequest* req,
                                           v6::ListIndicesResponse* resp) {
  Command c = TargetedCommand(call, CommandType::ListIndices, *req);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  std::vector<quilla::IndexDescription> list;
  try {
    Json j = r->Data.empty() ? Json::array() : Json::parse(r->Data);
    if (!j.is_array() && !j.is_null()) throw std::runtime_error("index list is not a JSON list");
    if (j.is_array()) {
      for (const Json& d : j) {
        if (!d.is_object()) throw std::runtime_error("an index description is not an object");
        list.push_back(d.get<quilla::IndexDescription>());
      }
    }
  } catch (const std::exception& e) {
    return ToGrpcError(WrapErrIn(platform::errors::New(e.what()), quilla::ErrBadRequest));
  }
  for (const auto& d : list) {
    auto type = QuillaIndexTypeToProto(d.Type);
    if (!type) {
      resp->clear_indices();
      return ToGrpcError(WrapErrIn(type.error(), quilla::ErrUnexpected));
    }
    auto* w = resp->add_indices();
    w->set_name(d.Name);
    w->set_field(d.Field);
    w->set_type(static_cast<v6::IndexDescription::IndexType>(*type));
    for (const auto& f : d.Fields) {
      auto* wf = w->add_fields();
      wf->set_field(f.Field);
      wf->set_order(f.Order == quilla::SortOrder::Desc ? v6::IndexField::DESC
                                                       : v6::IndexField::ASC);
    }
    w->set_language(d.Language);
    w->set_state(d.State);
  }
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeIndexBuildStatus(const CallContext& call,
                                                const v6::IndexBuildStatusRequest* req,
                                                v6::IndexBuildStatusResponse* resp) {
  Command c = TargetedCommand(call, CommandType::IndexBuildStatus, *req);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  std::vector<quilla::IndexStatus> list;
  try {
    Json j = r->Data.empty() ? Json::array() : Json::parse(r->Data);
    if (!j.is_array() && !j.is_null()) throw std::runtime_error("status list is not a JSON list");
    if (j.is_array()) {
      for (const Json& s : j) list.push_back(s.get<quilla::IndexStatus>());
    }
  } catch (const std::exception& e) {
    return ToGrpcError(WrapErrIn(platform::errors::New(e.what()), quilla::ErrUnexpected));
  }
  for (const auto& s : list) {
    auto* w = resp->add_statuses();
    w->set_name(s.Name);
    w->set_state(s.State);
    w->set_docs_processed(s.DocumentsProcessed);
    w->set_docs_total(s.DocumentsTotal);
    w->set_error(s.Error);
    w->set_started_at(UnixNanoOrZero(s.StartedAt));
    w->set_finished_at(UnixNanoOrZero(s.FinishedAt));
  }
  std::string node = MetaString(r->Meta, "nodeId");
  resp->set_node_id(node.empty() ? server_->NodeID() : node);
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

}  // namespace quillasrv::server
