// The remote client's per-call overhead over loopback TLS, against the
// in-process fake server: the same requests sent through the client (session
// token, request context, retry loop, connection choice, document and
// cursor construction) and through a bare grpc++ stub on a channel with the
// same settings (the floor).
//
//   quillasrv_client_bench [gets] [finds]
//
// Prints p50/p99 latency of Get (single caller), the time of a Find that
// returns 10,000 documents, and RATIO lines (lower is better).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "quillasrv/client/client.h"
#include "quillasrv/client/testing/fake_server.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace v6 = quilla::v6;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
  double p50, p99;
};

Percentiles Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

int Fail(const char* what) {
  std::fprintf(stderr, "quillasrv_client_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int gets = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int finds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto ca = platform::testing::MakeTestCert("bench ca", {}, true);
  auto leaf = platform::testing::MakeTestCert("db.test", {"IP:127.0.0.1"}, false, &ca);
  quillasrv::client::testing::FakeServer::Options so;
  so.tls = true;
  so.certPEM = leaf.certPEM;
  so.keyPEM = leaf.keyPEM;
  auto srv = quillasrv::client::testing::FakeServer::Start(so);
  if (!srv) return Fail("cannot start the fake server");
  srv->AddUser("bench", "pw");
  platform::testing::TempDir dir("client-bench");
  std::string caPath = dir.Write("ca.pem", ca.certPEM);

  auto cli = quillasrv::client::New("quilladbs://bench:pw@" + srv->Address() + "?tlsCA=" + caPath);
  if (!cli) return Fail(cli.error().Message().c_str());
  auto coll = *(*(*cli)->DB("bench"))->Collection("docs");
  std::vector<std::string> docs;
  for (int i = 0; i < 10000; ++i) {
    docs.push_back(R"({"_id":"d)" + std::to_string(100000 + i) + R"(","name":"user )" +
                   std::to_string(i) + R"(","quota":1048576,"active":true})");
  }
  if (!coll->UpsertManyJSON(nullptr, docs)) return Fail("cannot load documents");

  // The floor: a bare stub on a channel with the client's transport settings.
  grpc::SslCredentialsOptions sopts;
  sopts.pem_root_certs = ca.certPEM;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("127.0.0.1");
  args.SetMaxReceiveMessageSize(64 << 20);
  auto channel = grpc::CreateCustomChannel(srv->Address(), grpc::SslCredentials(sopts), args);
  auto stub = v6::QuillaDBService::NewStub(channel);
  std::string token;
  {
    grpc::ClientContext ctx;
    v6::AuthRequest req;
    req.set_username("bench");
    req.set_password("pw");
    v6::AuthResponse resp;
    if (!stub->Authenticate(&ctx, req, &resp).ok()) return Fail("bare sign-in failed");
    token = "Bearer " + resp.session_token();
  }

  std::vector<double> ours, bare;
  for (int i = 0; i < gets; ++i) {
    std::string id = "d" + std::to_string(100000 + i % 10000);
    auto t0 = Clock::now();
    auto d = coll->Get(nullptr, id, nullptr);
    ours.push_back(Micros(Clock::now() - t0));
    if (!d) return Fail("client Get failed");
    t0 = Clock::now();
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    v6::GetRequest req;
    req.set_database("bench");
    req.set_collection("docs");
    req.set_document_id(id);
    v6::GetResponse resp;
    if (!stub->Get(&ctx, req, &resp).ok()) return Fail("bare Get failed");
    bare.push_back(Micros(Clock::now() - t0));
  }
  auto o = Of(ours), b = Of(bare);
  std::printf("Get latency us: client p50 %.1f p99 %.1f; bare grpc p50 %.1f p99 %.1f (%d calls)\n",
              o.p50, o.p99, b.p50, b.p99, gets);

  double oursFind = 1e300, bareFind = 1e300;
  for (int i = 0; i < finds; ++i) {
    auto t0 = Clock::now();
    auto run = coll->Find()->Run(nullptr);
    if (run.err || *run.cursor->Count() != 10000) return Fail("client Find failed");
    oursFind = std::min(oursFind, Micros(Clock::now() - t0));
    t0 = Clock::now();
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    v6::FindRequest req;
    req.set_database("bench");
    req.set_collection("docs");
    req.set_query(R"({"group":{"operator":"$and","conditions":[]},"options":{}})");
    auto reader = stub->Find(&ctx, req);
    v6::FindResponse m;
    int n = 0;
    while (reader->Read(&m)) ++n;
    if (!reader->Finish().ok() || n != 10000) return Fail("bare Find failed");
    bareFind = std::min(bareFind, Micros(Clock::now() - t0));
  }
  std::printf("Find of 10000 documents ms (best of %d): client %.2f, bare grpc %.2f\n", finds,
              oursFind / 1000, bareFind / 1000);
  std::printf("RATIO Get p50 latency (lower is better) ours/bare-grpc = %.3f\n", o.p50 / b.p50);
  std::printf("RATIO Get p99 latency (lower is better) ours/bare-grpc = %.3f\n", o.p99 / b.p99);
  std::printf("RATIO Find 10000 docs time (lower is better) ours/bare-grpc = %.3f\n",
              oursFind / bareFind);
  if (auto st = (*cli)->Close(); !st) return Fail(st.error().Message().c_str());
  return 0;
}
