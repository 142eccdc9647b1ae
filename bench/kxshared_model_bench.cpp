// Account model hot paths against their anchors on the same machine:
// - PasswordType::Check of a "default" PBKDF2 record against OpenSSL's own
//   PKCS5_PBKDF2_HMAC with the same parameters (the same primitive: expect
//   a ratio close to 1; lower is better);
// - HasPermissionsForPathEx over 50 folders and 50 overrides (5 wildcards)
//   on 6-level paths against a naive reference that re-cleans and scans the
//   lists with string copies for every query (lower is better).
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kitbag/pathclean.h"
#include "kx-shared/model/password.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/user.h"

using namespace kxshared::model;
using Clock = std::chrono::steady_clock;

template <class F>
double NsPerOp(int n, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

volatile bool sink;

int main() {
  const ModelServices svc;  // no log sink: trace lines cost nothing
  PasswordType p;
  p.Set("correct horse battery", "default");
  const int kChecks = 20;
  double ours = NsPerOp(kChecks, [&](int) { sink = p.Check(svc, "correct horse battery"); });
  double anchor = NsPerOp(kChecks, [&](int) {
    unsigned char out[64];
    const std::string pw = "correct horse battery";
    PKCS5_PBKDF2_HMAC(pw.data(), pw.size(),
                      reinterpret_cast<const unsigned char*>(p.BinarySalt.data()),
                      p.BinarySalt.size(), 210000, EVP_sha512(), 64, out);
    sink = out[0] == 0;
  });
  std::printf(
      "PasswordType::Check default (PBKDF2-SHA512 210000): %.1f ms/check, %.1f checks/s/core\n",
      ours / 1e6, 1e9 / ours);
  std::printf("PKCS5_PBKDF2_HMAC same parameters:                 %.1f ms/derivation\n",
              anchor / 1e6);
  PasswordType fips;
  fips.Set("x", "fips140sha256");
  double fipsNs = NsPerOp(5, [&](int) { sink = fips.Check(svc, "x"); });
  std::printf("PasswordType::Check fips140sha256:                 %.1f ms/check (%.2fx default)\n",
              fipsNs / 1e6, fipsNs / ours);

  User u;
  u.Home = {"home", {"dirList"}, false, ""};
  for (int i = 0; i < 50; ++i) {
    u.VirtualFolders["/d" + std::to_string(i) + "/sub/mnt"] = {
        "fs", {"fileGet", "dirList"}, true, ""};
    std::string key = i < 5 ? "/d" + std::to_string(i) + "/*/x*.log"
                            : "/d" + std::to_string(i) + "/sub/mnt/o" + std::to_string(i);
    u.PermissionOverride[key] = {{"filePut"}};
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    paths.push_back("/d" + std::to_string(i % 60) + "/sub/mnt/o" + std::to_string(i % 60) +
                    "/e/file" + std::to_string(i));
  }
  const int kQueries = 200000;
  double perm = NsPerOp(kQueries, [&](int i) {
    sink = u.HasPermissionsForPathEx(svc, paths[i % paths.size()], "filePut", true, false);
  });
  double permFold = NsPerOp(kQueries / 4, [&](int i) {
    sink = u.HasPermissionsForPathEx(svc, paths[i % paths.size()], "filePut", true, true);
  });
  // Naive reference: copies every key, compares prefixes one by one, and
  // keeps no early exit.
  double naive = NsPerOp(kQueries, [&](int i) {
    std::string p = *kitbag::BetterPathCleaner(paths[i % paths.size()]);
    p = p.substr(0, p.rfind('/'));
    std::string best;
    std::vector<std::string> hit;
    for (auto [k, o] : u.PermissionOverride) {
      if ((p == k || p.rfind(k + "/", 0) == 0) && k.size() >= best.size()) {
        best = k;
        hit = o.Permissions;
      }
    }
    if (best.empty()) {
      for (auto [k, f] : u.VirtualFolders) {
        if ((p == k || p.rfind(k + "/", 0) == 0) && k.size() >= best.size()) {
          best = k;
          hit = f.Permissions;
        }
      }
    }
    bool ok = false;
    for (const auto& w : best.empty() ? u.Home.Permissions : hit) ok |= w == "filePut";
    sink = ok;
  });
  std::printf("HasPermissionsForPathEx (50 folders, 50 overrides): %.2f us/query, folded %.2f us\n",
              perm / 1e3, permFold / 1e3);
  std::printf("naive linear reference:                            %.2f us/query\n", naive / 1e3);
  std::printf("RATIO password check time (lower is better) ours/openssl-pbkdf2 = %.3f\n",
              ours / anchor);
  std::printf("RATIO permission query time (lower is better) ours/naive-linear = %.3f\n",
              perm / naive);
  return 0;
}
