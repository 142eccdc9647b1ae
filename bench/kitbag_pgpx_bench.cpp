// OpenPGP stream throughput of kitbag/pgpx against the `rnp` command on the
// same input and the same key, in the same run: encrypting a large file to
// one Curve25519 key (AES-256, no compression, binary output) and
// decrypting it again. librnp called bare (file input and output, the same
// settings) is shown as the floor of what the facade can reach.
//
// Ours is measured twice: the stream functions reading and writing plain
// files, and the file functions (EncryptPath/DecryptPath), whose output goes
// through a temporary file that is flushed to disk before it is renamed.
//
// Usage: kitbag_pgpx_bench [MiB] [rounds] [folder]   (default 1024 MiB, three
// rounds, best kept, in $TMPDIR). On a busy machine the best of more rounds
// is the steadier figure.
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kitbag/pgpx/files.h"
#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/message.h"
#include "platform/unique_fd.h"

namespace {

using namespace kitbag::pgpx;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kitbag_pgpx_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU seconds (user and system) of this process and of its finished
// children.
double CpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Reads a file through, so that it sits in the page cache.
void Warm(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> buf(1 << 20);
  while (fd && ::read(fd.Get(), buf.data(), buf.size()) > 0) {
  }
}

struct Times {
  double wall = 0, cpu = 0;
};

// Wall and CPU seconds taken by fn; fn failing stops the program.
Times Timed(const std::function<bool()>& fn) {
  double cpu0 = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  if (!fn()) Die("an operation failed");
  Times t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return t;
}

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::span<const std::byte> buf) override {
    const char* p = reinterpret_cast<const char*>(buf.data());
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) return platform::Fail(platform::errors::New("write failed"));
      p += n;
      left -= size_t(n);
    }
    return buf.size();
  }

 private:
  int fd_;
};

bool StreamOp(const std::string& in, const std::string& out, bool encrypt, const Key& pub,
              const Key& sec) {
  platform::UniqueFd ifd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd ofd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!ifd || !ofd) return false;
  FileReader r(std::move(ifd));
  FdWriter w(ofd.Get());
  if (encrypt) {
    EncryptOptions o;
    o.Recipients = {&pub};
    return bool(Encrypt(w, r, o));
  }
  return bool(Decrypt(w, r, {&sec}, "", {}));
}

bool RnpCommand(const std::string& keyfile, const std::string& fpr, const std::string& in,
                const std::string& out, bool encrypt) {
  std::string cmd = "rnp --notty --keyfile '" + keyfile + "' --overwrite --output '" + out + "' ";
  if (encrypt) {
    cmd += "--encrypt -r " + fpr + " -z 0 --cipher AES256 '" + in + "'";
  } else {
    cmd += "--decrypt '" + in + "'";
  }
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// librnp alone: file input and output, the same key and settings.
bool Bare(const std::string& keyData, const std::string& fpr, const std::string& in,
          const std::string& out, bool encrypt) {
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return false;
  rnp_input_t keys = nullptr;
  rnp_input_from_memory(&keys, reinterpret_cast<const uint8_t*>(keyData.data()), keyData.size(),
                        false);
  bool ok = rnp_import_keys(ffi, keys, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS,
                            nullptr) == RNP_SUCCESS;
  rnp_input_destroy(keys);
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  ok = ok && rnp_input_from_path(&input, in.c_str()) == RNP_SUCCESS &&
       rnp_output_to_path(&output, out.c_str()) == RNP_SUCCESS;
  if (ok && encrypt) {
    rnp_op_encrypt_t op = nullptr;
    rnp_key_handle_t key = nullptr;
    ok = rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &key) == RNP_SUCCESS &&
         rnp_op_encrypt_create(&op, ffi, input, output) == RNP_SUCCESS &&
         rnp_op_encrypt_add_recipient(op, key) == RNP_SUCCESS &&
         rnp_op_encrypt_set_cipher(op, "AES256") == RNP_SUCCESS &&
         rnp_op_encrypt_set_compression(op, "Uncompressed", 0) == RNP_SUCCESS &&
         rnp_op_encrypt_execute(op) == RNP_SUCCESS;
    rnp_op_encrypt_destroy(op);
    rnp_key_handle_destroy(key);
  } else if (ok) {
    rnp_op_verify_t op = nullptr;
    ok = rnp_op_verify_create(&op, ffi, input, output) == RNP_SUCCESS &&
         rnp_op_verify_execute(op) == RNP_SUCCESS;
    rnp_op_verify_destroy(op);
  }
  rnp_output_destroy(output);
  rnp_input_destroy(input);
  rnp_ffi_destroy(ffi);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
  const int kRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::path base =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  std::filesystem::path dir = base / ("kx-pgpx-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto at = [&](const char* name) { return (dir / name).string(); };

  auto key = GenerateKey("Bench", "", "bench@example.org", "curve25519", 0, {});
  if (!key) Die(key.error().Message());
  auto secText = key->ArmorPrivate("");
  auto pubText = key->ArmorPublic();
  if (!secText || !pubText) Die("cannot export the key");
  auto pub = ReadKey(*pubText, "");
  if (!pub) Die(pub.error().Message());
  std::string keyfile = at("key.asc");
  {
    FILE* f = std::fopen(keyfile.c_str(), "wb");
    std::fwrite(secText->data(), 1, secText->size(), f);
    std::fclose(f);
  }

  // Random input, so that nothing along the way profits from repetition.
  std::string input = at("input.bin");
  {
    FILE* f = std::fopen(input.c_str(), "wb");
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < mib; done++) {
      for (auto& v : block) v = rng();
      std::fwrite(block.data(), 1, block.size() * sizeof(uint64_t), f);
    }
    std::fclose(f);
  }
  double mb = double(mib) * 1048576.0 / 1e6;
  std::string fpr = key->Fingerprint();

  struct Side {
    const char* name;
    std::function<bool(bool)> run;  // encrypt (true) or decrypt the prepared file
    std::string encrypted;          // the file it encrypts to and decrypts from
    Times enc{1e30, 1e30}, dec{1e30, 1e30};
  };
  auto best = [](Times& b, Times t) {
    b.wall = std::min(b.wall, t.wall);
    b.cpu = std::min(b.cpu, t.cpu);
  };
  std::vector<Side> sides = {
      {"ours (stream)",
       [&](bool e) {
         return e ? StreamOp(input, at("ours.gpg"), true, *pub, *key)
                  : StreamOp(at("ours.gpg"), at("ours.out"), false, *pub, *key);
       },
       at("ours.gpg")},
      {"ours (file, flushed)",
       [&](bool e) {
         if (e) {
           EncryptOptions o;
           o.Recipients = {&*pub};
           return bool(EncryptPath(input, at("path.gpg"), o));
         }
         return bool(DecryptPath(at("path.gpg"), at("path.out"), {&*key}, "", {}));
       },
       at("path.gpg")},
      {"rnp command",
       [&](bool e) {
         return e ? RnpCommand(keyfile, fpr, input, at("rnp.gpg"), true)
                  : RnpCommand(keyfile, fpr, at("rnp.gpg"), at("rnp.out"), false);
       },
       at("rnp.gpg")},
      {"librnp bare",
       [&](bool e) {
         std::filesystem::remove(at(e ? "bare.gpg" : "bare.out"));
         return e ? Bare(*secText, fpr, input, at("bare.gpg"), true)
                  : Bare(*secText, fpr, at("bare.gpg"), at("bare.out"), false);
       },
       at("bare.gpg")},
  };
  // The sides take turns within each round, so that load from elsewhere on
  // the machine falls on all of them alike; the best round counts.
  // Each round starts with another side, and every input is read once
  // before it is timed, so that no side finds its input less cached than
  // another.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(size_t(round) + k) % sides.size()];
      Warm(input);
      best(s.enc, Timed([&] { return s.run(true); }));
    }
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(size_t(round) + k) % sides.size()];
      Warm(s.encrypted);
      best(s.dec, Timed([&] { return s.run(false); }));
    }
  }
  for (const char* out : {"ours.out", "path.out", "rnp.out", "bare.out"}) {
    if (std::filesystem::file_size(at(out)) != mib * 1048576)
      Die(std::string("wrong size: ") + out);
  }
  std::printf("%zu MiB, Curve25519 recipient, AES-256, no compression, best of %d rounds\n", mib,
              kRounds);
  std::printf("MB/s by wall time, and by CPU time (user and system) in brackets\n");
  std::printf("%-22s %24s %24s\n", "", "encrypt MB/s", "decrypt MB/s");
  for (const auto& s : sides) {
    std::printf("%-22s %12.1f (%9.1f) %12.1f (%9.1f)\n", s.name, mb / s.enc.wall, mb / s.enc.cpu,
                mb / s.dec.wall, mb / s.dec.cpu);
  }
  const Side &ours = sides[0], &path = sides[1], &rnp = sides[2], &bare = sides[3];
  auto ratio = [](const char* what, const char* who, double ourSecs, double peerSecs) {
    std::printf("RATIO %s (higher is better) %s/rnp = %.3f\n", what, who, peerSecs / ourSecs);
  };
  ratio("encrypt MB/s", "ours", ours.enc.wall, rnp.enc.wall);
  ratio("decrypt MB/s", "ours", ours.dec.wall, rnp.dec.wall);
  ratio("encrypt MB/s by CPU time", "ours", ours.enc.cpu, rnp.enc.cpu);
  ratio("decrypt MB/s by CPU time", "ours", ours.dec.cpu, rnp.dec.cpu);
  ratio("encrypt MB/s, file form with flush", "ours", path.enc.wall, rnp.enc.wall);
  ratio("decrypt MB/s, file form with flush", "ours", path.dec.wall, rnp.dec.wall);
  ratio("encrypt MB/s, bare librnp floor", "bare", bare.enc.wall, rnp.enc.wall);
  ratio("decrypt MB/s, bare librnp floor", "bare", bare.dec.wall, rnp.dec.wall);
  std::filesystem::remove_all(dir);
  return 0;
}
