// The installation key: the random text from which this installation's
// current secret key is derived (the key ring uses the SHA-256 of the text),
// kept in ".kxrv-installation.key" in the data folder together with the
// retired keys under which older secrets may still be sealed.
//
// File: one compact JSON object, members in this order: "format" (always 1),
// "key" (the current key; may be empty when the node only holds keys),
// "retired" (earlier or held keys, each once; left out when empty),
// "createdAt", "updatedAt" (RFC 3339 UTC; "updatedAt" is the zero time until
// the key or the list first changes). Unknown members are ignored. Usable
// when its format is 1 and it holds a key or a retired key. Written with
// mode 0600, whole or not at all (secret_file.h); its folder, when missing,
// is made with mode 0700.
//
// Applying a file to the key ring: its key becomes the current key, every
// retired key and the default secret passphrase (shared_secrets.h) become
// decryption keys, so that a value sealed under any key this node ever had
// stays readable. Retired keys are never removed.
//
// A cluster gives its nodes one key in steps: a node holds a key offered to
// it (decryption only), then promotes it to the current key once every
// member holds it, or adopts a key outright when joining.
//
// Every failure is returned; nothing is logged. A failed write leaves the
// file and the key ring as they were.
//
// Thread-safety: one process-wide lock (not the credential file's)
// serialises the functions that read or change the state or the file; the
// key ring has its own. Between processes, exclusive creation and atomic
// replacement order the writes: of two processes that create the file at
// once, the loser uses the winner's key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::util {

inline constexpr std::string_view kInstallationKeyFileName = ".kxrv-installation.key";

inline const platform::Error ErrInstallationKeyNotLoaded =
    platform::Error::Sentinel("the installation key has not been loaded yet");

// The file's path: the value of the process-wide path function, at first
// <data folder>/.kxrv-installation.key. SetInstallationKeyPathFunc replaces
// the function and returns the previous one.
std::string InstallationKeyPath();
std::function<std::string()> SetInstallationKeyPathFunc(std::function<std::string()> fn);

// Applies the file when it exists and answers whether a current key is now
// loaded. Once a file was applied it answers from memory. No file: false, no
// error, nothing changes.
platform::Result<bool> LoadInstallationKey();

// Like loading, but when the file is missing or holds no current key a new
// key is made and written (a missing file is created exclusively; when
// another process created it first, its key is used). Does nothing when a
// current key is loaded.
platform::Status InitInstallationKey();

// Loaded, and the current key is not empty.
bool HasInstallationKey();
// The current key (possibly empty); ErrInstallationKeyNotLoaded before any
// file was applied.
platform::Result<std::string> InstallationKey();
// FingerprintInstallationKey of the current key; empty when nothing is
// loaded or the key is empty.
std::string InstallationKeyFingerprint();

// The first 16 lower-case hexadecimal digits of the SHA-256 of
// "kxrv-installation-key|" followed by the key; empty for the empty key.
std::string FingerprintInstallationKey(std::string_view key);
// New key material: 32 random bytes in URL-safe base64 without padding (43
// characters).
std::string NewInstallationKeyMaterial();

// Keeps key for decryption: it joins the file's retired list (the file is
// written only when the list grows) and the key ring. The current key is
// left alone. Fails with "refusing to hold an empty installation key".
platform::Status HoldInstallationKey(std::string_view key);

// Makes a held key the current one: the previous current key is retired.
// Fails with "refusing to promote an empty installation key", the file's
// read failure (a node that never held a key has no file), or "refusing to
// write under a key this node was never given".
platform::Status PromoteInstallationKey(std::string_view key);

// Makes key the current one outright; the file's keys and the key this
// process had loaded are retired. A file that already has this key is not
// rewritten. Fails with "refusing to adopt an empty installation key" or a
// read failure other than a missing file.
platform::Status AdoptInstallationKey(std::string_view key);

namespace internal {
// Forgets what was loaded. For tests only: a process never unloads its key.
void ResetInstallationKeyStateForTest();
}  // namespace internal

}  // namespace kxshared::util
