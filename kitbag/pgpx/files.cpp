#include "kitbag/pgpx/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kitbag/pgpx/rnpx.h"
#include "kitbag/pgpx/text.h"
#include "platform/net.h"

namespace kitbag::pgpx {

using platform::ErrEOF;
using platform::Fail;
using platform::Ok;
using platform::UniqueFd;
namespace errors = platform::errors;

namespace {

constexpr int64_t kMaxKeyFile = 16 * 1024 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

Error Errno(int code) { return platform::ErrnoErr(code); }

Error OpErr(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("%s %s: %w", std::string(op), path, Errno(code));
}

// The last element of a path ("" when it ends in a separator) and its folder.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return {dir, path.substr(slash + 1)};
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return SplitPath(p).second;
}

Result<UniqueFd> OpenRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(OpErr("open", path, errno));
  return fd;
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

// Copies everything from the start of src to the start of dst and cuts dst
// to that length.
Status CopyFd(int src, int dst) {
  if (::lseek(src, 0, SEEK_SET) < 0 || ::lseek(dst, 0, SEEK_SET) < 0) return Fail(Errno(errno));
  std::string buf(kWriteBuffer, '\0');
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(errno));
    }
    if (n == 0) break;
    if (auto st = WriteAllFd(dst, std::string_view(buf.data(), size_t(n))); !st) return st;
    total += n;
  }
  if (::ftruncate(dst, total) != 0) return Fail(Errno(errno));
  return Ok();
}

// The writer in front of a temporary file.
class BufferedFdWriter : public Writer {
 public:
  explicit BufferedFdWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  Result<size_t> Write(std::span<const std::byte> b) override {
    std::string_view s = AsText(b);
    if (buf_.size() + s.size() > kWriteBuffer) {
      if (auto st = Flush(); !st) return Fail(st.error());
    }
    if (s.size() >= kWriteBuffer) {
      if (auto st = WriteAllFd(fd_, s); !st) return Fail(st.error());
    } else {
      buf_.append(s);
    }
    return b.size();
  }
  Status Flush() {
    auto st = WriteAllFd(fd_, buf_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

Result<size_t> FileReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(errno));
    }
    if (n == 0) return Fail(ErrEOF);
    return size_t(n);
  }
}

Status FileReader::Rewind() {
  if (::lseek(fd_.Get(), 0, SEEK_SET) < 0) return Fail(Errno(errno));
  return Ok();
}

namespace internal {

Result<TempFile> createTemp(const std::string& folder, const std::string& prefix, mode_t perm) {
  static const char* kHex = "0123456789abcdef";
  int lastErr = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[6];
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      return Fail(errors::New("the system's random source failed"));
    }
    std::string name = prefix;
    for (unsigned char c : rnd) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
    name += ".tmp";
    std::string path =
        (folder.empty() || folder.back() == '/') ? folder + name : folder + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm));
    if (fd) return TempFile{std::move(fd), path};
    lastErr = errno;
    if (lastErr != EEXIST) return Fail(OpErr("open", path, lastErr));
  }
  return Fail(errors::Errorf("open %s: %w", folder, Errno(lastErr)));
}

Result<std::string> readLimited(const std::string& path, int64_t limit) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  FileReader r(std::move(*fd));
  auto data = ReadAtMost(r, size_t(limit) + 1);
  if (!data) return Fail(data.error());
  if (int64_t(data->size()) > limit) {
    return Fail(errors::Errorf("file is larger than %d bytes", limit));
  }
  return data;
}

Status writeFileAtomic(const std::string& path, mode_t perm, bool restrictive,
                       const std::function<Status(Writer&)>& content) {
  auto [dir, last] = SplitPath(path);
  if (last.empty()) return Fail(errors::Errorf("output path %q names a directory", path));
  struct stat target {};
  bool exists = ::lstat(path.c_str(), &target) == 0;
  if (!exists && errno != ENOENT) {
    return Fail(errors::Errorf("cannot access %s: %w", path, OpErr("lstat", path, errno)));
  }
  bool beside = true;
  auto tmp = createTemp(dir, "." + last + ".", perm);
  if (!tmp && exists) {
    beside = false;
    tmp = createTemp(std::filesystem::temp_directory_path().string(), ".pgpx.", 0600);
  }
  if (!tmp) {
    return Fail(errors::Errorf("cannot create a temporary file for %s: %w", path, tmp.error()));
  }
  // Every way out closes the temporary file and removes it by name.
  struct Cleanup {
    TempFile& t;
    ~Cleanup() {
      t.fd.Reset();
      ::unlink(t.path.c_str());
    }
  } cleanup{*tmp};
  int fd = tmp->fd.Get();
  {
    BufferedFdWriter w(fd);
    if (auto st = content(w); !st) return st;
    if (auto st = w.Flush(); !st)
      return Fail(errors::Errorf("cannot write %s: %w", path, st.error()));
  }
  bool replace = !exists || (beside && S_ISREG(target.st_mode) && target.st_nlink == 1);
  if (replace) {
    if (exists) {
      // The new file takes the old one's place: it keeps its permission
      // bits and, where allowed, its owner.
      if (::fchmod(fd, target.st_mode & 07777) != 0) {
        return Fail(errors::Errorf("cannot write %s: %w", path, Errno(errno)));
      }
      if (::fchown(fd, target.st_uid, target.st_gid) != 0) {
        // Best effort: without the right to give it away, the file keeps the
        // caller as its owner.
      }
    }
    if (::fsync(fd) != 0) return Fail(errors::Errorf("cannot write %s: %w", path, Errno(errno)));
    if (auto st = tmp->fd.Close(); !st) {
      return Fail(errors::Errorf("cannot write %s: %w", path, st.error()));
    }
    if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
      return Fail(
          errors::Errorf("cannot move the output into place at %s: %w", path, Errno(errno)));
    }
  } else {
    // The target stays the same file (other hard links see the new content,
    // or its folder takes no new files): the content is copied into it. Its
    // old content is kept aside first and put back if the copy fails, so the
    // target is never left half-written.
    auto backupDir = beside ? dir : std::filesystem::temp_directory_path().string();
    auto backup = createTemp(backupDir, beside ? "." + last + "." : ".pgpx.", 0600);
    if (!backup) return Fail(errors::Errorf("cannot write %s: %w", path, backup.error()));
    Cleanup backupCleanup{*backup};
    UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm));
    if (!out) {
      return Fail(
          errors::Errorf("cannot open %s for writing: %w", path, OpErr("open", path, errno)));
    }
    if (auto st = CopyFd(out.Get(), backup->fd.Get()); !st) {
      return Fail(errors::Errorf("cannot write %s: %w", path, st.error()));
    }
    if (auto st = CopyFd(fd, out.Get()); !st) {
      (void)CopyFd(backup->fd.Get(), out.Get());  // best effort: the error below is what counts
      return Fail(errors::Errorf("cannot write %s: %w", path, st.error()));
    }
    if (auto st = out.Close(); !st) {
      return Fail(errors::Errorf("cannot write %s: %w", path, st.error()));
    }
  }
  if (restrictive && ::chmod(path.c_str(), perm) != 0) {
    return Fail(errors::Errorf("cannot set the permissions of %s: %w", path, Errno(errno)));
  }
  return Ok();
}

std::string compatKeyName(std::string_view name) {
  std::string out(TrimSpace(name));
  for (char& c : out) {
    if (c == '\0' || c == '(' || c == ')' || c == '<' || c == '>') c = '_';
  }
  if (out.empty()) return "OpenPGP key";
  return out;
}

}  // namespace internal

// ---------------------------------------------------------------- key files

Result<Key> ReadKeyFile(const std::string& path, std::string_view passphrase) {
  auto data = internal::readLimited(path, kMaxKeyFile);
  if (!data) return Fail(errors::Errorf("cannot read key file %s: %w", path, data.error()));
  auto k = ReadKey(*data, passphrase);
  rnpx::Wipe(*data);
  if (!k) return Fail(errors::Errorf("key file %s: %w", path, k.error()));
  return k;
}

Result<FirstKey> ReadFirstKeyFile(const std::string& path, std::string_view passphrase) {
  auto data = internal::readLimited(path, kMaxKeyFile);
  if (!data) return Fail(errors::Errorf("cannot read key file %s: %w", path, data.error()));
  auto k = ReadFirstKey(*data, passphrase);
  rnpx::Wipe(*data);
  if (!k) return Fail(errors::Errorf("key file %s: %w", path, k.error()));
  return k;
}

Status Key::SavePublic(const std::string& path) const {
  return internal::writeFileAtomic(path, 0666, false, [&](Writer& w) -> Status {
    auto text = ArmorPublic();
    if (!text) return Fail(text.error());
    return WriteString(w, *text);
  });
}

Status Key::SavePrivate(const std::string& path, std::string_view passphrase) const {
  return internal::writeFileAtomic(path, 0600, true, [&](Writer& w) -> Status {
    auto text = ArmorPrivate(passphrase);
    if (!text) return Fail(text.error());
    auto st = WriteString(w, *text);
    rnpx::Wipe(*text);
    return st;
  });
}

Status GenerateKeyFiles(const std::string& folder, std::string_view name, int bits) {
  // The name becomes part of two paths: a separator would place the files
  // outside the folder.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail(errors::Errorf("the key file name %q must not contain a path separator",
                               std::string(name)));
  }
  auto key = internal::generateKey(true, internal::compatKeyName(name), "", "", "rsa", bits,
                                   std::chrono::nanoseconds(0), true);
  if (!key) return Fail(key.error());
  std::string base = (std::filesystem::path(folder) / std::string(name)).string();
  if (auto st = key->SavePrivate(base + ".privkey", ""); !st) {
    return Fail(errors::Errorf("cannot write the private key: %w", st.error()));
  }
  if (auto st = key->SavePublic(base + ".pubkey"); !st) {
    return Fail(errors::Errorf("cannot write the public key: %w", st.error()));
  }
  return Ok();
}

// ----------------------------------------------------------- file operations

Status EncryptPath(const std::string& in, const std::string& out, EncryptOptions opts) {
  auto fd = OpenRead(in);
  if (!fd) return Fail(errors::Errorf("cannot open the input file: %w", fd.error()));
  if (opts.FileName.empty()) opts.FileName = BaseName(in);
  if (opts.ModTime.IsZero()) {
    struct stat st {};
    if (::fstat(fd->Get(), &st) == 0) opts.ModTime = Time::FromUnix(st.st_mtim.tv_sec);
  }
  FileReader r(std::move(*fd));
  return internal::writeFileAtomic(out, 0666, false,
                                   [&](Writer& w) { return Encrypt(w, r, opts); });
}

MessageResult DecryptPath(const std::string& in, const std::string& out,
                          const std::vector<const Key*>& decryptionKeys,
                          std::string_view passphrase,
                          const std::vector<const Key*>& verificationKeys) {
  MessageResult res;
  auto fd = OpenRead(in);
  if (!fd) {
    res.Err = errors::Errorf("cannot open the input file: %w", fd.error());
    return res;
  }
  FileReader r(std::move(*fd));
  auto st = internal::writeFileAtomic(out, 0666, false, [&](Writer& w) -> Status {
    res = Decrypt(w, r, decryptionKeys, passphrase, verificationKeys);
    if (res.Err) return Fail(res.Err);
    return Ok();
  });
  if (!st) res.Err = st.error();
  return res;
}

Status SignPath(const std::string& in, const std::string& out, const Key* key, SignMode mode,
                bool armor, std::string_view fileName) {
  auto fd = OpenRead(in);
  if (!fd) return Fail(errors::Errorf("cannot open the input file: %w", fd.error()));
  std::string name(fileName);
  if (mode == SignInline && name.empty()) name = BaseName(in);
  FileReader r(std::move(*fd));
  return internal::writeFileAtomic(out, 0666, false,
                                   [&](Writer& w) { return Sign(w, r, key, mode, armor, name); });
}

Result<SignatureInfo> VerifyPath(const std::string& dataPath, const std::string& signaturePath,
                                 const std::vector<const Key*>& keys) {
  auto sig = internal::readLimited(signaturePath, kMaxKeyFile);
  if (!sig) return Fail(errors::Errorf("cannot read the signature file: %w", sig.error()));
  auto fd = OpenRead(dataPath);
  if (!fd) return Fail(errors::Errorf("cannot open the signed file: %w", fd.error()));
  FileReader r(std::move(*fd));
  return VerifyDetached(r, *sig, keys);
}

Result<Info> InspectPath(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  FileReader r(std::move(*fd));
  return Inspect(r);
}

}  // namespace kitbag::pgpx
