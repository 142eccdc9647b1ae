// Clear-signed texts (RFC 4880 section 7): the text in the clear followed
// by an armoured signature over its canonical form.
//
// Thread-safety: functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kitbag/pgpx/io.h"

namespace kitbag::pgpx {

inline constexpr std::string_view kClearBegin = "-----BEGIN PGP SIGNED MESSAGE-----";

struct ClearSigned {
  // The signed text in canonical form: lines without dash escapes and
  // without trailing blanks, joined by CR LF, with no final line ending.
  std::string canonical;
  // The text as handed to readers: each such line followed by a line feed.
  std::string plaintext;
  // The decoded signature packets.
  std::string signature;
  // The block from its begin line to the end of its signature's end line.
  std::string_view block;
  // Everything after the block.
  std::string_view rest;
};

// The first clear-signed block of data, with the text before it skipped;
// nullopt when there is none or it is malformed.
std::optional<ClearSigned> DecodeClearSigned(std::string_view data);

}  // namespace kitbag::pgpx
