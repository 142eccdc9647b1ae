// The inside of a Key, shared by the files of this package only.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/packet.h"
#include "kitbag/pgpx/rnpx.h"

namespace kitbag::pgpx {

struct Key::State {
  enum class Usage { kEncrypt, kSign };

  // A state holding the one transferable key of data (binary, as exported
  // by the library, or a lone key packet when legacy is set).
  static Result<std::unique_ptr<State>> Load(std::string_view data, bool legacy);

  rnpx::KeyHandle Primary() const;
  std::vector<rnpx::KeyHandle> Subkeys(rnp_key_handle_t primaryHandle) const;
  // The key (primary or subkey) that encrypts or signs at unix time now, as
  // the key selection rules pick it; null when there is none.
  rnpx::KeyHandle Select(Usage usage, int64_t now) const;

  // Guards every use of ffi; reading methods call each other under it.
  mutable std::recursive_mutex mu;
  rnpx::Ffi ffi;
  packet::Key primary;      // the primary key packet as read
  std::string fingerprint;  // upper-case hexadecimal
  bool legacy = false;
  std::map<std::string, int> subkeyAlgs;  // subkey id text -> algorithm id
  std::set<std::string> flagless;         // subkey ids whose binding carries no key flags
  mutable std::string certified;          // a legacy private key with a self-signature
};

}  // namespace kitbag::pgpx
