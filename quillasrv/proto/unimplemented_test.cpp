// The default implementations answer every method of the three services with
// code 12 and "method <Name> not implemented", and send nothing on streams.
// The methods are taken from the service descriptors and called generically,
// so a method the defaults miss (the generated base answers with an empty
// text) fails here.
#include "quillasrv/proto/unimplemented.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quillasrv::proto {
namespace {

namespace gp = google::protobuf;

class UnimplementedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&core_);
    builder.RegisterService(&admin_);
    builder.RegisterService(&raft_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  struct Outcome {
    grpc::Status status;
    int responses = 0;
  };

  // Opens the method as a generic stream, sends one empty request, half-closes
  // and reads until the end of the call.
  Outcome Call(const std::string& fullMethod) {
    grpc::GenericStub stub(channel_);
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto next = [&](intptr_t want) {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(cq.Next(&tag, &ok));
      EXPECT_EQ(reinterpret_cast<intptr_t>(tag), want);
      return ok;
    };
    Outcome out;
    auto call = stub.PrepareCall(&ctx, fullMethod, &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    next(1);
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1);
    call->Write(request, reinterpret_cast<void*>(2));
    next(2);
    call->WritesDone(reinterpret_cast<void*>(3));
    next(3);
    for (;;) {
      grpc::ByteBuffer response;
      call->Read(&response, reinterpret_cast<void*>(4));
      if (!next(4)) break;
      ++out.responses;
    }
    call->Finish(&out.status, reinterpret_cast<void*>(5));
    next(5);
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    return out;
  }

  UnimplementedQuillaDBServiceServer core_;
  UnimplementedQuillaDBAdminServiceServer admin_;
  UnimplementedQuillaDBRaftServiceServer raft_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST(UnimplementedText, NamesTheMethod) {
  EXPECT_EQ(UnimplementedText("Find"), "method Find not implemented");
  grpc::Status st = UnimplementedStatus("ScrollerPrevN");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ScrollerPrevN not implemented");
}

TEST_F(UnimplementedServer, EveryMethodOfEveryServiceAnswersItsText) {
  const gp::FileDescriptor* files[] = {
      quilla::v6::AuthRequest::descriptor()->file(),
      quilla::v6::User::descriptor()->file(),
      quilla::v6::SessionData::descriptor()->file(),
  };
  int methods = 0;
  for (const gp::FileDescriptor* file : files) {
    const gp::ServiceDescriptor* svc = file->service(0);
    for (int i = 0; i < svc->method_count(); ++i) {
      const gp::MethodDescriptor* m = svc->method(i);
      std::string path = "/" + svc->full_name() + "/" + m->name();
      SCOPED_TRACE(path);
      Outcome out = Call(path);
      EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(out.status.error_message(), "method " + m->name() + " not implemented");
      EXPECT_EQ(out.responses, 0);
      ++methods;
    }
  }
  EXPECT_EQ(methods, 45 + 16 + 14);
}

// An implementation overrides what it provides; the rest keep the text.
TEST_F(UnimplementedServer, DerivedServiceKeepsDefaultsForWhatItLeavesOut) {
  class PingOnly : public UnimplementedQuillaDBServiceServer {
   public:
    grpc::Status Ping(grpc::ServerContext*, const quilla::v6::PingRequest*,
                      quilla::v6::PingResponse* resp) override {
      resp->set_server_version("6.14.0");
      return grpc::Status::OK;
    }
  };
  PingOnly svc;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&svc);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = quilla::v6::QuillaDBService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  grpc::ClientContext pingCtx;
  quilla::v6::PingResponse pong;
  ASSERT_TRUE(stub->Ping(&pingCtx, quilla::v6::PingRequest(), &pong).ok());
  EXPECT_EQ(pong.server_version(), "6.14.0");

  grpc::ClientContext findCtx;
  auto reader = stub->Find(&findCtx, quilla::v6::FindRequest());
  quilla::v6::FindResponse resp;
  EXPECT_FALSE(reader->Read(&resp));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method Find not implemented");
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillasrv::proto
