// The core service's scroller calls: each is one command on the scroller
// that CreateScroller made on this node.
#include "quilla/errors.h"
#include "quillasrv/server/core_service.h"
#include "quillasrv/server/core_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

namespace v6 = quilla::v6;
using Json = nlohmann::json;

namespace {

// The documents of a result's "docs": JSON bodies as byte strings or texts.
template <class Resp>
void AddDocs(const MetaMap& meta, Resp* resp) {
  auto it = meta.find("docs");
  if (it == meta.end() || !it->second.is_array()) return;
  for (const Json& d : it->second) {
    if (d.is_binary()) {
      const auto& b = d.get_binary();
      resp->add_documents(std::string(b.begin(), b.end()));
    } else if (d.is_string()) {
      resp->add_documents(d.get<std::string>());
    }
  }
}

}  // namespace

#define KX_SCROLLER_COMMAND(type)                  \
  Command c = NewCommand(call, CommandType::type); \
  c.Options = OptionMap {                          \
    { "scrollerID", req->scroller_id() }           \
  }

grpc::Status CoreService::ServeCreateScroller(const CallContext& call,
                                              const v6::CreateScrollerRequest* req,
                                              v6::CreateScrollerResponse* resp) {
  Command c = TargetedCommand(call, CommandType::ScrollerCreate, *req);
  c.Options = OptionMap{{"startID", req->start_id()}, {"endID", req->end_id()}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  resp->set_scroller_id(MetaString(r->Meta, "scrollerID"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeCloseScroller(const CallContext& call,
                                             const v6::CloseScrollerRequest* req,
                                             v6::CloseScrollerResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerClose);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerFirst(const CallContext& call,
                                             const v6::ScrollerFirstRequest* req,
                                             v6::ScrollerFirstResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerFirst);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerLast(const CallContext& call,
                                            const v6::ScrollerLastRequest* req,
                                            v6::ScrollerLastResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerLast);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerGoto(const CallContext& call,
                                            const v6::ScrollerGotoRequest* req,
                                            v6::ScrollerGotoResponse* resp) {
  Command c = NewCommand(call, CommandType::ScrollerGoto);
  c.Options = OptionMap{{"scrollerID", req->scroller_id()}, {"documentID", req->document_id()}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  resp->set_exists(MetaBool(r->Meta, "exists"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerHasNext(const CallContext& call,
                                               const v6::ScrollerHasNextRequest* req,
                                               v6::ScrollerHasNextResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerHasNext);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  resp->set_has_next(MetaBool(r->Meta, "result"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerHasPrev(const CallContext& call,
                                               const v6::ScrollerHasPrevRequest* req,
                                               v6::ScrollerHasPrevResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerHasPrev);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  resp->set_has_prev(MetaBool(r->Meta, "result"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerNext(const CallContext& call,
                                            const v6::ScrollerNextRequest* req,
                                            v6::ScrollerNextResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerNext);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  if (!r->Doc) return ToGrpcError(quilla::ErrDocumentNotFound);
  resp->set_success(true);
  resp->set_document(r->Doc->JSON());
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerPrev(const CallContext& call,
                                            const v6::ScrollerPrevRequest* req,
                                            v6::ScrollerPrevResponse* resp) {
  KX_SCROLLER_COMMAND(ScrollerPrev);
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  if (!r->Doc) return ToGrpcError(quilla::ErrDocumentNotFound);
  resp->set_success(true);
  resp->set_document(r->Doc->JSON());
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerNextN(const CallContext& call,
                                             const v6::ScrollerNextNRequest* req,
                                             v6::ScrollerNextNResponse* resp) {
  Command c = NewCommand(call, CommandType::ScrollerNextN);
  c.Options = OptionMap{{"scrollerID", req->scroller_id()}, {"n", static_cast<double>(req->n())}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  AddDocs(r->Meta, resp);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeScrollerPrevN(const CallContext& call,
                                             const v6::ScrollerPrevNRequest* req,
                                             v6::ScrollerPrevNResponse* resp) {
  Command c = NewCommand(call, CommandType::ScrollerPrevN);
  c.Options = OptionMap{{"scrollerID", req->scroller_id()}, {"n", static_cast<double>(req->n())}};
  auto r = Run(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(true);
  AddDocs(r->Meta, resp);
  return grpc::Status::OK;
}

#undef KX_SCROLLER_COMMAND

}  // namespace quillasrv::server
