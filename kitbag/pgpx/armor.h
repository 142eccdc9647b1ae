// ASCII armour (RFC 4880 section 6): finding and decoding armoured blocks
// in a stream, and writing one, both streaming.
//
// A block starts with a line "-----BEGIN <type>-----", may have header lines
// ("Key: value") up to a blank line, then base64 lines, an optional
// checksum line ("=" and the CRC-24 of the data in base64), and ends with
// "-----END <type>-----". Text before a block is skipped.
//
// Thread-safety: a reader or writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kitbag/pgpx/io.h"

namespace kitbag::pgpx {

// The CRC-24 of OpenPGP armour, continued from crc (start with kCrc24Init).
inline constexpr uint32_t kCrc24Init = 0xB704CE;
uint32_t Crc24(uint32_t crc, std::string_view data);

// Armour errors are wrapped around this sentinel.
inline const Error ErrArmor = Error::Sentinel("invalid armor");

// The body of one armoured block, decoded while it is read. The checksum
// and the end line are checked when the end of the body is reached; a
// mismatch is an error of the last Read.
class ArmorReader : public Reader {
 public:
  // Reads the next block's begin and header lines from in, skipping any text
  // before it. nullopt (no error) when the input ends without another
  // block. in must outlive the returned reader.
  static Result<std::optional<std::unique_ptr<ArmorReader>>> Next(BufReader& in);

  const std::string& Type() const { return type_; }
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  ArmorReader(BufReader& in, std::string type) : in_(in), type_(std::move(type)) {}
  // Decodes further lines into out_; sets done_ at the end of the body.
  Status Fill();
  Status DecodeLine(std::string_view line);

  BufReader& in_;
  std::string type_;
  std::string out_;
  size_t outPos_ = 0;
  uint32_t acc_ = 0;  // base64 bits not yet emitted
  int accBits_ = 0;
  bool padded_ = false;
  uint32_t crc_ = kCrc24Init;
  bool sawCrc_ = false;
  uint32_t crcWant_ = 0;
  std::string pendingFirst_;  // a body line met while reading the headers
  bool done_ = false;
  Error err_;
};

// Writes one armoured block of the given type, without header lines and
// with the checksum line. Output is buffered; Close completes the block and
// must be called for the block to be whole.
class ArmorWriter : public Writer {
 public:
  // Writes the begin line at once; its error is returned.
  static Result<std::unique_ptr<ArmorWriter>> Open(Writer& out, std::string type);
  Result<size_t> Write(std::span<const std::byte> buf) override;
  Status Close();

 private:
  ArmorWriter(Writer& out, std::string type) : out_(out), type_(std::move(type)) {}
  Status FlushLines(bool final);

  Writer& out_;
  std::string type_;
  std::string pending_;  // raw bytes not yet encoded (fewer than one line's worth)
  std::string text_;     // encoded text not yet written
  uint32_t crc_ = kCrc24Init;
  bool closed_ = false;
};

// Armours data in one go (no headers, with the checksum line).
std::string Armor(std::string_view type, std::string_view data);

}  // namespace kitbag::pgpx
