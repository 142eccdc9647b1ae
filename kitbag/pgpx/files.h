// The file side of the OpenPGP package: key files, key-pair files, and a
// file form of each message and signature operation.
//
// Every output goes through a temporary file, so a failed operation never
// leaves a half-written file: a new target appears only complete, under its
// final name; an existing target keeps its old content unless the new
// content is complete. Key files and signature files are read whole, at
// most 16 MiB.
//
// Thread-safety: calls are independent; two calls writing one new target
// each use their own temporary file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/io.h"
#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/message.h"
#include "kitbag/pgpx/sign.h"
#include "platform/unique_fd.h"

namespace kitbag::pgpx {

// ReadKey of the file's content.
Result<Key> ReadKeyFile(const std::string& path, std::string_view passphrase);
// ReadFirstKey of the file's content.
Result<FirstKey> ReadFirstKeyFile(const std::string& path, std::string_view passphrase);

// Generates one RSA key that certifies, signs and encrypts (bits 0 means
// 4096; any size the library accepts), never expiring, whose user id is
// name made safe, and writes folder/name.privkey (unprotected, 0600) and
// folder/name.pubkey (0666). name must not contain a path separator.
Status GenerateKeyFiles(const std::string& folder, std::string_view name, int bits);

Status EncryptPath(const std::string& in, const std::string& out, EncryptOptions opts);
MessageResult DecryptPath(const std::string& in, const std::string& out,
                          const std::vector<const Key*>& decryptionKeys,
                          std::string_view passphrase,
                          const std::vector<const Key*>& verificationKeys);
Status SignPath(const std::string& in, const std::string& out, const Key* key, SignMode mode,
                bool armor, std::string_view fileName);
Result<SignatureInfo> VerifyPath(const std::string& dataPath, const std::string& signaturePath,
                                 const std::vector<const Key*>& keys);
Result<Info> InspectPath(const std::string& path);

// A file read from its start; seekable.
class FileReader : public ReadSeeker {
 public:
  explicit FileReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<std::byte> buf) override;
  Status Rewind() override;

 private:
  platform::UniqueFd fd_;
};

namespace internal {

// A temporary file created exclusively in folder as prefix + 12 random
// lower-case hexadecimal digits + ".tmp" with permission bits perm (up to
// 16 names are tried).
struct TempFile {
  platform::UniqueFd fd;
  std::string path;
};
Result<TempFile> createTemp(const std::string& folder, const std::string& prefix, mode_t perm);

// The whole file, refusing more than limit bytes ("file is larger than %d
// bytes").
Result<std::string> readLimited(const std::string& path, int64_t limit);

// Writes the output of content to path through a temporary file (see the
// file comment); with restrictive the target's permission bits are set to
// perm afterwards. The content function's error is returned unchanged.
Status writeFileAtomic(const std::string& path, mode_t perm, bool restrictive,
                       const std::function<Status(Writer&)>& content);

// The user id of a key-pair file's key: name without surrounding white
// space, NUL ( ) < > replaced by "_", "OpenPGP key" when empty.
std::string compatKeyName(std::string_view name);

}  // namespace internal

}  // namespace kitbag::pgpx
