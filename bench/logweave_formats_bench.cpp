// Cost of the file formats of the logger, same run, same machine, the same
// protocol-log record (15 fields, about 330 bytes as a JSON line):
//   - signed JSON lines against unsigned JSON lines, end to end through the
//     logger into files on tmpfs: records/s, and the extra time per record;
//   - the signing writer alone over a discarding writer against that
//     writer: the signing cost per record (target: at most 1.5 us), for
//     this record and for a short one, beside OpenSSL's one-shot
//     HMAC-SHA256 of the same bytes (the floor any signer of the format
//     has on this machine);
//   - W3C extended lines against JSON lines, end to end into files.
// Rounds alternate; the best round of each counts. Ends with RATIO lines.
//
//   logweave_formats_bench [records-per-round=200000] [rounds=5]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "logweave/logger.h"
#include "logweave/signer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string TempFolder() {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string t = base + "/kx-logbench-XXXXXX";
  if (!::mkdtemp(t.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return t;
}

void Record(logweave::LogEntry e, int i) {
  e.Str("sessionId", "s-77")
      .Str("clientIp", "203.0.113.7")
      .Str("serverIp", "198.51.100.2")
      .Num("serverPort", 22)
      .Str("protocol", "ssh2_sftp")
      .User("alice")
      .Mtd("upload")
      .Str("relPath", "/in/q3 report.pdf")
      .Num("status", 226)
      .Num("cliToSrvBytes", 4096 + i)
      .Num("srvToCliBytes", 0)
      .Num("latencyMillisec", 35)
      .Str("latencyHuman", "35ms")
      .Str("userAgent", "SFTP client 9.1")
      .Str("nodeId", "node-1")
      .Write();
}

// Seconds to log n records into files and drain them.
double EndToEnd(int n, bool signed_, bool w3c) {
  const std::string dir = TempFolder();
  logweave::FileOptions fo;
  fo.LogDir = dir;
  fo.MaxFilesToKeep = -1;  // one file, never rotated
  std::vector<logweave::LoggerOption> opts = {
      logweave::OptDestination(logweave::DstFile), logweave::OptFileOptions(fo),
      logweave::OptBufferSize(8192), logweave::OptFormatW3C(w3c)};
  if (signed_) opts.push_back(logweave::OptChainSignature("bench passphrase"));
  auto l = logweave::New("kx-wrk", opts);
  if (!l) {
    std::fprintf(stderr, "logger: %s\n", l.error().Message().c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) Record((*l)->Inf(), i);
  (*l)->Close();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  l->reset();
  fs::remove_all(dir);
  return s;
}

// The record's JSON line as the logger makes it.
std::string RecordLine(bool shortOne) {
  class Keep : public logweave::Writer {
   public:
    platform::Result<size_t> Write(std::string_view p) override {
      line.assign(p);
      return p.size();
    }
    std::string line;
  };
  auto keep = std::make_shared<Keep>();
  auto l = logweave::New(
      "kx-wrk", {logweave::OptDestination(logweave::DstRawCustom), logweave::OptRawWriter(keep)});
  if (shortOne) {
    (*l)->Inf().Str("subsystem", "sessions").Str("fn", "Open").User("alice").Write();
  } else {
    Record((*l)->Inf(), 1);
  }
  (*l)->Close();
  return keep->line;
}

// Seconds for n writes of rec to the signing writer (or, unsigned,
// straight to the discarding writer below it).
double WriterOnly(int n, const std::string& rec, bool signed_) {
  auto discard = std::make_shared<logweave::DiscardWriter>();
  std::shared_ptr<logweave::Writer> w = discard;
  if (signed_) {
    logweave::SigningWriter::Options o;
    o.inner = discard;
    o.key = std::string(32, 'k');
    o.serviceName = "kx-wrk";
    auto s = logweave::SigningWriter::New(std::move(o));
    (*s)->writeSOAToInner();
    w = *s;
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!w->Write(rec)) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for n one-shot HMAC-SHA256 computations over what a signed line's
// MAC covers: the record without its last two bytes and a 32-byte MAC.
double OpenSSLHmac(int n, const std::string& rec) {
  std::string msg = rec.substr(0, rec.size() - 2) + std::string(32, 'm');
  const std::string key(32, 'k');
  unsigned char out[32];
  unsigned int len = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    msg.back() = static_cast<char>(out[0]);  // each depends on the last, as in the chain
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string longRec = RecordLine(false), shortRec = RecordLine(true);
  double plain = 1e9, signedT = 1e9, w3c = 1e9;
  double wPlain = 1e9, wSigned = 1e9, hmac = 1e9, wShort = 1e9, hmacShort = 1e9;
  for (int r = 0; r < rounds; ++r) {
    plain = std::min(plain, EndToEnd(n, false, false));
    signedT = std::min(signedT, EndToEnd(n, true, false));
    w3c = std::min(w3c, EndToEnd(n, false, true));
    wPlain = std::min(wPlain, WriterOnly(n, longRec, false));
    wSigned = std::min(wSigned, WriterOnly(n, longRec, true));
    hmac = std::min(hmac, OpenSSLHmac(n, longRec));
    wShort = std::min(wShort, WriterOnly(n, shortRec, true));
    hmacShort = std::min(hmacShort, OpenSSLHmac(n, shortRec));
  }
  const double us = 1e6 / n;
  std::printf("records per round: %d, best of %d rounds\n", n, rounds);
  std::printf("JSON lines, unsigned : %10.0f records/s  %6.3f us/record\n", n / plain, plain * us);
  std::printf("JSON lines, signed   : %10.0f records/s  %6.3f us/record\n", n / signedT,
              signedT * us);
  std::printf("W3C extended         : %10.0f records/s  %6.3f us/record\n", n / w3c, w3c * us);
  std::printf(
      "signing writer alone : %6.3f us/record of %zu bytes (discarding writer %.3f us; "
      "OpenSSL HMAC-SHA256 of the same bytes %.3f us)\n",
      wSigned * us, longRec.size(), wPlain * us, hmac * us);
  std::printf("signing writer alone : %6.3f us/record of %zu bytes (OpenSSL HMAC-SHA256 %.3f us)\n",
              wShort * us, shortRec.size(), hmacShort * us);
  const double extra = (signedT - plain) * us;
  const double signing = (wSigned - wPlain) * us;
  std::printf(
      "signed over unsigned : %+.3f us/record end to end, %.3f us/record signing "
      "(target: at most 1.5 us)\n",
      extra, signing);
  std::printf("RATIO signed JSON-lines records/s (higher is better) ours/unsigned = %.3f\n",
              plain / signedT);
  std::printf(
      "RATIO extra us per signed record end to end (lower is better) ours/target-1.5us = "
      "%.3f\n",
      extra / 1.5);
  std::printf("RATIO signing cost per record (lower is better) ours/openssl-hmac = %.3f\n",
              signing / (hmac * us));
  std::printf("RATIO W3C records/s (higher is better) ours/jsonl = %.3f\n", plain / w3c);
  return 0;
}
