// A small server of the generated quilla.v6 services for the interop test
// with Node's @grpc/grpc-js. It listens on 127.0.0.1 on a port the OS picks,
// prints "LISTENING <port>" on stdout, compresses its responses with gzip
// when the caller accepts it, and stops when its stdin closes (so it never
// outlives the test that started it).
//
// The handlers are fixtures, not the database: each answers from its request
// in a way the client can check field by field.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quillasrv/proto/unimplemented.h"

namespace {

namespace v6 = quilla::v6;

// Documents the fixtures send carry this much padding so that the client can
// tell compressed from uncompressed traffic by the bytes on the wire.
constexpr size_t kPadding = 64 * 1024;

std::string IdOf(const std::string& document) {
  auto j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_object() && j.contains("_id") && j["_id"].is_string()) return j["_id"];
  return "";
}

std::string PaddedDocument(const std::string& id) {
  return nlohmann::json{{"_id", id}, {"pad", std::string(kPadding, 'x')}}.dump();
}

class CoreFixture : public quillasrv::proto::UnimplementedQuillaDBServiceServer {
 public:
  grpc::Status Ping(grpc::ServerContext*, const v6::PingRequest* req,
                    v6::PingResponse* resp) override {
    resp->set_server_version("6.14.0");
    resp->set_min_client_version("6.0.0");
    resp->set_status(0);
    resp->set_message("pong " + req->client_version());
    return grpc::Status::OK;
  }

  // Echoes the caller's bearer token, as the session check would read it.
  grpc::Status ValidateSession(grpc::ServerContext* ctx, const v6::ValidateSessionRequest*,
                               v6::ValidateSessionResponse* resp) override {
    auto it = ctx->client_metadata().find("authorization");
    if (it == ctx->client_metadata().end()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization token not found");
    }
    std::string value(it->second.data(), it->second.size());
    resp->set_valid(value.rfind("Bearer ", 0) == 0 && value.size() > 7);
    resp->set_error_message(value.substr(std::min<size_t>(7, value.size())));
    return grpc::Status::OK;
  }

  // document_id reports what arrived: target, document size, options, transaction.
  grpc::Status Set(grpc::ServerContext*, const v6::SetRequest* req,
                   v6::SetResponse* resp) override {
    resp->set_document_id(
        req->database() + "/" + req->collection() + "/" + std::to_string(req->document().size()) +
        "/" + v6::SetOptions::Mode_Name(req->options().mode()) + "/" +
        std::to_string(req->options().ttl_seconds()) + "/" + req->transaction_id());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Get(grpc::ServerContext*, const v6::GetRequest* req,
                   v6::GetResponse* resp) override {
    if (req->document_id() == "missing") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
    }
    resp->set_document(PaddedDocument(req->document_id()));
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status SetMany(grpc::ServerContext*, grpc::ServerReader<v6::SetManyRequest>* reader,
                       v6::SetManyResponse* resp) override {
    v6::SetManyRequest req, first;
    int n = 0;
    while (reader->Read(&req)) {
      if (n == 0) first = req;
      if (req.database() != first.database() || req.collection() != first.collection() ||
          req.transaction_id() != first.transaction_id()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "database, collection, and transaction ID must be consistent across "
                            "all documents in SetMany operation");
      }
      resp->add_document_ids(IdOf(req.document()));
      ++n;
    }
    resp->set_document_count(n);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status GetMany(grpc::ServerContext*, const v6::GetManyRequest* req,
                       grpc::ServerWriter<v6::GetManyResponse>* writer) override {
    const int total = req->values_size();
    if (total == 0) {
      v6::GetManyResponse empty;
      empty.set_success(true);
      writer->Write(empty);
      return grpc::Status::OK;
    }
    for (int i = 0; i < total; ++i) {
      v6::GetManyResponse resp;
      resp.set_document(PaddedDocument(req->values(i)));
      resp.set_document_id(req->values(i));
      resp.set_has_more(i + 1 < total);
      resp.set_total_count(total);
      resp.set_success(true);
      if (!writer->Write(resp)) return grpc::Status(grpc::StatusCode::INTERNAL, "send failed");
    }
    return grpc::Status::OK;
  }

  grpc::Status EnsureIndices(grpc::ServerContext*, const v6::EnsureIndicesRequest* req,
                             v6::EnsureIndicesResponse* resp) override {
    // Created when the index is unique, kept otherwise.
    for (const auto& idx : req->indices()) {
      (*resp->mutable_created())[idx.name()] = idx.type() == v6::IndexDescription::UNIQUE;
    }
    resp->set_outcomes_reported(true);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status BatchOperation(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<v6::BatchOperationResponse, v6::BatchOperationRequest>* stream)
      override {
    v6::BatchOperationRequest req;
    int index = 0;
    while (stream->Read(&req)) {
      v6::BatchOperationResponse resp;
      resp.set_operation_index(index++);
      resp.set_success(true);
      switch (req.operation_case()) {
        case v6::BatchOperationRequest::kSet:
          resp.set_document_id(IdOf(req.set().document()));
          break;
        case v6::BatchOperationRequest::kGet:
          if (req.get().document_id() == "missing") {
            resp.set_success(false);
            resp.set_error_message("document not found");
          } else {
            resp.set_document(PaddedDocument(req.get().document_id()));
          }
          break;
        case v6::BatchOperationRequest::kExists:
          resp.set_exists(req.exists().document_id() != "missing");
          break;
        case v6::BatchOperationRequest::kDelete:
        case v6::BatchOperationRequest::kGetMany:
        case v6::BatchOperationRequest::kGetManyEx:
          break;
        case v6::BatchOperationRequest::OPERATION_NOT_SET:
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown operation type");
      }
      if (!stream->Write(resp)) return grpc::Status(grpc::StatusCode::INTERNAL, "send failed");
    }
    return grpc::Status::OK;
  }
};

class RaftFixture : public quillasrv::proto::UnimplementedQuillaDBRaftServiceServer {
 public:
  grpc::Status RaftHealth(grpc::ServerContext*, const v6::RaftHealthRequest*,
                          v6::RaftHealthResponse* resp) override {
    resp->set_state(v6::RaftHealthResponse::CANDIDATE);
    resp->set_term("7");
    resp->set_last_log_index(18446744073709551615ull);
    resp->set_applied_index(2147483647);
    resp->set_success(true);
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  CoreFixture core;
  quillasrv::proto::UnimplementedQuillaDBAdminServiceServer admin;
  RaftFixture raft;

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  builder.RegisterService(&core);
  builder.RegisterService(&admin);
  builder.RegisterService(&raft);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "interop server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("LISTENING %d\n", port);
  std::fflush(stdout);

  // Run until the parent closes our stdin.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return 0;
}
