#include "quillasrv/client/remote_collection.h"

#include <algorithm>
#include <climits>

#include "quillasrv/client/finder.h"
#include "quillasrv/client/local_objects.h"
#include "quillasrv/client/scrollers.h"
#include "quillasrv/proto/wire_int32.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;
using quilla::Any;

namespace {

// The standard JSON encoding of a caller's value; invalid UTF-8 refuses.
Result<std::string> EncodeJSON(const Any& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(platform::Sprintf("JSON encoding panic: %s", e.what())));
  }
}

bool HasCode(const Error& err, grpc::StatusCode code) {
  auto c = StatusCodeOf(err);
  return c && *c == code;
}

}  // namespace

Error CollectionDroppedError() { return quilla::NewError("collection was dropped"); }

v6::SetOptions ToWireOptions(const quilla::SetOptionsPtr& opts) {
  v6::SetOptions w;
  if (!opts) return w;  // a request without options is an upsert without expiry
  w.set_mode(static_cast<v6::SetOptions::Mode>(static_cast<int>(opts->Mode())));
  w.set_ttl_seconds(std::chrono::duration_cast<std::chrono::seconds>(opts->TTL()).count());
  w.set_extended_metadata(opts->ExtMeta());
  return w;
}

RemoteCollection::RemoteCollection(std::shared_ptr<RemoteDatabase> db, std::string name)
    : db_(std::move(db)), name_(std::move(name)) {
  core_ = db_->Core();
  dbName_ = db_->Name();
}

Result<NodeConnPtr> RemoteCollection::ConnectionForWrite() {
  return core_->GetConnectionForWrite();
}
Result<NodeConnPtr> RemoteCollection::ConnectionForRead() { return core_->GetConnectionForRead(); }

Status RemoteCollection::ExecuteOnConnection(const Ctx& ctx, const NodeConnPtr& nc, CallKind kind,
                                             const CallBody& body) {
  return core_->ExecuteWithRetryForConn(ctx ? ctx : platform::Background(), nc, kind, body);
}

// ---------------------------------------------------------------------------
// Writes.

Result<std::string> RemoteCollection::Set(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                                          const Any& doc) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto body = EncodeJSON(doc);
  if (!body) return Fail(WrapErr(body.error(), "failed to encode object to JSON"));
  return SetJSON(ctx, opts, *body);
}

Result<std::string> RemoteCollection::SetJSON(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                                              std::string_view json) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::SetRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_document(std::string(json));
  *req.mutable_options() = ToWireOptions(opts);
  v6::SetResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.Set(&a.rpc, req, &resp));
  });
  if (!st) {
    if (HasCode(st.error(), grpc::StatusCode::NOT_FOUND)) return Fail(quilla::ErrDocumentMissing);
    if (HasCode(st.error(), grpc::StatusCode::ALREADY_EXISTS)) {
      return Fail(quilla::ErrDocumentExists);
    }
    return Fail(WrapErr(st.error(), "failed to set document"));
  }
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return resp.document_id();
}

Result<std::vector<std::string>> RemoteCollection::SetMany(const Ctx& ctx,
                                                           const quilla::SetOptionsPtr& opts,
                                                           const std::vector<Any>& docs) {
  if (Dropped()) return Fail(CollectionDroppedError());
  // Encode everything first: a value that cannot be encoded fails the call
  // before anything is sent (and is never retried).
  std::vector<std::string> bodies;
  bodies.reserve(docs.size());
  for (const auto& d : docs) {
    auto b = EncodeJSON(d);
    if (!b) return Fail(WrapErr(b.error(), "failed to encode object to JSON"));
    bodies.push_back(std::move(*b));
  }
  return SetManyEncoded(ctx, opts, bodies, "failed to set many documents");
}

Result<std::vector<std::string>> RemoteCollection::SetManyJSON(
    const Ctx& ctx, const quilla::SetOptionsPtr& opts, const std::vector<std::string>& docs) {
  if (Dropped()) return Fail(CollectionDroppedError());
  return SetManyEncoded(ctx, opts, docs, "failed to set many JSON documents");
}

Result<std::vector<std::string>> RemoteCollection::SetManyEncoded(
    const Ctx& ctx, const quilla::SetOptionsPtr& opts, const std::vector<std::string>& docs,
    const char* failText) {
  auto nc = ConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  const v6::SetOptions wireOpts = ToWireOptions(opts);
  std::vector<std::string> ids;
  size_t start = 0;
  do {
    size_t end = std::min(docs.size(), start + kSetManyChunk);
    v6::SetManyResponse resp;
    auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) -> Status {
      resp.Clear();
      auto writer = a.core.SetMany(&a.rpc, &resp);
      for (size_t i = start; i < end; ++i) {
        v6::SetManyRequest req;
        req.set_database(dbName_);
        req.set_collection(name_);
        req.set_document(docs[i]);
        *req.mutable_options() = wireOpts;
        if (!writer->Write(req)) {
          auto fin = writer->Finish();
          if (fin.ok()) {
            // The server answered before taking every document: part of
            // them may be stored. Never report that as success or repeat it.
            a.final = true;
            return Fail(WrapErr(PlainError("the server stopped reading the stream early"),
                                "failed to send document to SetMany stream"));
          }
          return Fail(WrapErr(FromStatus(fin), "failed to send document to SetMany stream"));
        }
      }
      writer->WritesDone();
      return FromGrpc(writer->Finish());
    });
    if (!st) return Fail(WrapErr(st.error(), failText));
    if (!resp.success()) return Fail(ReplyError(resp.error_message()));
    ids.insert(ids.end(), resp.document_ids().begin(), resp.document_ids().end());
    start = end;
  } while (start < docs.size());
  return ids;
}

namespace {
quilla::SetOptionsPtr ModeOptions(quilla::SetMode m) { return NewSetOptions()->WithMode(m); }
}  // namespace

Result<std::string> RemoteCollection::Insert(const Ctx& ctx, const Any& doc) {
  return Set(ctx, ModeOptions(quilla::SetMode::Insert), doc);
}
Result<std::string> RemoteCollection::InsertJSON(const Ctx& ctx, std::string_view json) {
  return SetJSON(ctx, ModeOptions(quilla::SetMode::Insert), json);
}
Result<std::vector<std::string>> RemoteCollection::InsertMany(const Ctx& ctx,
                                                              const std::vector<Any>& docs) {
  return SetMany(ctx, ModeOptions(quilla::SetMode::Insert), docs);
}
Result<std::vector<std::string>> RemoteCollection::InsertManyJSON(
    const Ctx& ctx, const std::vector<std::string>& docs) {
  return SetManyJSON(ctx, ModeOptions(quilla::SetMode::Insert), docs);
}
Result<std::string> RemoteCollection::Update(const Ctx& ctx, const Any& doc) {
  return Set(ctx, ModeOptions(quilla::SetMode::Update), doc);
}
Result<std::string> RemoteCollection::UpdateJSON(const Ctx& ctx, std::string_view json) {
  return SetJSON(ctx, ModeOptions(quilla::SetMode::Update), json);
}
Result<std::vector<std::string>> RemoteCollection::UpdateMany(const Ctx& ctx,
                                                              const std::vector<Any>& docs) {
  return SetMany(ctx, ModeOptions(quilla::SetMode::Update), docs);
}
Result<std::vector<std::string>> RemoteCollection::UpdateManyJSON(
    const Ctx& ctx, const std::vector<std::string>& docs) {
  return SetManyJSON(ctx, ModeOptions(quilla::SetMode::Update), docs);
}
Result<std::string> RemoteCollection::Upsert(const Ctx& ctx, const Any& doc) {
  return Set(ctx, ModeOptions(quilla::SetMode::Upsert), doc);
}
Result<std::string> RemoteCollection::UpsertJSON(const Ctx& ctx, std::string_view json) {
  return SetJSON(ctx, ModeOptions(quilla::SetMode::Upsert), json);
}
Result<std::vector<std::string>> RemoteCollection::UpsertMany(const Ctx& ctx,
                                                              const std::vector<Any>& docs) {
  return SetMany(ctx, ModeOptions(quilla::SetMode::Upsert), docs);
}
Result<std::vector<std::string>> RemoteCollection::UpsertManyJSON(
    const Ctx& ctx, const std::vector<std::string>& docs) {
  return SetManyJSON(ctx, ModeOptions(quilla::SetMode::Upsert), docs);
}

// ---------------------------------------------------------------------------
// Reads.

Result<std::string> RemoteCollection::GetJSON(const Ctx& ctx, std::string_view id,
                                              const quilla::ConditionGroupPtr& cond) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  auto conditions = EncodeConditionGroup(cond);
  if (!conditions) return Fail(WrapErr(conditions.error(), "failed to encode conditions to JSON"));
  v6::GetRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_document_id(std::string(id));
  req.set_conditions(*conditions);
  v6::GetResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.Get(&a.rpc, req, &resp));
  });
  if (!st) {
    if (HasCode(st.error(), grpc::StatusCode::NOT_FOUND)) return Fail(quilla::ErrDocumentNotFound);
    return Fail(WrapErr(st.error(), "failed to get document"));
  }
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return std::move(*resp.mutable_document());
}

Result<quilla::DocumentPtr> RemoteCollection::Get(const Ctx& ctx, std::string_view id,
                                                  const quilla::ConditionGroupPtr& cond) {
  auto body = GetJSON(ctx, id, cond);
  if (!body) return Fail(body.error());
  auto doc = NewDocumentFromJSON(std::move(*body));
  if (!doc) return Fail(WrapErr(doc.error(), "failed to decode document from JSON"));
  return *doc;
}

Status RemoteCollection::GetAndDecode(const Ctx& ctx, std::string_view id, Any* target,
                                      const quilla::ConditionGroupPtr& cond) {
  if (!target) return Fail(quilla::NewError("target object cannot be nil"));
  auto body = GetJSON(ctx, id, cond);
  if (!body) return Fail(body.error());
  try {
    *target = Any::parse(*body);
  } catch (const std::exception& e) {
    return Fail(WrapErr(platform::errors::New(e.what()), "failed to decode document into object"));
  }
  return Ok();
}

Result<quilla::CursorPtr> RemoteCollection::GetMany(const Ctx& ctx, quilla::GetByCond by,
                                                    const std::vector<std::string>& values) {
  return GetManyEx(ctx, by, 0, 0, values);
}

Result<quilla::CursorPtr> RemoteCollection::GetManyEx(const Ctx& ctx, quilla::GetByCond by,
                                                      int64_t skip, int64_t limit,
                                                      const std::vector<std::string>& values) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::GetManyRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_condition(static_cast<v6::GetManyRequest::GetByCondition>(static_cast<int>(by)));
  for (const auto& v : values) req.add_values(v);
  req.set_skip(proto::ClampToInt32(skip));
  req.set_limit(proto::ClampToInt32(limit));
  std::vector<quilla::DocumentPtr> docs;
  std::vector<std::string> ids;
  // A read: the whole stream is one attempt and starts afresh when repeated.
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) -> Status {
    docs.clear();
    ids.clear();
    auto reader = a.core.GetMany(&a.rpc, req);
    v6::GetManyResponse msg;
    while (reader->Read(&msg)) {
      if (!msg.success()) {
        a.rpc.TryCancel();
        reader->Finish();
        a.final = true;
        return Fail(ReplyError(msg.error_message()));
      }
      // The server marks an empty answer with one message without a document.
      if (!IsValidJSON(msg.document())) continue;
      auto doc = NewDocumentFromJSON(std::move(*msg.mutable_document()));
      if (!doc) {
        a.rpc.TryCancel();
        reader->Finish();
        a.final = true;
        return Fail(WrapErr(doc.error(), "failed to parse document JSON"));
      }
      docs.push_back(std::move(*doc));
      ids.push_back(msg.document_id());
    }
    auto fin = reader->Finish();
    if (!fin.ok()) return Fail(WrapErr(FromStatus(fin), "failed to receive document from stream"));
    return Ok();
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to get documents"));
  return NewCursor(std::move(docs), std::move(ids), shared_from_this(), core_->Log()->Inner());
}

Result<bool> RemoteCollection::Exists(const Ctx& ctx, std::string_view id) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::ExistsRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_document_id(std::string(id));
  v6::ExistsResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.Exists(&a.rpc, req, &resp));
  });
  if (!st) {
    // Reported as "false" with the not-found error (the interface has one
    // channel for both: the error).
    if (HasCode(st.error(), grpc::StatusCode::NOT_FOUND)) return Fail(quilla::ErrDocumentNotFound);
    return Fail(WrapErr(st.error(), "failed to get document"));
  }
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return resp.exists();
}

Result<int64_t> RemoteCollection::Count(const Ctx& ctx, quilla::CountMode mode) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::CountRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_mode(static_cast<v6::CountRequest::CountMode>(static_cast<int>(mode)));
  v6::CountResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.Count(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to count documents"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return resp.count();
}

Result<quilla::CountBoundedResult> RemoteCollection::CountBounded(const Ctx& ctx, int64_t skip,
                                                                  int64_t limit) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::CountBoundedRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_skip(proto::ClampToInt32(skip));
  req.set_limit(proto::ClampToInt32(limit));
  v6::CountBoundedResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.CountBounded(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to count bounded documents"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return quilla::CountBoundedResult{resp.count(), resp.partial()};
}

// ---------------------------------------------------------------------------
// Deletes.

Status RemoteCollection::Delete(const Ctx& ctx, std::string_view id) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::DeleteRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_document_id(std::string(id));
  v6::DeleteResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.Delete(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to delete document"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Status RemoteCollection::DeleteMany(const Ctx& ctx, const std::vector<std::string>& ids) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = ConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  const bool stream = core_->ServerSupportsDeleteManyStream();
  size_t start = 0;
  do {
    size_t end = std::min(ids.size(), start + kDeleteManyChunk);
    v6::DeleteManyResponse resp;
    auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) -> Status {
      resp.Clear();
      if (!stream) {
        v6::DeleteManyRequest req;
        req.set_database(dbName_);
        req.set_collection(name_);
        for (size_t i = start; i < end; ++i) req.add_document_ids(ids[i]);
        return FromGrpc(a.core.DeleteMany(&a.rpc, req, &resp));
      }
      auto writer = a.core.DeleteManyStream(&a.rpc, &resp);
      for (size_t i = start; i < end; ++i) {
        v6::DeleteManyStreamRequest req;
        req.set_database(dbName_);
        req.set_collection(name_);
        req.set_document_id(ids[i]);
        if (!writer->Write(req)) {
          writer->WritesDone();
          auto fin = writer->Finish();
          if (fin.ok()) {
            a.final = true;
            return Fail(PlainError("the server stopped reading the stream early"));
          }
          return Fail(FromStatus(fin));
        }
      }
      writer->WritesDone();
      return FromGrpc(writer->Finish());
    });
    if (!st) return Fail(WrapErr(st.error(), "failed to delete documents"));
    if (!resp.success()) return Fail(ReplyError(resp.error_message()));
    start = end;
  } while (start < ids.size());
  return Ok();
}

Result<int64_t> RemoteCollection::DeletePrefix(const Ctx&, std::string_view) {
  if (Dropped()) return Fail(CollectionDroppedError());
  return Fail(quilla::NewError("DeletePrefix is not directly implemented in client/server mode"));
}

// ---------------------------------------------------------------------------
// Handle-level operations.

Status RemoteCollection::Drop(const Ctx&) {
  if (auto st = db_->DropCollection(name_); !st) return st;
  dropped_.store(true);
  return Ok();
}

Result<std::unique_ptr<quilla::Batch>> RemoteCollection::Batch(const Ctx&, int) {
  if (Dropped()) return Fail(WrapErr(quilla::ErrDatabaseDropped, "collection was dropped"));
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  return Fail(ErrNotImplemented);
}

std::unique_ptr<quilla::QueryBuilder> RemoteCollection::Find() {
  return NewFinder(shared_from_this(), core_->Log());
}

Result<std::unique_ptr<quilla::Scroller>> RemoteCollection::Scroll(const Ctx& ctx) {
  return ScrollRange(ctx, "", "");
}

Result<std::unique_ptr<quilla::Scroller>> RemoteCollection::ScrollRange(const Ctx& ctx,
                                                                        std::string_view lowID,
                                                                        std::string_view highID) {
  if (Dropped()) return Fail(WrapErr(quilla::ErrDatabaseDropped, "collection was dropped"));
  Ctx c = ctx ? ctx : platform::Background();
  if (core_->ServerSupportsScrollers()) {
    auto nc = core_->GetConnectionForRead();
    if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
    auto s = NewClientScroller(c, shared_from_this(), *nc, lowID, highID);
    if (s || !IsUnimplemented(s.error())) return s;
  }
  core_->NoteScrollersUnsupported();
  return NewQueryScroller(c, shared_from_this(), lowID, highID);
}

}  // namespace quillasrv::client
