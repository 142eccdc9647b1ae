#include "quillasrv/client/scrollers.h"

#include <algorithm>
#include <atomic>

#include "quillasrv/client/local_objects.h"
#include "quillasrv/client/remote_collection.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;
using quilla::DocumentPtr;

namespace {

class ClientScroller final : public quilla::Scroller {
 public:
  ClientScroller(std::shared_ptr<RemoteCollection> coll, NodeConnPtr nc, Ctx ctx, std::string id)
      : coll_(std::move(coll)), nc_(std::move(nc)), ctx_(std::move(ctx)), id_(std::move(id)) {}

  void First() override {
    v6::ScrollerFirstRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerFirstResponse resp;
    if (auto st = Call("ScrollerFirst", resp,
                       [&](auto& s, auto* c) { return s.ScrollerFirst(c, req, &resp); });
        !st) {
      pending_ = st.error();
    }
  }
  void Last() override {
    v6::ScrollerLastRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerLastResponse resp;
    if (auto st = Call("ScrollerLast", resp,
                       [&](auto& s, auto* c) { return s.ScrollerLast(c, req, &resp); });
        !st) {
      pending_ = st.error();
    }
  }
  bool Goto(std::string_view id) override {
    if (pending_) return false;
    v6::ScrollerGotoRequest req;
    req.set_scroller_id(id_);
    req.set_document_id(std::string(id));
    v6::ScrollerGotoResponse resp;
    auto st =
        Call("ScrollerGoto", resp, [&](auto& s, auto* c) { return s.ScrollerGoto(c, req, &resp); });
    if (!st) {
      pending_ = st.error();
      return false;
    }
    return resp.exists();
  }
  bool HasNext() override {
    if (pending_) return false;
    v6::ScrollerHasNextRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerHasNextResponse resp;
    auto st = Call("ScrollerHasNext", resp,
                   [&](auto& s, auto* c) { return s.ScrollerHasNext(c, req, &resp); });
    if (!st) {
      pending_ = st.error();
      return false;
    }
    return resp.has_next();
  }
  bool HasPrev() override {
    if (pending_) return false;
    v6::ScrollerHasPrevRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerHasPrevResponse resp;
    auto st = Call("ScrollerHasPrev", resp,
                   [&](auto& s, auto* c) { return s.ScrollerHasPrev(c, req, &resp); });
    if (!st) {
      pending_ = st.error();
      return false;
    }
    return resp.has_prev();
  }
  Result<DocumentPtr> Next() override {
    if (Error p = TakePending()) return Fail(p);
    v6::ScrollerNextRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerNextResponse resp;
    auto st =
        Call("ScrollerNext", resp, [&](auto& s, auto* c) { return s.ScrollerNext(c, req, &resp); });
    if (!st) return Fail(st.error());
    auto doc = NewDocumentFromJSON(std::move(*resp.mutable_document()));
    if (!doc)
      return Fail(WrapErr(doc.error(), "failed to decode document from ScrollerNext response"));
    return *doc;
  }
  Result<DocumentPtr> Prev() override {
    if (Error p = TakePending()) return Fail(p);
    v6::ScrollerPrevRequest req;
    req.set_scroller_id(id_);
    v6::ScrollerPrevResponse resp;
    auto st =
        Call("ScrollerPrev", resp, [&](auto& s, auto* c) { return s.ScrollerPrev(c, req, &resp); });
    if (!st) return Fail(st.error());
    auto doc = NewDocumentFromJSON(std::move(*resp.mutable_document()));
    if (!doc)
      return Fail(WrapErr(doc.error(), "failed to decode document from ScrollerPrev response"));
    return *doc;
  }
  Result<std::vector<DocumentPtr>> NextN(int n) override {
    if (Error p = TakePending()) return Fail(p);
    v6::ScrollerNextNRequest req;
    req.set_scroller_id(id_);
    req.set_n(n);
    v6::ScrollerNextNResponse resp;
    auto st = Call("ScrollerNextN", resp,
                   [&](auto& s, auto* c) { return s.ScrollerNextN(c, req, &resp); });
    if (!st) return Fail(st.error());
    return Decode(resp.documents());
  }
  Result<std::vector<DocumentPtr>> PrevN(int n) override {
    if (Error p = TakePending()) return Fail(p);
    v6::ScrollerPrevNRequest req;
    req.set_scroller_id(id_);
    req.set_n(n);
    v6::ScrollerPrevNResponse resp;
    auto st = Call("ScrollerPrevN", resp,
                   [&](auto& s, auto* c) { return s.ScrollerPrevN(c, req, &resp); });
    if (!st) return Fail(st.error());
    return Decode(resp.documents());
  }
  void Close() override {
    v6::CloseScrollerRequest req;
    req.set_scroller_id(id_);
    v6::CloseScrollerResponse resp;
    // The scroller interface's Close reports nothing: a scroller the server
    // could not close ends there when it goes idle.
    (void)Call("CloseScroller", resp,
               [&](auto& s, auto* c) { return s.CloseScroller(c, req, &resp); });
  }

 private:
  Error TakePending() {
    Error p = pending_;
    pending_ = {};
    return p;
  }

  template <class Resp, class F>
  Status Call(const char* name, Resp& resp, F&& send) {
    auto token = coll_->Core()->GetRequestTokenForConn(ctx_, *nc_);
    if (!token) return Fail(WrapErr(token.error(), "failed to get request context for %s", name));
    auto stub = nc_->conn ? nc_->conn->Core() : nullptr;
    if (!stub) {
      return Fail(WrapErr(ClientClosingError(), "%s RPC failed", name));
    }
    RpcCall call(ctx_, *token);
    if (auto st = FromGrpc(send(*stub, &call.Context())); !st) {
      return Fail(WrapErr(st.error(), "%s RPC failed", name));
    }
    if (!resp.success()) return Fail(PlainError(resp.error_message()));
    return Ok();
  }

  Result<std::vector<DocumentPtr>> Decode(
      const google::protobuf::RepeatedPtrField<std::string>& in) {
    std::vector<DocumentPtr> out;
    for (const auto& body : in) {
      auto doc = NewDocumentFromJSON(body);
      if (!doc)
        return Fail(WrapErr(doc.error(), "failed to decode document from scroller response"));
      out.push_back(std::move(*doc));
    }
    return out;
  }

  std::shared_ptr<RemoteCollection> coll_;
  NodeConnPtr nc_;
  Ctx ctx_;
  std::string id_;
  Error pending_;
};

// Tri-state answers: 0 unknown, 1 false, 2 true.
enum : int { kUnknown = 0, kFalse = 1, kTrue = 2 };

class QueryScroller final : public quilla::Scroller {
 public:
  QueryScroller(std::shared_ptr<RemoteCollection> coll, Ctx ctx, std::string low, std::string high)
      : coll_(std::move(coll)),
        ctx_(ctx ? std::move(ctx) : platform::Background()),
        low_(std::move(low)),
        high_(std::move(high)) {}

  void Close() override {}
  void First() override { Move("", true); }
  void Last() override { Move("", false); }
  bool Goto(std::string_view id) override {
    Move(std::string(id), true);
    if (id.empty()) return false;
    auto ex = coll_->Exists(ctx_, id);
    return ex && *ex;
  }
  bool HasNext() override {
    if (!forward_) return false;
    if (int v = hasNext_.load(); v != kUnknown) return v == kTrue;
    auto docs = ReadAfter(1);
    bool yes = docs && !docs->empty();
    hasNext_.store(yes ? kTrue : kFalse);
    return yes;
  }
  bool HasPrev() override {
    if (forward_ && position_.empty()) return false;
    if (int v = hasPrev_.load(); v != kUnknown) return v == kTrue;
    auto docs = ReadBefore(1);
    bool yes = docs && !docs->empty();
    hasPrev_.store(yes ? kTrue : kFalse);
    return yes;
  }
  Result<std::vector<DocumentPtr>> NextN(int count) override {
    if (count <= 0) return std::vector<DocumentPtr>{};
    count = std::min(count, kScrollPageCap);
    auto docs = ReadAfter(count + 1);
    if (!docs) return Fail(WrapErr(docs.error(), "failed to scroll forward"));
    if (docs->empty()) {
      forward_ = false;
      hasNext_.store(kFalse);
      return std::vector<DocumentPtr>{};
    }
    size_t handed = std::min(docs->size(), static_cast<size_t>(count));
    bool more = docs->size() > handed;
    docs->resize(handed);
    position_ = docs->back()->ID();
    forward_ = true;
    hasNext_.store(more ? kTrue : kFalse);
    hasPrev_.store(kUnknown);
    return std::move(*docs);
  }
  Result<std::vector<DocumentPtr>> PrevN(int count) override {
    if (count <= 0) return std::vector<DocumentPtr>{};
    count = std::min(count, kScrollPageCap);
    auto docs = ReadBefore(count + 1);
    if (!docs) return Fail(WrapErr(docs.error(), "failed to scroll backward"));
    if (docs->empty()) {
      forward_ = true;
      position_.clear();
      hasPrev_.store(kFalse);
      return std::vector<DocumentPtr>{};
    }
    size_t handed = std::min(docs->size(), static_cast<size_t>(count));
    bool more = docs->size() > handed;
    docs->resize(handed);
    position_ = docs->back()->ID();
    forward_ = false;
    hasPrev_.store(more ? kTrue : kFalse);
    hasNext_.store(kUnknown);
    return std::move(*docs);
  }
  Result<DocumentPtr> Next() override { return One(NextN(1)); }
  Result<DocumentPtr> Prev() override { return One(PrevN(1)); }

 private:
  static Result<DocumentPtr> One(Result<std::vector<DocumentPtr>> r) {
    if (!r) return Fail(r.error());
    if (r->empty()) return Fail(quilla::ErrDocumentNotFound);
    return r->front();
  }
  void Move(std::string position, bool forward) {
    position_ = std::move(position);
    forward_ = forward;
    hasNext_.store(kUnknown);
    hasPrev_.store(kUnknown);
  }
  Result<std::vector<DocumentPtr>> Read(bool reverse, const std::string& low,
                                        const std::string& high, int64_t skip, int64_t limit) {
    auto cur = coll_->GetManyEx(ctx_, reverse ? quilla::GetByRangeReverse : quilla::GetByRange,
                                skip, limit, {low, high});
    if (!cur) return Fail(cur.error());
    auto docs = (*cur)->AllDocs();
    (void)(*cur)->Close();  // an in-memory cursor: closing it only empties it
    if (!docs) return Fail(docs.error());
    return std::move(*docs);
  }
  // Up to n documents after the position, ascending, within the range.
  Result<std::vector<DocumentPtr>> ReadAfter(int64_t n) {
    std::vector<DocumentPtr> out;
    std::string start = position_.empty() ? low_ : position_ + std::string(1, '\0');
    while (true) {
      int64_t limit = std::min<int64_t>(n - static_cast<int64_t>(out.size()), kScrollReadChunk);
      auto docs = Read(false, start, high_, 0, limit);
      if (!docs) return Fail(docs.error());
      for (auto& d : *docs) {
        if (!high_.empty() && d->ID() > high_) return out;
        out.push_back(d);
        if (static_cast<int64_t>(out.size()) == n) return out;
      }
      if (static_cast<int64_t>(docs->size()) < limit || docs->empty()) return out;
      start = docs->back()->ID() + std::string(1, '\0');
    }
  }
  // Up to n documents before the position, descending, within the range.
  Result<std::vector<DocumentPtr>> ReadBefore(int64_t n) {
    std::vector<DocumentPtr> out;
    const std::string upper = position_.empty() ? high_ : position_;
    int64_t skip = 0;
    while (true) {
      int64_t limit = std::min<int64_t>(n - static_cast<int64_t>(out.size()), kScrollReadChunk) +
                      (position_.empty() ? 0 : 1);
      auto docs = Read(true, low_, upper, skip, limit);
      if (!docs) return Fail(docs.error());
      for (auto& d : *docs) {
        std::string id = d->ID();
        if (!upper.empty() && id > upper) continue;
        if (!position_.empty() && id >= position_) continue;
        out.push_back(d);
        if (static_cast<int64_t>(out.size()) == n) return out;
      }
      skip += static_cast<int64_t>(docs->size());
      if (static_cast<int64_t>(docs->size()) < limit || docs->empty()) return out;
    }
  }

  std::shared_ptr<RemoteCollection> coll_;
  Ctx ctx_;
  std::string position_;
  bool forward_ = true;
  std::atomic<int> hasNext_{kUnknown};
  std::atomic<int> hasPrev_{kUnknown};
  std::string low_;
  std::string high_;
};

}  // namespace

Result<std::unique_ptr<quilla::Scroller>> NewClientScroller(
    const Ctx& ctx, const std::shared_ptr<RemoteCollection>& coll, const NodeConnPtr& nc,
    std::string_view startID, std::string_view endID) {
  if (!ctx) return Fail(PlainError("context cannot be nil"));
  if (!coll) return Fail(PlainError("collection cannot be nil"));
  if (!nc) return Fail(PlainError("connection cannot be nil"));
  v6::CreateScrollerRequest req;
  req.set_database(coll->DBName());
  req.set_collection(coll->Name());
  req.set_start_id(std::string(startID));
  req.set_end_id(std::string(endID));
  v6::CreateScrollerResponse resp;
  auto st = coll->ExecuteOnConnection(ctx, nc, CallKind::kRead, [&](Attempt& a) {
    resp.Clear();
    return FromGrpc(a.core.CreateScroller(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to create scroller"));
  if (!resp.success()) return Fail(PlainError(resp.error_message()));
  return std::unique_ptr<quilla::Scroller>(
      std::make_unique<ClientScroller>(coll, nc, ctx, resp.scroller_id()));
}

std::unique_ptr<quilla::Scroller> NewQueryScroller(const Ctx& ctx,
                                                   const std::shared_ptr<RemoteCollection>& coll,
                                                   std::string_view low, std::string_view high) {
  return std::make_unique<QueryScroller>(coll, ctx, std::string(low), std::string(high));
}

}  // namespace quillasrv::client
