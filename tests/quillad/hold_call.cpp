// Holds one call open on a running quillad until its standard input closes:
// signs in, opens a document upload stream (SetMany) without sending a
// document, and prints "HOLDING" once the server has the call; then ends
// the stream and prints "FINISHED <status code> <message>". A graceful stop
// of the server waits for such a call, which gives a test a stop that lasts
// as long as it needs; status 0 at the end shows that the call was held
// through the stop.
//   hold_call <host:port> <CA certificate file> <user> <password>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/fileio.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace v6 = ::quilla::v6;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hold_call <host:port> <ca file> <user> <password>\n");
    return 2;
  }
  auto ca = platform::ReadFile(argv[2]);
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().Message().c_str());
    return 1;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *ca;
  auto stub = v6::QuillaDBService::NewStub(grpc::CreateChannel(argv[1], grpc::SslCredentials(tls)));

  v6::AuthRequest auth;
  auth.set_username(argv[3]);
  auth.set_password(argv[4]);
  v6::AuthResponse session;
  grpc::ClientContext authCtx;
  if (auto st = stub->Authenticate(&authCtx, auth, &session); !st.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", st.error_message().c_str());
    return 1;
  }

  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + session.session_token());
  v6::SetManyResponse resp;
  auto stream = stub->SetMany(&ctx, &resp);
  // The server takes a connection's calls in order: once a later call on
  // the same connection is answered, it has the stream.
  v6::PingRequest ping;
  v6::PingResponse pong;
  grpc::ClientContext pingCtx;
  if (auto st = stub->Ping(&pingCtx, ping, &pong); !st.ok()) {
    std::fprintf(stderr, "ping: %s\n", st.error_message().c_str());
    return 1;
  }
  std::cout << "HOLDING" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  std::cout << "FINISHED " << st.error_code() << " " << st.error_message() << std::endl;
  return 0;
}
