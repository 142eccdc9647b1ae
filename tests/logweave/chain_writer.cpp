// Writes a signed log of several files for the verifier's test: one logger
// (so one chain) writing JSON lines into <dir>, rotating by size, with
// rotated files compressed. Each phase writes enough to rotate once, in a
// later second than the last rotation, so each file gets a name of its own.
//
//   logweave_chain_writer <dir> <secret> <phases>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "logweave/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <secret> <phases>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int phases = std::stoi(argv[3]);
  logweave::FileOptions fo;
  fo.LogDir = dir;
  fo.MaxSizeInBytes = 3000;
  fo.MaxFilesToKeep = -1;
  fo.GzipOnRotation = true;
  auto l = logweave::New("kx-wrk",
                         {logweave::OptDestination(logweave::DstFile), logweave::OptFileOptions(fo),
                          logweave::OptBufferSize(64), logweave::OptChainSignature(argv[2])});
  if (!l) {
    std::fprintf(stderr, "logger: %s\n", l.error().Message().c_str());
    return 1;
  }
  auto* impl = dynamic_cast<logweave::LoggerImpl*>(l->get());
  const fs::path link = fs::path(dir) / "kx-wrk.jsonl";
  int n = 0;
  for (int p = 0; p < phases; ++p) {
    // A rotation within the second its file was opened in continues that
    // file; a phase starts a second later, so its rotation opens a new one.
    std::this_thread::sleep_for(1100ms);
    const std::string before = LinkTarget(link);
    for (int i = 0; i < 12; ++i, ++n) {
      (*l)->Inf()
          .Str("user", "alice")
          .Num("n", n)
          .Str("text", "\xc3\xbcnicode \"quoted\" <tag> & \t tab, padding the record to ~200 bytes")
          .Str("path", "/in/report " + std::to_string(n) + ".pdf")
          .Write();
    }
    // The phase's records (about 3200 bytes) rotate the file.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (LinkTarget(link) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (LinkTarget(link) == before) {
      std::fprintf(stderr, "phase %d did not rotate\n", p);
      return 1;
    }
  }
  (*l)->Inf().Str("final", "yes").Write();
  (*l)->Close();
  // Compress every rotated file now rather than leave it to the next run.
  impl->SetRetention({.MaxFiles = 365});
  impl->WaitForArchives();
  return 0;
}
