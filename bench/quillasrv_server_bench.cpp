// The database server end to end: 16 concurrent clients, each with its own
// TLS connection over loopback, writing single JSON documents (upserts) and
// then reading single documents by id, against the real server started in
// this process. Beside it, in the same run and with the same documents,
// PostgreSQL: 16 connections doing INSERT ... ON CONFLICT DO UPDATE and
// SELECT by primary key on a (id text primary key, doc jsonb) table, with
// sslmode=require. Both sides write durably (the server syncs its writes by
// default; PostgreSQL commits synchronously).
//
// Run bench/quillad_vs_postgres.sh, which starts a throwaway PostgreSQL
// cluster on a loopback port and sets KX_BENCH_PG; without KX_BENCH_PG only
// the server's figures are printed. KX_BENCH_SECONDS sets each phase's
// length (default 5).
//
// Beside both, the transport's floor: a bare grpc++ server of the same kind
// (synchronous service, TLS, its own process) whose only method is an empty
// Ping, none of our code on either side, called by the same 16 clients. No
// call of ours can go faster than that empty call on this machine.
//
// Prints per side: set ops/s and p50/p99, get ops/s and p50/p99, then
//   RATIO set ops/s (higher is better) ours/postgres = <x>
//   RATIO get ops/s (higher is better) ours/postgres = <x>
//   RATIO get p99 latency (lower is better) ours/postgres = <x>
//   RATIO bare gRPC empty call ops/s (higher is better) bare-grpc/postgres-get = <x>
//   RATIO get ops/s (higher is better) ours/bare-grpc-empty-call = <x>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "platform/unique_fd.h"
#include "quillasrv/client/client.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"
#include "quillasrv/server/interceptors.h"
#include "quillasrv/server/testing/live_server.h"

#ifdef KX_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 16;

struct Figures {
  double opsPerSec = 0;
  double p50us = 0;
  double p99us = 0;
  int64_t errors = 0;
};

std::string Body(int thread, int64_t i) {
  char buf[256];
  std::snprintf(
      buf, sizeof(buf),
      R"({"_id":"t%02d-%08lld","owner":"user%02d","size":%lld,"path":"/in/box/file-%lld.dat","tags":["a","b"],"ok":true})",
      thread, static_cast<long long>(i), thread, static_cast<long long>(i * 37 % 100000),
      static_cast<long long>(i));
  return buf;
}

std::string ID(int thread, int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "t%02d-%08lld", thread, static_cast<long long>(i));
  return buf;
}

// Runs op(thread, i) on kClients threads for the given time; op returns
// whether it succeeded.
Figures RunPhase(std::chrono::seconds length, const std::function<bool(int, int64_t)>& op) {
  std::vector<std::vector<int64_t>> lat(kClients);
  std::vector<int64_t> errors(kClients, 0);
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int64_t i = 0; Clock::now() < end; ++i) {
        auto t0 = Clock::now();
        bool ok = op(t, i);
        auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        if (ok) {
          lat[t].push_back(d);
        } else {
          ++errors[t];
        }
      }
    });
  }
  auto start = Clock::now();
  end = start + length;
  go.store(true);
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> all;
  Figures f;
  for (int t = 0; t < kClients; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    f.errors += errors[t];
  }
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.opsPerSec = all.size() / secs;
  f.p50us = all[all.size() / 2] / 1000.0;
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  return f;
}

void Print(const char* side, const char* what, const Figures& f) {
  std::printf("%-9s %-4s %10.0f ops/s   p50 %8.1f us   p99 %8.1f us   errors %lld\n", side, what,
              f.opsPerSec, f.p50us, f.p99us, static_cast<long long>(f.errors));
  std::fflush(stdout);
}

// How many documents each thread wrote in the set phase (gets read those).
struct Written {
  std::vector<std::atomic<int64_t>> perThread = std::vector<std::atomic<int64_t>>(kClients);
};

// A production-style log level: warnings and errors only (the database
// core notes every read and write at the information level).
std::unique_ptr<quillasrv::server::testing::LiveServer> StartServer() {
  std::string why;
  auto live = quillasrv::server::testing::LiveServer::Start(&why, [](auto& cfg) {
    cfg.logConfig.emplace();
    cfg.logConfig->logLevel = "warn";
    cfg.logConfig->logOutput = "stderr";
  });
  if (!live) {
    std::fprintf(stderr, "server did not start: %s\n", why.c_str());
    std::exit(1);
  }
  return live;
}

// Where the clients find the server.
struct Target {
  std::string address;
  std::string caFile;
  std::string caPEM;
  quillasrv::server::testing::LiveServer* inProcess = nullptr;
  std::string URI() const {
    return "quilladbs://admin:pw@" + address + "?tlsCA=" + caFile + "&timeout=10s";
  }
};

// A server in a child process of its own, as PostgreSQL runs in its own
// processes.
struct ChildServer {
  pid_t pid = -1;
  platform::UniqueFd toChild;  // closing it stops the child's server
  Target target;
};

// Forks before this process makes any gRPC object. start() runs in the
// child, sets how to stop the server and returns its address and the file
// of the CA its certificate chains to, which the child sends up a pipe; the
// child stops the server when the pipe from the parent closes.
ChildServer ForkServer(
    const std::function<std::pair<std::string, std::string>(std::function<void()>* stop)>& start) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  platform::UniqueFd upRead(up[0]), upWrite(up[1]), downRead(down[0]), downWrite(down[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    upRead.Reset();
    downWrite.Reset();
    {
      std::function<void()> stop;
      auto [address, caFile] = start(&stop);
      std::string line = address + "\n" + caFile + "\n";
      if (::write(upWrite.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        _exit(1);
      }
      upWrite.Reset();
      char c;
      while (::read(downRead.Get(), &c, 1) > 0) {
      }
      if (stop) stop();
    }
    _exit(0);
  }
  upWrite.Reset();
  downRead.Reset();
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(upRead.Get(), buf, sizeof(buf))) > 0;) got.append(buf, n);
  upRead.Reset();
  size_t nl = got.find('\n');
  if (nl == std::string::npos) {
    std::fprintf(stderr, "server process did not start\n");
    std::exit(1);
  }
  ChildServer c;
  c.pid = pid;
  c.toChild = std::move(downWrite);
  c.target.address = got.substr(0, nl);
  c.target.caFile = got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1);
  auto pem = platform::ReadFile(c.target.caFile);
  if (!pem) {
    std::fprintf(stderr, "server process: %s\n", pem.error().Message().c_str());
    std::exit(1);
  }
  c.target.caPEM = std::move(*pem);
  return c;
}

// Our server, in the child.
std::pair<std::string, std::string> StartOurs(std::function<void()>* stop) {
  auto live = std::shared_ptr<quillasrv::server::testing::LiveServer>(StartServer());
  *stop = [live]() mutable { live.reset(); };
  return {live->Address(), live->CAFile()};
}

// The bare grpc++ server, in the child: a synchronous service whose only
// method answers Ping with an empty response.
class BarePing final : public quilla::v6::QuillaDBService::Service {
  grpc::Status Ping(grpc::ServerContext*, const quilla::v6::PingRequest*,
                    quilla::v6::PingResponse*) override {
    return grpc::Status::OK;
  }
};

std::pair<std::string, std::string> StartBare(std::function<void()>* stop) {
  auto cert = platform::testing::MakeTestCert("127.0.0.1", {"IP:127.0.0.1"});
  auto dir = std::make_shared<platform::testing::TempDir>("bare-grpc");  // goes with stop
  std::string caFile = dir->Write("ca.pem", cert.certPEM);
  grpc::SslServerCredentialsOptions o;
  o.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
  auto svc = std::make_shared<BarePing>();
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &port);
  b.RegisterService(svc.get());
  std::shared_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv || port == 0) {
    std::fprintf(stderr, "bare gRPC server did not start\n");
    _exit(1);
  }
  *stop = [srv, svc, dir]() mutable {
    srv->Shutdown();
    dir.reset();
  };
  return {"127.0.0.1:" + std::to_string(port), caFile};
}

void StopServer(ChildServer& c) {
  c.toChild.Reset();
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

using StubPtr = std::unique_ptr<quilla::v6::QuillaDBService::Stub>;

// Bare stubs, one connection per client.
std::vector<StubPtr> NewStubs(const Target& target) {
  std::vector<StubPtr> stubs;
  for (int t = 0; t < kClients; ++t) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = target.caPEM;
    grpc::ChannelArguments args;
    args.SetInt("kx.bench.conn", t);
    stubs.push_back(quilla::v6::QuillaDBService::NewStub(
        grpc::CreateCustomChannel(target.address, grpc::SslCredentials(o), args)));
  }
  return stubs;
}

// Empty Ping calls on every stub.
Figures RunPings(const std::vector<StubPtr>& stubs, std::chrono::seconds length) {
  return RunPhase(length, [&](int t, int64_t) {
    quilla::v6::PingRequest req;
    quilla::v6::PingResponse resp;
    grpc::ClientContext c;
    return stubs[t]->Ping(&c, req, &resp).ok();
  });
}

std::pair<Figures, Figures> RunOurs(const Target& target, std::chrono::seconds length) {
  std::vector<std::shared_ptr<quilla::Client>> clients;
  std::vector<std::shared_ptr<quilla::Collection>> colls;
  for (int t = 0; t < kClients; ++t) {
    auto cli = quillasrv::client::New(target.URI());
    if (!cli) {
      std::fprintf(stderr, "client: %s\n", cli.error().Message().c_str());
      std::exit(1);
    }
    auto db = (*cli)->DB("bench");
    auto coll = (*db)->Collection("files");
    clients.push_back(*cli);
    colls.push_back(*coll);
  }
  Written w;
  Figures set = RunPhase(length, [&](int t, int64_t i) {
    bool ok = static_cast<bool>(colls[t]->UpsertJSON(nullptr, Body(t, i)));
    if (ok) w.perThread[t].store(i + 1);
    return ok;
  });
  std::vector<std::mt19937_64> rng;
  for (int t = 0; t < kClients; ++t) rng.emplace_back(1234 + t);
  Figures get = RunPhase(length, [&](int t, int64_t) {
    int owner = static_cast<int>(rng[t]() % kClients);
    int64_t n = w.perThread[owner].load();
    if (n == 0) return false;
    return static_cast<bool>(
        colls[t]->GetJSON(nullptr, ID(owner, static_cast<int64_t>(rng[t]() % n)), nullptr));
  });
  if (std::getenv("KX_BENCH_RAW")) {
    // The same reads with bare stubs, one connection per thread: what the
    // server answers without the client library in between.
    auto stubs = NewStubs(target);
    std::vector<std::string> tokens;
    for (int t = 0; t < kClients; ++t) {
      quilla::v6::AuthRequest req;
      req.set_username("admin");
      req.set_password("pw");
      quilla::v6::AuthResponse resp;
      grpc::ClientContext c;
      (void)stubs[t]->Authenticate(&c, req, &resp);  // an empty token fails every read
      tokens.push_back("Bearer " + resp.session_token());
    }
    Figures raw = RunPhase(length, [&](int t, int64_t) {
      int owner = static_cast<int>(rng[t]() % kClients);
      int64_t n = w.perThread[owner].load();
      if (n == 0) return false;
      quilla::v6::GetRequest req;
      req.set_database("bench");
      req.set_collection("files");
      req.set_document_id(ID(owner, static_cast<int64_t>(rng[t]() % n)));
      quilla::v6::GetResponse resp;
      grpc::ClientContext c;
      c.AddMetadata("authorization", tokens[t]);
      return stubs[t]->Get(&c, req, &resp).ok();
    });
    Print("raw stub", "get", raw);
    Print("raw stub", "ping", RunPings(stubs, length));
  }
  if (std::getenv("KX_BENCH_RAW") && target.inProcess) {
    // The same reads through the command processor, no transport.
    auto* proc = target.inProcess->server().Processor();
    quillasrv::server::Session sess;
    sess.Token = "bench";
    sess.UserID = "admin";
    sess.Role = "admin";
    auto sctx = quillasrv::server::WithSessionValues(platform::Background(), sess);
    Figures direct = RunPhase(length, [&](int t, int64_t) {
      int owner = static_cast<int>(rng[t]() % kClients);
      int64_t n = w.perThread[owner].load();
      if (n == 0) return false;
      quillasrv::server::Command c;
      c.Type = quillasrv::server::CommandType::DocGet;
      c.Database = "bench";
      c.Collection = "files";
      c.DocumentID = ID(owner, static_cast<int64_t>(rng[t]() % n));
      c.Context = sctx;
      c.NodeID = "local";
      auto r = proc->Process(c);
      return r && r->Doc != nullptr;
    });
    Print("processor", "get", direct);
  }
  for (auto& c : clients) (void)c->Close();  // Close always succeeds
  return {set, get};
}

#ifdef KX_HAVE_LIBPQ
std::pair<Figures, Figures> RunPostgres(const std::string& conninfo, std::chrono::seconds length) {
  std::vector<PGconn*> conns;
  for (int t = 0; t < kClients; ++t) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(c));
      std::exit(1);
    }
    conns.push_back(c);
  }
  auto exec = [](PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(c));
    PQclear(r);
    return ok;
  };
  if (!exec(conns[0], "DROP TABLE IF EXISTS files") ||
      !exec(conns[0], "CREATE TABLE files (id text PRIMARY KEY, doc jsonb NOT NULL)")) {
    std::exit(1);
  }
  for (PGconn* c : conns) {
    PGresult* r = PQprepare(c, "set",
                            "INSERT INTO files (id, doc) VALUES ($1, $2::jsonb) "
                            "ON CONFLICT (id) DO UPDATE SET doc = EXCLUDED.doc",
                            2, nullptr);
    PQclear(r);
    r = PQprepare(c, "get", "SELECT doc FROM files WHERE id = $1", 1, nullptr);
    PQclear(r);
  }
  Written w;
  Figures set = RunPhase(length, [&](int t, int64_t i) {
    std::string id = ID(t, i), body = Body(t, i);
    const char* params[2] = {id.c_str(), body.c_str()};
    PGresult* r = PQexecPrepared(conns[t], "set", 2, params, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (ok) w.perThread[t].store(i + 1);
    return ok;
  });
  std::vector<std::mt19937_64> rng;
  for (int t = 0; t < kClients; ++t) rng.emplace_back(1234 + t);
  Figures get = RunPhase(length, [&](int t, int64_t) {
    int owner = static_cast<int>(rng[t]() % kClients);
    int64_t n = w.perThread[owner].load();
    if (n == 0) return false;
    std::string id = ID(owner, static_cast<int64_t>(rng[t]() % n));
    const char* params[1] = {id.c_str()};
    PGresult* r = PQexecPrepared(conns[t], "get", 1, params, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  });
  exec(conns[0], "DROP TABLE IF EXISTS files");
  for (PGconn* c : conns) PQfinish(c);
  return {set, get};
}
#endif

}  // namespace

int main() {
  int secs = 5;
  if (const char* s = std::getenv("KX_BENCH_SECONDS")) secs = std::max(1, std::atoi(s));
  const auto length = std::chrono::seconds(secs);
  std::printf("%d clients, %d s per phase, loopback TLS, durable writes\n", kClients, secs);
  // Both children are forked before this process makes any gRPC object.
  ChildServer bare = ForkServer(StartBare);
  std::pair<Figures, Figures> ours;
  if (std::getenv("KX_BENCH_INPROC")) {
    std::printf("server in this process\n");
    auto live = StartServer();
    Target t{live->Address(), live->CAFile(), live->CAPEM(), live.get()};
    ours = RunOurs(t, length);
  } else {
    std::printf("server in its own process\n");
    ChildServer child = ForkServer(StartOurs);
    ours = RunOurs(child.target, length);
    StopServer(child);
  }
  Figures bareCall = RunPings(NewStubs(bare.target), length);
  StopServer(bare);
  auto [ourSet, ourGet] = ours;
  Print("quillad", "set", ourSet);
  Print("quillad", "get", ourGet);
  Print("bare gRPC", "ping", bareCall);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const char* pg = std::getenv("KX_BENCH_PG");
#ifdef KX_HAVE_LIBPQ
  if (pg && *pg) {
    auto [pgSet, pgGet] = RunPostgres(pg, length);
    Print("postgres", "set", pgSet);
    Print("postgres", "get", pgGet);
    std::printf("RATIO set ops/s (higher is better) ours/postgres = %.3f\n",
                ratio(ourSet.opsPerSec, pgSet.opsPerSec));
    std::printf("RATIO get ops/s (higher is better) ours/postgres = %.3f\n",
                ratio(ourGet.opsPerSec, pgGet.opsPerSec));
    std::printf("RATIO get p99 latency (lower is better) ours/postgres = %.3f\n",
                ratio(ourGet.p99us, pgGet.p99us));
    std::printf(
        "RATIO bare gRPC empty call ops/s (higher is better) bare-grpc/postgres-get = %.3f\n",
        ratio(bareCall.opsPerSec, pgGet.opsPerSec));
    std::printf("RATIO get ops/s (higher is better) ours/bare-grpc-empty-call = %.3f\n",
                ratio(ourGet.opsPerSec, bareCall.opsPerSec));
    return 0;
  }
#endif
  std::printf("RATIO get ops/s (higher is better) ours/bare-grpc-empty-call = %.3f\n",
              ratio(ourGet.opsPerSec, bareCall.opsPerSec));
  std::printf("PostgreSQL side not run (%s); use bench/quillad_vs_postgres.sh\n",
              pg ? "built without libpq" : "KX_BENCH_PG not set");
  return 0;
}
