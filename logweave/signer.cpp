#include "logweave/signer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "logweave/file_writer.h"
#include "platform/hex.h"

namespace logweave {

const platform::Error ErrNoChainKey = platform::Error::Sentinel(
    "logweave: no chain key: the secret is empty and the key function gave none");

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex32(std::string& out, const unsigned char b[32]) {
  size_t at = out.size();
  out.resize(at + 64);
  for (int i = 0; i < 32; ++i) {
    out[at + 2 * i] = kHex[b[i] >> 4];
    out[at + 2 * i + 1] = kHex[b[i] & 15];
  }
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

std::string newChainID(std::string_view name) {
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1) {
    std::string seed(name);
    seed += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), md);
    std::memcpy(id, md, sizeof id);
  }
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
}

SigningWriter::SigningWriter(Options opts)
    : inner_(std::move(opts.inner)),
      serviceName_(std::move(opts.serviceName)),
      useLocalTime_(opts.useLocalTime),
      chainID_(newChainID(serviceName_)),
      keyForFile_(std::move(opts.keyForFile)),
      anchorSink_(std::move(opts.anchorSink)) {}

SigningWriter::~SigningWriter() { EVP_MAC_CTX_free(mac_); }

platform::Result<std::shared_ptr<SigningWriter>> SigningWriter::New(Options opts) {
  std::string key = std::move(opts.key);
  std::shared_ptr<SigningWriter> s(new SigningWriter(std::move(opts)));
  if (s->keyForFile_) {
    std::string k = s->keyForFile_(s->chainID_, 0);
    if (!k.empty()) key = std::move(k);
  }
  if (key.empty()) return platform::Fail(ErrNoChainKey);
  std::lock_guard g(s->mu_);
  if (auto st = s->SetKeyLocked(key); !st) return platform::Fail(st.error());
  return s;
}

platform::Status SigningWriter::SetKeyLocked(std::string_view key) {
  if (!mac_) mac_ = EVP_MAC_CTX_new(HmacAlgorithm());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (!mac_ || EVP_MAC_init(mac_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                            params) != 1) {
    return platform::Fail(platform::errors::New("logweave: cannot set up HMAC-SHA256"));
  }
  return platform::Ok();
}

void SigningWriter::computeHMAC(std::string_view text, unsigned char out[32]) {
  // Re-initialising without a key keeps the key's precomputed pads.
  size_t n = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_update(mac_, prevSig_, sizeof prevSig_) != 1 ||
      EVP_MAC_final(mac_, out, &n, 32) != 1 || n != 32) {
    // The keyed context was set up when the signer was made; failing now
    // means the library is broken, and a line without a valid MAC must not
    // be produced quietly.
    std::abort();
  }
}

std::string SigningWriter::ChainLineLocked() {
  SysTime now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(320);
  line += "{\"time\":\"";
  AppendRecordTime(line, now, useLocalTime_);
  line += "\",\"level\":\"info\",\"service\":\"";
  line += serviceName_;
  line += "\",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"";
  line += chainID_;
  line += "\",\"chain_seq\":\"";
  line += std::to_string(chainSeq_);
  line += '"';
  if (!prevFileSig_.empty()) {
    line += ",\"prev_mac\":\"";
    line += prevFileSig_;
    line += '"';
  }
  std::memset(prevSig_, 0, sizeof prevSig_);
  unsigned char mac[32];
  computeHMAC(line, mac);
  line += ",\"mac\":\"";
  AppendHex32(line, mac);
  line += "\"}\n";
  std::memcpy(prevSig_, mac, sizeof mac);
  lineCount_ = 1;
  if (anchorSink_) first_ = last_ = now;
  return line;
}

void SigningWriter::writeSOAToInner() {
  std::string line;
  {
    std::lock_guard g(mu_);
    anchoredThrough_ = 0;
    line = ChainLineLocked();
  }
  // Ignored on failure: the output then visibly lacks its chain line.
  (void)inner_->Write(line);
}

platform::Result<size_t> SigningWriter::Write(std::string_view rec) {
  std::optional<ChainAnchor> ended;
  platform::Result<size_t> res = rec.size();
  {
    std::lock_guard g(mu_);
    bool opened = true;
    if (rotated_.exchange(false, std::memory_order_acq_rel)) {
      ended = anchorLocked(true);
      prevFileSig_.clear();
      AppendHex32(prevFileSig_, prevSig_);
      ++chainSeq_;
      if (keyForFile_) {
        std::string k = keyForFile_(chainID_, chainSeq_);
        if (!k.empty()) {
          if (auto st = SetKeyLocked(k); !st) std::abort();  // as in computeHMAC
        }
      }
      anchoredThrough_ = 0;
      std::string cl = ChainLineLocked();
      if (auto w = inner_->Write(cl); !w) {
        res = platform::Fail(w.error());
        opened = false;
      }
    }
    if (opened) {
      if (rec.size() < 2) {
        auto w = inner_->Write(rec);
        if (!w) res = platform::Fail(w.error());
      } else {
        std::string_view body = rec.substr(0, rec.size() - 2);
        unsigned char mac[32];
        computeHMAC(body, mac);
        std::memcpy(prevSig_, mac, sizeof mac);
        line_.clear();
        line_.reserve(rec.size() + 73);
        line_.append(body);
        line_ += ",\"mac\":\"";
        AppendHex32(line_, mac);
        line_ += "\"}\n";
        if (auto w = inner_->Write(line_); !w) {
          res = platform::Fail(w.error());
        } else {
          ++lineCount_;
          if (anchorSink_) last_ = std::chrono::system_clock::now();
        }
      }
    }
  }
  Hand(std::move(ended));
  return res;
}

std::optional<ChainAnchor> SigningWriter::anchorLocked(bool final) {
  if (!anchorSink_ || lineCount_ == 0 || (lineCount_ == anchoredThrough_ && !final)) {
    return std::nullopt;
  }
  anchoredThrough_ = lineCount_;
  ChainAnchor a;
  a.ChainID = chainID_;
  a.Seq = chainSeq_;
  a.LineCount = lineCount_;
  AppendHex32(a.ChainMAC, prevSig_);
  a.First = first_;
  a.Last = last_;
  a.Final = final;
  return a;
}

void SigningWriter::Hand(std::optional<ChainAnchor> a) {
  if (a) anchorSink_(*a);
}

void SigningWriter::RequestAnchor() {
  std::optional<ChainAnchor> a;
  {
    std::lock_guard g(mu_);
    a = anchorLocked(false);
  }
  Hand(std::move(a));
}

std::pair<std::string, uint64_t> SigningWriter::position() const {
  std::lock_guard g(mu_);
  return {chainID_, chainSeq_};
}

platform::Status SigningWriter::Close() {
  std::optional<ChainAnchor> a;
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      closed_ = true;
      a = anchorLocked(true);
    }
  }
  Hand(std::move(a));
  if (auto* fw = dynamic_cast<RotatingFileWriter*>(inner_.get())) return fw->Close();
  return platform::Ok();
}

void SigningWriter::Interrupt() {
  if (auto* i = dynamic_cast<Interrupter*>(inner_.get())) i->Interrupt();
}

}  // namespace logweave
