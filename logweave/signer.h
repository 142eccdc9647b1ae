// The signing writer of signed log chains: it makes a JSON-lines output
// tamper-evident with HMAC-SHA256.
//
// Every output (each file of a rotating log, or the one console or custom
// stream) begins with a chain line
//   {"time":"2026-03-01 08:15:02.417","level":"info","service":"kx-wrk","chain_init":"1",
//    "chain_v":"2","chain_id":"<32 hex>","chain_seq":"3","prev_mac":"<64 hex>","mac":"<64 hex>"}
// ("prev_mac", the last MAC of the previous file, only from the second file
// of a chain on), and every record gets a last member "mac". A line's MAC is
// HMAC-SHA256 under the chain key over the line's bytes up to the comma
// before "mac", followed by the raw 32-byte MAC of the line before it in the
// same file (32 zero bytes for the chain line). So whoever holds the key can
// check that no line was changed, removed, reordered or inserted, and that
// the files of a chain follow one another (tests/logweave/verify_chain.py
// is such a checker).
//
// Lines that cannot be signed never appear as valid signed lines: a line
// whose write failed still advances the chain, so the next line does not
// verify against the one before it; a file whose chain line could not be
// written drops the record that would have opened it, and the next record
// does not verify as the start of a file. A signer is never built without a
// key.
//
// Thread-safety: Write, RequestAnchor, position and Close are safe for
// concurrent use (one mutex); MarkRotated may be called from inside a write
// of the inner writer. The anchor sink is called without the mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logweave/timefmt.h"
#include "logweave/writer.h"
#include "platform/errors.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace logweave {

// The state of one file of a chain, handed to the anchor sink.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;        // the file number within the chain
  uint64_t LineCount = 0;  // lines in the file, the chain line included
  std::string ChainMAC;    // lower-case hex of the file's last MAC
  SysTime First{};         // time of the chain line
  SysTime Last{};          // time of the last signed line
  bool Final = false;      // the file or the writer has ended
};

// 32 lower-case hex digits from the cryptographic random source; should the
// source fail, the first 16 bytes of SHA-256(name + Unix nanoseconds).
std::string newChainID(std::string_view name);

class SigningWriter final : public Writer, public Closer, public Interrupter {
 public:
  struct Options {
    std::shared_ptr<Writer> inner;  // where lines go
    std::string key;                // the chain key (raw bytes)
    std::string serviceName;        // the logger's name, written unescaped
    bool useLocalTime = false;      // chain-line time in local time
    // Optional: the key of a file of the chain; an empty result keeps the
    // key in use.
    std::function<std::string(std::string_view chainId, uint64_t seq)> keyForFile;
    // Optional: receives anchors.
    std::function<void(const ChainAnchor&)> anchorSink;
  };

  // newSigner: a new chain (fresh id, file 0). Fails with ErrNoChainKey
  // when neither the key nor keyForFile(id, 0) gives one.
  static platform::Result<std::shared_ptr<SigningWriter>> New(Options opts);
  ~SigningWriter() override;
  SigningWriter(const SigningWriter&) = delete;
  SigningWriter& operator=(const SigningWriter&) = delete;

  // Writes the chain line of a new output straight to the inner writer
  // (file 0 at creation; its write error is ignored, as the chain then
  // visibly lacks its first line).
  void writeSOAToInner();
  // The inner rotating file writer opened a new file: the next record first
  // writes that file's chain line. Writes nothing itself.
  void MarkRotated() { rotated_.store(true, std::memory_order_release); }

  // Signs and writes one record (a JSON object line ending in "}\n"); the
  // record's length, or the write error. A record shorter than 2 bytes is
  // written unchanged outside the chain.
  platform::Result<size_t> Write(std::string_view rec) override;
  // Hands a non-final anchor to the sink when lines were written since the
  // last anchor.
  void RequestAnchor();
  // The chain id and the current file number.
  std::pair<std::string, uint64_t> position() const;
  // Takes the final anchor (first call only) and closes the inner writer
  // when it is a rotating file writer; other inner writers stay open.
  platform::Status Close() override;
  void Interrupt() override;

 private:
  explicit SigningWriter(Options opts);
  // HMAC-SHA256 under the key over text followed by prevSig_; into out.
  void computeHMAC(std::string_view text, unsigned char out[32]);
  platform::Status SetKeyLocked(std::string_view key);
  // Builds the chain line, sets prevSig_ to its MAC and lineCount_ to 1.
  std::string ChainLineLocked();
  std::optional<ChainAnchor> anchorLocked(bool final);
  void Hand(std::optional<ChainAnchor> a);

  const std::shared_ptr<Writer> inner_;
  const std::string serviceName_;
  const bool useLocalTime_;
  const std::string chainID_;
  const std::function<std::string(std::string_view, uint64_t)> keyForFile_;
  const std::function<void(const ChainAnchor&)> anchorSink_;
  std::atomic<bool> rotated_{false};

  mutable std::mutex mu_;
  EVP_MAC_CTX* mac_ = nullptr;  // keyed with the current key
  unsigned char prevSig_[32] = {};
  uint64_t chainSeq_ = 0;
  std::string prevFileSig_;  // hex; empty for file 0
  uint64_t lineCount_ = 0;
  SysTime first_{}, last_{};
  uint64_t anchoredThrough_ = 0;
  bool closed_ = false;
  std::string line_;  // the signed line, reused
};

// "logweave: no chain key: the secret is empty and the key function gave none"
extern const platform::Error ErrNoChainKey;

}  // namespace logweave
