// ICAP scan throughput: parallel scans of one large file through c-icap's
// echo service, by our client and by c-icap's own c-icap-client (one
// process per scan) against the same c-icap in the same run.
//
// Both send without preview (c-icap's echo decides on a preview at once,
// which would leave nothing to measure) and both get the content echoed
// back: ours checks it by CRC-32C, c-icap-client writes it to its standard
// output, which is /dev/null.
//
// Usage: kitbag_icapcli_bench [MiB per scan, default 100] [parallel scans,
// default 8] [rounds, default 3]. Rounds alternate the two clients; the
// best round of each counts. Ends with
//   RATIO scan MB/s (higher is better) ours/c-icap-client = <n>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "kitbag/icapcli/icapcli.h"
#include "platform/testing/temp_dir.h"
#include "tests/icapcli/c_icap_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace icap = kitbag::icapcli;

class FileReader final : public icap::ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { (void)Close(); }  // idempotent
  platform::Result<size_t> Read(std::span<std::byte> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return platform::Fail(platform::ErrnoErr(errno, "read"));
    if (n == 0) return platform::Fail(platform::ErrEOF);
    return static_cast<size_t>(n);
  }
  platform::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return platform::Ok();
  }

 private:
  int fd_;
};

icap::Request FileRequest(const std::string& path, int64_t size) {
  icap::Request r;
  r.Name = "data.bin";
  r.Size = size;
  r.Open = [path](const platform::Ctx&) -> platform::Result<std::unique_ptr<icap::ReadCloser>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return platform::Fail(platform::ErrnoErr(errno, "open"));
    return std::unique_ptr<icap::ReadCloser>(new FileReader(fd));
  };
  return r;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Seconds for `parallel` scans by our client, or a negative value on failure.
double Ours(icap::Client& client, const icap::Request& req, int parallel, std::string& reason) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  std::mutex mu;
  auto start = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    ts.emplace_back([&] {
      auto r = client.Scan(platform::Background(), req);
      if (!r) {
        std::fprintf(stderr, "scan failed: %s\n", r.error().Message().c_str());
        ok = false;
      } else if (r->Verdict != icap::VerdictClean || r->Sent != req.Size) {
        std::fprintf(stderr, "unexpected result: %s %s, %lld bytes sent\n",
                     icap::String(r->Verdict).c_str(), r->Reason.c_str(),
                     static_cast<long long>(r->Sent));
        ok = false;
      } else {
        std::lock_guard lock(mu);
        reason = r->Reason;
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok ? Seconds(start) : -1;
}

// Seconds for `parallel` c-icap-client processes, or a negative value.
double Theirs(const std::string& bin, int port, const std::string& path, int parallel) {
  std::string portText = std::to_string(port);
  std::vector<pid_t> pids;
  auto start = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    pid_t pid = kxtest::Spawn(
        {bin, "-i", "127.0.0.1", "-p", portText, "-s", "echo", "-f", path, "-nopreview"},
        "/dev/null");
    if (pid <= 0) return -1;
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 100;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string clientBin = kxtest::CIcapClientBinary();
  if (kxtest::CIcapBinary().empty() || clientBin.empty()) {
    std::fprintf(stderr, "c-icap and c-icap-client are needed (Debian package c-icap)\n");
    return 2;
  }
  platform::testing::TempDir dir("icap-bench");
  const int64_t size = mib << 20;
  const std::string path = dir.Path("data.bin");
  {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int64_t done = 0; done < size; done += 1 << 20) {
      for (auto& w : block) w = rng();
      std::fwrite(block.data(), 1, 1 << 20, f);
    }
    std::fclose(f);
  }

  kxtest::CIcapPeer peer(dir.path());
  kxtest::CIcapPeer::Settings settings;
  settings.threads = std::max(20, parallel * 2);
  if (auto st = peer.Start(settings); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  auto client =
      icap::Client::New({.URL = peer.URL("echo"), .MaxConns = parallel, .DisablePreview = true});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  const icap::Request req = FileRequest(path, size);
  const double mb = static_cast<double>(size) * parallel / 1e6;
  std::printf("%d parallel scans of %lld MiB through c-icap's echo service (%s)\n", parallel,
              static_cast<long long>(mib), peer.URL("echo").c_str());
  double bestOurs = 0, bestTheirs = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string reason;
    double o = Ours(**client, req, parallel, reason);
    double t = Theirs(clientBin, peer.Port(), path, parallel);
    if (o < 0 || t < 0) {
      std::fprintf(stderr, "round %d failed%s\n", round, t < 0 ? " (c-icap-client)" : "");
      return 1;
    }
    std::printf(
        "round %d: ours %.1f MB/s (%.2f s, verdict by %s), c-icap-client %.1f MB/s (%.2f s)\n",
        round, mb / o, o, reason.c_str(), mb / t, t);
    bestOurs = std::max(bestOurs, mb / o);
    bestTheirs = std::max(bestTheirs, mb / t);
  }
  std::printf("best: ours %.1f MB/s, c-icap-client %.1f MB/s\n", bestOurs, bestTheirs);
  std::printf("RATIO scan MB/s (higher is better) ours/c-icap-client = %.3f\n",
              bestOurs / bestTheirs);
  return 0;
}
