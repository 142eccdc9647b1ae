// The pieces of ICAP message syntax (RFC 3507) the ICAP client reads and
// writes: the head of an ICAP answer, the "Encapsulated" header, the HTTP
// heads carried inside an ICAP message, and chunked bodies.
//
// Everything read comes from the scanner and is untrusted, so every read
// has a hard size limit:
//
//   one line (status line, start line, header line)    8192 bytes, line end included
//   the whole head of an ICAP answer                    65536 bytes (each line + 2)
//   header lines in one block (continuations aside)    128
//   chunk-size line                                     256 bytes, line end included
//   chunk-size text                                     1 to 15 hexadecimal digits
//   entries of an "Encapsulated" header                 4
//   offset in an "Encapsulated" header                  262144
//   trailer after the closing chunk                     65536-byte budget
//
// Syntax faults wrap ErrMalformed ("icap: malformed message: <detail>");
// over-long lines give ErrLineTooLong, over-long heads and too many header
// lines ErrHeadTooLong; input that ends inside a line, a chunk or a chunk's
// line end gives platform::ErrUnexpectedEOF; other errors of the source or
// the writer pass through unchanged.
//
// Thread-safety: the functions keep no state; a ChunkedReader is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/icapcli/header.h"
#include "kitbag/icapcli/internal/icapcodec/bufio.h"
#include "platform/errors.h"

namespace kitbag::icapcli::icapcodec {

inline const platform::Error ErrMalformed = platform::Error::Sentinel("icap: malformed message");
inline const platform::Error ErrLineTooLong = platform::Error::Sentinel("icap: line too long");
inline const platform::Error ErrHeadTooLong =
    platform::Error::Sentinel("icap: message head too long");

inline constexpr size_t kMaxLine = 8192;
inline constexpr int64_t kMaxHead = 65536;
inline constexpr int kMaxHeaderLines = 128;
inline constexpr size_t kMaxChunkLine = 256;
inline constexpr size_t kMaxChunkSizeDigits = 15;
inline constexpr size_t kMaxEncapsulatedEntries = 4;
inline constexpr int64_t kMaxEncapsulatedOffset = 262144;
inline constexpr int64_t kMaxTrailer = 65536;

// The head of an ICAP answer.
struct ResponseHead {
  int Status = 0;      // 100 to 999
  std::string Reason;  // trimmed; may be empty
  icapcli::Header Header;
};

// An encapsulated HTTP request or response head.
struct HTTPHead {
  std::string StartLine;  // the first line, without its line end
  int Status = 0;         // the HTTP status of a response line; 0 for a request line
  icapcli::Header Header;
};

// One entry of an "Encapsulated" header.
struct Section {
  std::string Name;    // lower case
  int64_t Offset = 0;  // from the start of the encapsulated area
  // req-body, res-body and opt-body are bodies; null-body is not.
  bool IsBody() const { return Name == "req-body" || Name == "res-body" || Name == "opt-body"; }
  bool operator==(const Section&) const = default;
};

// Reads an ICAP status line and its header block, up to and including the
// empty line that ends the head; what follows stays in the reader.
platform::Result<ResponseHead> ReadResponseHead(BufReader& br);

// Parses the value of an "Encapsulated" header. The length of a header
// section is the next section's offset minus its own.
platform::Result<std::vector<Section>> ParseEncapsulated(std::string_view value);

// Parses one encapsulated HTTP head held in memory. A head without its
// closing empty line is accepted.
platform::Result<HTTPHead> ParseHTTPHead(std::string_view bytes);

// Writes one chunk (nothing for empty data).
platform::Status WriteChunk(ByteWriter& w, std::span<const std::byte> data);
// Writes the closing chunk and the empty trailer; ieof adds the extension
// that tells the server the whole body fitted in the preview.
platform::Status WriteLastChunk(ByteWriter& w, bool ieof);

// The decoded bytes of a chunked body. Read returns platform::ErrEOF after
// the closing chunk and its trailer. A failure is kept: every later Read
// returns it. When a chunk's data arrives whole but the line end after it
// is wrong or missing, the data is returned and the failure comes with the
// next Read. The reader sets no limit on the body's total length; its
// callers do.
class ChunkedReader final : public ByteReader {
 public:
  explicit ChunkedReader(BufReader& src) : src_(src) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  platform::Error Stick(platform::Error err);
  BufReader& src_;
  int64_t left_ = 0;
  bool done_ = false;
  platform::Error err_;
};

// --- building blocks, exposed for the client and the tests ---

// One line of at most limit bytes (line end included), returned without
// its LF and one CR before it. ErrEOF when the input ends before any byte,
// ErrUnexpectedEOF when it ends inside the line, ErrLineTooLong as soon as
// the bytes gathered exceed limit.
platform::Result<std::string> ReadLine(BufReader& br, size_t limit);
// A header block up to its empty line; every line costs its length plus 2
// from budget. On failure h holds the headers read before the fault.
platform::Status ReadHeaders(BufReader& br, int64_t& budget, icapcli::Header& h);

// "icap: malformed message: <detail>", wrapping ErrMalformed.
platform::Error Malformed(std::string detail);

// White space trimmed from both ends (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// A decimal integer with an optional sign; false on anything else or on
// overflow.
bool ParseDecimal(std::string_view s, int64_t& out);

}  // namespace kitbag::icapcli::icapcodec
