// Index operations of the remote collection, and the conversions between the
// database's index records and their wire messages.
#include "quillasrv/client/remote_indices.h"

#include <set>

#include "quillasrv/client/remote_collection.h"

namespace quillasrv::client {

using platform::Fail;
using platform::Ok;

namespace {

quilla::Time TimeFromNanos(int64_t ns) {
  if (ns == 0) return quilla::Time();
  return quilla::Time::FromUnixNano(ns);
}

}  // namespace

Result<v6::IndexDescription::IndexType> QuillaIndexTypeToProto(quilla::IndexType t) {
  auto n = static_cast<int64_t>(t);
  if (n < 0 || n > 3) {
    return Fail(quilla::NewError(platform::Sprintf("unknown index type %d", n)));
  }
  return static_cast<v6::IndexDescription::IndexType>(n);
}

Result<quilla::IndexType> ProtoIndexTypeToQuilla(int wireType) {
  if (wireType < 0 || wireType > 3) {
    return Fail(quilla::NewError(platform::Sprintf("unknown index type %d", wireType)));
  }
  return static_cast<quilla::IndexType>(wireType);
}

Result<v6::IndexDescription> IndexDescriptionToProto(const quilla::IndexDescription& d) {
  v6::IndexDescription w;
  auto t = QuillaIndexTypeToProto(d.Type);
  if (!t) return Fail(t.error());
  w.set_name(d.Name);
  w.set_field(d.Field);
  w.set_type(*t);
  w.set_language(d.Language);
  for (const auto& f : d.Fields) {
    auto* wf = w.add_fields();
    wf->set_field(f.Field);
    wf->set_order(f.Order == quilla::SortOrder::Desc ? v6::IndexField::DESC : v6::IndexField::ASC);
  }
  return w;
}

Result<quilla::IndexDescription> IndexDescriptionFromProto(const v6::IndexDescription& w) {
  auto t = ProtoIndexTypeToQuilla(static_cast<int>(w.type()));
  if (!t) return Fail(t.error());
  quilla::IndexDescription d;
  d.Name = w.name();
  d.Field = w.field();
  d.Type = *t;
  d.Language = w.language();
  d.State = w.state().empty() ? std::string(quilla::IndexStateReady) : w.state();
  for (const auto& f : w.fields()) {
    d.Fields.push_back({f.field(), f.order() == v6::IndexField::DESC ? quilla::SortOrder::Desc
                                                                     : quilla::SortOrder::Asc});
  }
  return d;
}

std::vector<quilla::IndexStatus> IndexStatusesFromProto(
    const google::protobuf::RepeatedPtrField<v6::IndexBuildStatus>& in) {
  std::vector<quilla::IndexStatus> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& s : in) {
    quilla::IndexStatus st;
    st.Name = s.name();
    st.State = s.state();
    st.DocumentsProcessed = s.docs_processed();
    st.DocumentsTotal = s.docs_total();
    st.Error = s.error();
    st.StartedAt = TimeFromNanos(s.started_at());
    st.FinishedAt = TimeFromNanos(s.finished_at());
    out.push_back(std::move(st));
  }
  return out;
}

// ---------------------------------------------------------------------------

Result<std::map<std::string, bool>> RemoteCollection::EnsureIndices(
    const std::vector<quilla::IndexDescription>& indices) {
  if (Dropped()) return Fail(CollectionDroppedError());
  for (const auto& d : indices) {
    if (d.Type == quilla::IndexType::FullText && !core_->ServerSupportsFullText()) {
      return Fail(ErrFullTextUnsupported);
    }
  }
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::EnsureIndicesRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  for (const auto& d : indices) {
    auto w = IndexDescriptionToProto(d);
    if (!w) return Fail(w.error());
    *req.add_indices() = std::move(*w);
  }
  std::set<std::string> before;
  for (const auto& d : ListAllIndices()) before.insert(d.Name);
  v6::EnsureIndicesResponse resp;
  auto st = ExecuteOnConnection(platform::Background(), *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.EnsureIndices(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to ensure indices"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  std::map<std::string, bool> out;
  for (const auto& d : indices) {
    if (resp.outcomes_reported()) {
      auto it = resp.created().find(d.Name);
      out[d.Name] = it != resp.created().end() && it->second;
    } else {
      out[d.Name] = before.count(d.Name) == 0;
    }
  }
  return out;
}

std::vector<quilla::IndexDescription> RemoteCollection::ListAllIndices() {
  std::vector<quilla::IndexDescription> out;
  if (Dropped()) return out;
  auto nc = core_->GetConnectionForRead();
  if (!nc) return out;
  v6::ListIndicesRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  v6::ListIndicesResponse resp;
  auto st = ExecuteOnConnection(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.ListIndices(&a.rpc, req, &resp));
  });
  if (!st || !resp.success()) return out;
  for (const auto& w : resp.indices()) {
    if (auto d = IndexDescriptionFromProto(w)) out.push_back(std::move(*d));
  }
  return out;
}

Result<std::vector<quilla::IndexStatus>> RemoteCollection::IndexStatuses() {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = core_->GetConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::IndexBuildStatusRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  v6::IndexBuildStatusResponse resp;
  auto st = ExecuteOnConnection(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.IndexBuildStatus(&a.rpc, req, &resp));
  });
  if (!st) {
    if (IsUnimplemented(st.error())) return Fail(ErrFullTextUnsupported);
    return Fail(WrapErr(st.error(), "failed to get index statuses"));
  }
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return IndexStatusesFromProto(resp.statuses());
}

bool RemoteCollection::HasIndex(std::string_view name) {
  if (Dropped()) return false;
  auto nc = core_->GetConnectionForRead();
  if (!nc) return false;
  v6::HasIndexRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_index_name(std::string(name));
  v6::HasIndexResponse resp;
  auto st = ExecuteOnConnection(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.HasIndex(&a.rpc, req, &resp));
  });
  return st && resp.success() && resp.exists();
}

Status RemoteCollection::DropIndex(const Ctx& ctx, std::string_view name) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::DropIndexRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_index_name(std::string(name));
  v6::DropIndexResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.DropIndex(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to drop index"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Status RemoteCollection::DropAllIndices(const Ctx& ctx) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = core_->GetConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::ListIndicesRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  v6::ListIndicesResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.ListIndices(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to list indices"));
  if (!resp.success()) {
    return Fail(
        quilla::NewError(platform::Sprintf("failed to list indices: %s", resp.error_message())));
  }
  for (const auto& w : resp.indices()) {
    if (auto st2 = DropIndex(ctx, w.name()); !st2) {
      return Fail(WrapErr(st2.error(), "failed to drop index %s", w.name()));
    }
  }
  return Ok();
}

Status RemoteCollection::RebuildIndices(const Ctx& ctx, quilla::Duration pause) {
  if (Dropped()) return Fail(CollectionDroppedError());
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::RebuildIndicesRequest req;
  req.set_database(dbName_);
  req.set_collection(name_);
  req.set_pacing_milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  v6::RebuildIndicesResponse resp;
  auto st = ExecuteOnConnection(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.admin.RebuildIndices(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to rebuild indices"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

}  // namespace quillasrv::client
