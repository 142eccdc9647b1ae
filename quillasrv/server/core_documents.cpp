// The core service's document calls: single documents, the multi-document
// streams, and the transactions that span calls.
//
// Streams over the server's limits (writeOpHardLimit documents in one
// SetMany, deleteOpHardLimit ids in one DeleteManyStream) are refused as a
// whole with InvalidArgument and nothing is written: a caller is never told
// "success" for a part of what it sent. A stream the client abandons
// (cancelled, connection lost) writes nothing either.
#include "quilla/errors.h"
#include "quillasrv/server/core_service.h"
#include "quillasrv/server/core_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

namespace v6 = quilla::v6;
using Json = nlohmann::json;

namespace {

// The write options of a request as command options.
void PutWriteOptions(const v6::SetOptions& o, OptionMap& m) {
  m["mode"] = static_cast<double>(o.mode());
  if (o.ttl_seconds() > 0) {
    constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
    int64_t ns = std::min(o.ttl_seconds(), kMaxSeconds) * 1'000'000'000;
    m["ttl"] = static_cast<double>(ns);
  }
  if (!o.extended_metadata().empty()) {
    const std::string& e = o.extended_metadata();
    m["extMeta"] = Json::binary(std::vector<uint8_t>(e.begin(), e.end()));
  }
}

std::string ConnTagOf(const CallContext& call) {
  const auto* tag = platform::ValueAs<std::string>(call.ctx, kCtxConnTag);
  return tag ? *tag : std::string();
}

grpc::Status OverLimit(std::string_view what, int64_t limit) {
  return ToGrpcError(
      WrapErrIn(platform::errors::New(platform::Sprintf(
                    "the stream carries more than the server's limit of %d %s; nothing was written",
                    limit, what)),
                quilla::ErrBadRequest));
}

// How one multi-document stream names its items in answers and log lines.
struct StreamTexts {
  std::string_view fn;          // "SetMany"
  std::string_view items;       // "documents": in the over-limit answer
  std::string_view countField;  // "docCount": in the over-limit log line
  std::string_view overLimit;   // comment of the over-limit log line
  std::string_view received;    // comment when the client abandons the stream
  std::string_view mixed;       // "documents": in the mixed-target answer
};

// Reads a whole client stream that must name one database, collection and
// transaction throughout; *first gets the first message and take(msg)
// appends its item to what count() reports. A stream over limit (when
// positive), a mixed one and an abandoned one are refused before anything
// is written.
template <typename Msg, typename Take, typename Count>
grpc::Status ReadOneTargetStream(const CallContext& call, grpc::ServerReader<Msg>* reader,
                                 int64_t limit, const StreamTexts& t,
                                 const std::shared_ptr<logweave::Logger>& log, Msg* first,
                                 Take take, Count count) {
  Msg msg;
  bool any = false;
  while (reader->Read(&msg)) {
    if (!any) {
      any = true;
      *first = msg;
    } else if (msg.database() != first->database() || msg.collection() != first->collection() ||
               msg.transaction_id() != first->transaction_id()) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          platform::Sprintf("database, collection, and transaction ID must be consistent across "
                            "all %s in %s operation",
                            t.mixed, t.fn));
    }
    if (limit > 0 && static_cast<int64_t>(count()) >= limit) {
      log->Wrn()
          .Svc("quilla-srv")
          .Fn(t.fn)
          .Num(t.countField, static_cast<int64_t>(count()))
          .Comment(t.overLimit)
          .Write();
      return OverLimit(t.items, limit);
    }
    take(msg);
  }
  if (call.server->IsCancelled()) {
    auto err = platform::errors::New("context canceled");
    log->Err().Svc("quilla-srv").Fn(t.fn).Error(err).Comment(t.received).Write();
    return ToGrpcError(err);
  }
  return grpc::Status::OK;
}
}  // namespace

grpc::Status CoreService::ServeSet(const CallContext& call, const v6::SetRequest* req,
                                   v6::SetResponse* resp) {
  Command c = TargetedCommand(call, CommandType::DocSet, *req);
  c.Payload = req->document();
  OptionMap o;
  PutWriteOptions(req->options(), o);
  c.Options = std::move(o);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_document_id(r->DocID);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeSetMany(const CallContext& call,
                                       grpc::ServerReader<v6::SetManyRequest>* reader,
                                       v6::SetManyResponse* resp) {
  static constexpr StreamTexts kTexts{"SetMany",
                                      "documents",
                                      "docCount",
                                      "batch document limit exceeded, the stream is refused",
                                      "failed to receive document from client",
                                      "documents"};
  v6::SetManyRequest first;
  Command c = NewCommand(call, CommandType::SetMany);
  grpc::Status st = ReadOneTargetStream(
      call, reader, server_->WriteHardLimit(), kTexts, server_->Logger(), &first,
      [&](v6::SetManyRequest& m) { c.DocumentBatch.push_back(std::move(*m.mutable_document())); },
      [&] { return c.DocumentBatch.size(); });
  if (!st.ok()) return st;
  if (c.DocumentBatch.empty()) {
    resp->set_success(true);
    resp->set_document_count(0);
    return grpc::Status::OK;
  }
  c.Database = first.database();
  c.Collection = first.collection();
  c.TransactionID = first.transaction_id();
  if (first.has_options()) {
    OptionMap o;
    PutWriteOptions(first.options(), o);
    c.Options = std::move(o);
  }
  c.RequestTime = std::chrono::system_clock::now();
  auto r = Run(c);
  if (!r) return ToGrpcError(WrapErrIn(r.error(), quilla::ErrBatchHasErrors));
  if (!r->Success) return ToGrpcError(quilla::ErrBatchHasErrors);
  if (auto it = r->Meta.find("docIDs"); it != r->Meta.end() && it->second.is_array()) {
    for (const Json& id : it->second) {
      if (id.is_string()) resp->add_document_ids(id.get<std::string>());
    }
  }
  resp->set_document_count(static_cast<int32_t>(MetaCount(r->Meta, "docCount")));
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeExists(const CallContext& call, const v6::ExistsRequest* req,
                                      v6::ExistsResponse* resp) {
  Command c = TargetedCommand(call, CommandType::DocExists, *req);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_exists(r->Exists);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeGet(const CallContext& call, const v6::GetRequest* req,
                                   v6::GetResponse* resp) {
  Command c = TargetedCommand(call, CommandType::DocGet, *req);
  // The conditions travel as the condition group's JSON (the "group" object
  // of a query), passed to the command unchanged.
  c.Payload = req->conditions();
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  if (r->Doc) resp->set_document(r->Doc->JSON());
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeGetMany(const CallContext& call, const v6::GetManyRequest* req,
                                       grpc::ServerWriter<v6::GetManyResponse>* writer) {
  Command c = TargetedCommand(call, CommandType::GetMany, *req);
  Json values = Json::array();
  for (const auto& v : req->values()) values.push_back(v);
  c.Options = OptionMap{{"condition", static_cast<double>(req->condition())},
                        {"skip", static_cast<double>(req->skip())},
                        {"limit", static_cast<double>(req->limit())},
                        {"values", std::move(values)}};
  auto r = Run(c);
  if (!r) return ToGrpcError(WrapErrIn(r.error(), quilla::ErrBatchHasErrors));
  CursorCloser closer{r->Cur};
  if (!r->Success || !r->Cur) return ToGrpcError(quilla::ErrBatchHasErrors);
  auto& log = *server_->Logger();
  auto count = r->Cur->Count();
  if (!count) {
    log.Err()
        .Svc("quilla-srv")
        .Fn("GetMany")
        .Error(count.error())
        .Comment("failed to count documents")
        .Write();
    return ToGrpcError(WrapErrIn(count.error(), quilla::ErrBatchHasErrors));
  }
  if (*count == 0) {
    v6::GetManyResponse m;
    m.set_success(true);
    m.set_total_count(0);
    m.set_has_more(false);
    if (!writer->Write(m)) {
      log.Err()
          .Svc("quilla-srv")
          .Fn("GetMany")
          .Comment("failed to send empty response to client")
          .Write();
    }
    return grpc::Status::OK;
  }
  int64_t sent = 0;
  while (r->Cur->Next()) {
    auto body = r->Cur->JSON();
    if (!body) {
      log.Err()
          .Svc("quilla-srv")
          .Fn("GetMany")
          .Error(body.error())
          .Comment("failed to get document JSON")
          .Write();
      return ToGrpcError(WrapErrIn(body.error(), quilla::ErrCursorAccess));
    }
    auto id = r->Cur->ID();
    if (!id) {
      log.Err()
          .Svc("quilla-srv")
          .Fn("GetMany")
          .Error(id.error())
          .Comment("failed to get document ID")
          .Write();
      return ToGrpcError(WrapErrIn(id.error(), quilla::ErrCursorAccess));
    }
    ++sent;
    v6::GetManyResponse m;
    m.set_success(true);
    m.set_document(std::move(*body));
    m.set_document_id(std::move(*id));
    m.set_total_count(static_cast<int32_t>(*count));
    m.set_has_more(sent < *count);
    if (!writer->Write(m)) {
      auto err = platform::errors::New("failed to send response to client");
      log.Err().Svc("quilla-srv").Fn("GetMany").Error(err).Write();
      return ToGrpcError(err);
    }
  }
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeDelete(const CallContext& call, const v6::DeleteRequest* req,
                                      v6::DeleteResponse* resp) {
  Command c = TargetedCommand(call, CommandType::DocDelete, *req);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeDeleteMany(const CallContext& call, const v6::DeleteManyRequest* req,
                                          v6::DeleteManyResponse* resp) {
  Command c = TargetedCommand(call, CommandType::DocDeleteMany, *req);
  c.DocumentIDs.assign(req->document_ids().begin(), req->document_ids().end());
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_deleted_count(static_cast<int32_t>(r->DeletedCount));
  resp->set_failed_count(0);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeDeleteManyStream(
    const CallContext& call, grpc::ServerReader<v6::DeleteManyStreamRequest>* reader,
    v6::DeleteManyResponse* resp) {
  static constexpr StreamTexts kTexts{"DeleteManyStream",
                                      "ids",
                                      "idCount",
                                      "batch delete limit exceeded, the stream is refused",
                                      "failed to receive document ID from client",
                                      "IDs"};
  v6::DeleteManyStreamRequest first;
  Command c = NewCommand(call, CommandType::DocDeleteMany);
  grpc::Status st = ReadOneTargetStream(
      call, reader, server_->DeleteHardLimit(), kTexts, server_->Logger(), &first,
      [&](v6::DeleteManyStreamRequest& m) {
        c.DocumentIDs.push_back(std::move(*m.mutable_document_id()));
      },
      [&] { return c.DocumentIDs.size(); });
  if (!st.ok()) return st;
  if (c.DocumentIDs.empty()) {
    resp->set_success(true);
    return grpc::Status::OK;
  }
  c.Database = first.database();
  c.Collection = first.collection();
  c.TransactionID = first.transaction_id();
  c.RequestTime = std::chrono::system_clock::now();
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_deleted_count(static_cast<int32_t>(r->DeletedCount));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeTransactionBegin(const CallContext& call,
                                                const v6::TransactionBeginRequest* req,
                                                v6::TransactionBeginResponse* resp) {
  Command c = TargetedCommand(call, CommandType::TransactionBegin, *req);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_transaction_id(r->DocID);
  if (r->Success) {
    // Rolled back if the connection that began it goes away first.
    if (ConnTracker* t = server_->Connections()) t->Register(r->DocID, ConnTagOf(call));
  }
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeTransactionCommit(const CallContext& call,
                                                 const v6::TransactionCommitRequest* req,
                                                 v6::TransactionCommitResponse* resp) {
  Command c = NewCommand(call, CommandType::TransactionCommit);
  c.TransactionID = req->transaction_id();
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  if (ConnTracker* t = server_->Connections()) t->Unregister(req->transaction_id());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeTransactionRollback(const CallContext& call,
                                                   const v6::TransactionRollbackRequest* req,
                                                   v6::TransactionRollbackResponse* resp) {
  Command c = NewCommand(call, CommandType::TransactionRollback);
  c.TransactionID = req->transaction_id();
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  if (ConnTracker* t = server_->Connections()) t->Unregister(req->transaction_id());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

}  // namespace quillasrv::server
