// VirtualFileSystem: one storage backend of a site (local disk, SFTP server,
// S3, Azure Blob, Google Cloud Storage or a remote agent), stored in
// collection "VFS" of the site database. Accounts name it from their home
// and virtual folders.
//
// Secrets: the backend settings ("targetPayload", a JSON object text) and
// the at-rest passphrase are sealed secrets. A password given in an SFTP
// target URL, and the "privateKey" and "privateKeyPass" query values of such
// a URL, are moved into the sealed settings at save, so that no secret is
// stored or shown in the target text. The redacted forms never carry a
// secret in clear, and a redacted copy can never be saved.
//
// Thread-safety: records are plain values owned by the caller; the
// operations keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/secret.h"
#include "kx-shared/model/kvstore.h"
#include "kx-shared/model/record_exchange.h"
#include "platform/errors.h"

namespace kxshared::model {

// A Secret whose JSON reader also takes null (Blank) and a JSON string: the
// settings given in clear (Plain), the empty string being Blank.
struct VFSPayloadSecret : public kitbag::Secret {};

struct VFSQuota {
  uint64_t Soft = 0;
  uint64_t Hard = 0;
  std::string SoftSI;
  std::string HardSI;
  bool operator==(const VFSQuota&) const = default;
};
KX_RECORD_FIELDS(VFSQuota, jsonrec::F("soft", &VFSQuota::Soft, jsonrec::kOmitEmpty),
                 jsonrec::F("hard", &VFSQuota::Hard, jsonrec::kOmitEmpty),
                 jsonrec::F("softSI", &VFSQuota::SoftSI), jsonrec::F("hardSI", &VFSQuota::HardSI))

// The nine payload keys that hold secrets.
const std::vector<std::string>& VFSPayloadSecretKeys();

struct VirtualFileSystem {
  std::string ID;
  std::string Name;
  std::string Type;  // "Disk", "SFTP", "S3", "Azure", "GCP", "ZL4T"
  std::string Target;
  VFSPayloadSecret TargetPayload;
  bool Encrypt = false;
  kitbag::Secret PassPhrase;
  VFSQuota Quota;
  int64_t UsedQuota = 0;
  std::string SymlinkPolicy;     // "nowhere", "insideRoot", "anywhere"
  bool secretsRedacted = false;  // not serialised

  // Sanitize, then validate; reaches nothing outside the record.
  platform::Status Check(std::string_view site);
  platform::Status Save(const ModelServices& svc, std::string_view site);
  platform::Status SaveIfNotExist(const ModelServices& svc, std::string_view site);
  platform::Status Delete(const ModelServices& svc, std::string_view site);
  platform::Status CheckDelete(const ModelServices& svc, std::string_view site) const;
  platform::Status UpdateUsedQuota(const ModelServices& svc, std::string_view site, int64_t bytes);
  platform::Status Patch(const Doc* patch);
  platform::Status EnforceEncryptionImmutability(const VirtualFileSystem& stored, const Doc& patch);
  platform::Status MergePayloadKeepCurrent(const VirtualFileSystem& stored);
  void RedactTargetPayload();
  void RedactTargetURL();
  // The passphrase redaction of the listings.
  void RedactPassPhrase();
  std::string GetSafeTargetString() const;
  platform::Result<std::string> PayloadJSON() const;
  platform::Result<bool> ConvertQuotas(const ModelServices& svc, std::string_view site);

  platform::Status sanitize();
  platform::Status validate() const;
};
// secretsRedacted is not stored.
KX_RECORD_FIELDS(VirtualFileSystem, jsonrec::F("_id", &VirtualFileSystem::ID),
                 jsonrec::F("name", &VirtualFileSystem::Name),
                 jsonrec::F("type", &VirtualFileSystem::Type),
                 jsonrec::F("target", &VirtualFileSystem::Target),
                 jsonrec::F("targetPayload", &VirtualFileSystem::TargetPayload),
                 jsonrec::F("encrypt", &VirtualFileSystem::Encrypt),
                 jsonrec::F("passPhrase", &VirtualFileSystem::PassPhrase),
                 jsonrec::F("quota", &VirtualFileSystem::Quota),
                 jsonrec::F("usedQuota", &VirtualFileSystem::UsedQuota),
                 jsonrec::F("symlinkPolicy", &VirtualFileSystem::SymlinkPolicy))

platform::Status VFSLoad(const ModelServices& svc, VirtualFileSystem& out, std::string_view site,
                         std::string_view id);
platform::Result<std::vector<VirtualFileSystem>> LoadAllVFSsSkipLim(const ModelServices& svc,
                                                                    std::string_view site,
                                                                    int64_t skip, int64_t limit,
                                                                    int direction);
platform::Result<std::vector<VirtualFileSystem>> LoadAndRedactAllVFSs(const ModelServices& svc,
                                                                      std::string_view site,
                                                                      int64_t skip, int64_t limit,
                                                                      int direction);

// The password of a URL's user part: (URL without the password, password)
// when there is one; nullopt when the URL does not parse, has no user part
// or no password. The user part is dropped when the user name is empty.
struct ExtractedPassword {
  std::string url;
  std::string password;
};
std::optional<ExtractedPassword> extractSFTPURLPassword(std::string_view target);

// The "VFS" entry of the configuration backup.
class VFSExchange final : public Exchangeable {
 public:
  explicit VFSExchange(std::shared_ptr<const ModelServices> svc) : svc_(std::move(svc)) {}
  platform::Result<std::optional<std::string>> backup(std::string_view site) override;
  platform::Status cleanup() override { return {}; }
  platform::Status restore(std::string_view site, std::string_view data, std::string_view version,
                           ImportLog& log) override;

 private:
  std::shared_ptr<const ModelServices> svc_;
};

void to_json(Doc& j, const VFSPayloadSecret& s);
void from_json(const Doc& j, VFSPayloadSecret& s);
// A record that is not a JSON object (nor null) is refused; a null
// "targetPayload" reads as a blank payload.
void from_json(const Doc& j, VirtualFileSystem& v);

}  // namespace kxshared::model
