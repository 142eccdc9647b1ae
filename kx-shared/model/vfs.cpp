#include "kx-shared/model/vfs.h"

#include <algorithm>

#include "kx-shared/model/bytesize.h"
#include "kx-shared/model/record_json.h"
#include "kx-shared/model/record_patch.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/textutil.h"
#include "kx-shared/model/validation_rules.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "quilla/ids.h"

namespace kxshared::model {
namespace {

using platform::Fail;
using platform::errors::Errorf;
namespace ss = kitbag::secret_status;

constexpr std::string_view kColl = "VFS";

// The pieces of "scheme://[userinfo@]host[/path][?query][#fragment]".
struct URLParts {
  std::string prefix;  // "scheme://"
  bool hasUser = false;
  std::string rawUser;  // user name as written (escaped form)
  bool hasPassword = false;
  std::string rawPassword;
  std::string hostAndRest;  // everything after the user part
};

bool IsUserinfoChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = platform::HexDigitValue(s[i + 1]), b = platform::HexDigitValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts p;
  if (url.substr(colon + 1, 2) != "//") {
    p.prefix = std::string(url.substr(0, colon + 1));
    p.hostAndRest = std::string(url.substr(colon + 1));
    return p;
  }
  p.prefix = std::string(url.substr(0, colon + 3));
  std::string_view rest = url.substr(colon + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!IsUserinfoChar(c)) return std::nullopt;
    }
    p.hasUser = true;
    size_t pc = userinfo.find(':');
    p.rawUser = std::string(userinfo.substr(0, pc));
    if (pc != std::string_view::npos) {
      p.hasPassword = true;
      p.rawPassword = std::string(userinfo.substr(pc + 1));
    }
    if (!PercentDecode(p.rawUser, false) || !PercentDecode(p.rawPassword, false)) {
      return std::nullopt;
    }
    rest.remove_prefix(at + 1);
  }
  p.hostAndRest = std::string(rest);
  return p;
}

std::string JoinURL(const URLParts& p, bool withUser) {
  std::string out = p.prefix;
  if (withUser && !p.rawUser.empty()) out += p.rawUser + "@";
  return out + p.hostAndRest;
}

// Removes query keys from a URL text; returns the removed values.
std::vector<std::pair<std::string, std::string>> TakeQueryValues(
    std::string& url, const std::vector<std::string_view>& keys) {
  std::vector<std::pair<std::string, std::string>> taken;
  size_t q = url.find('?');
  if (q == std::string::npos) return taken;
  size_t h = url.find('#', q);
  std::string query = url.substr(q + 1, h == std::string::npos ? std::string::npos : h - q - 1);
  std::string tail = h == std::string::npos ? "" : url.substr(h);
  std::vector<std::string> kept;
  for (const auto& pair : SplitString(query, '&')) {
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    if (k && std::find(keys.begin(), keys.end(), *k) != keys.end()) {
      auto v = eq == std::string::npos ? std::optional<std::string>("")
                                       : PercentDecode(pair.substr(eq + 1), true);
      taken.emplace_back(*k, v.value_or(""));
      continue;
    }
    kept.push_back(pair);
  }
  if (taken.empty()) return taken;
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? "&" : "") + kept[i];
  url = url.substr(0, q) + (joined.empty() ? "" : "?" + joined) + tail;
  return taken;
}

// The payload as a JSON object; an unreadable or empty payload gives {}.
nlohmann::json PayloadObjectOrEmpty(const kitbag::Secret& s) {
  auto clear = s.Get();
  if (!clear || clear->empty()) return nlohmann::json::object();
  try {
    auto j = nlohmann::json::parse(*clear);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

platform::Result<std::string> WriteObject(const nlohmann::json& j) {
  return platform::MarshalJson(j);
}

// Sets the secret settings given in the target URL into the payload unless
// the payload already holds a non-empty value.
void MergeIntoPayload(VFSPayloadSecret& payload,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  if (payload.IsRedacted()) return;  // refused at sealing; keep what is stored
  nlohmann::json obj = PayloadObjectOrEmpty(payload);
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) obj[key] = value;
  }
  auto text = WriteObject(obj);
  if (!text) return;
  payload.Status = std::string(ss::kPlain);
  payload.Payload = *text;
}

platform::Error RedactedSaveBlocked(std::string text, std::string secretName) {
  return NewUIError(400, "model.secret.redactedSaveBlocked", std::move(text),
                    {{"secretName", std::move(secretName)}});
}

const std::vector<std::string_view> kSecretQueryKeys = {"privateKey", "privateKeyPass"};

}  // namespace

const std::vector<std::string>& VFSPayloadSecretKeys() {
  static const auto* keys = new std::vector<std::string>{
      "password",    "private_key", "private_key_pass", "access_key",     "access_secret",
      "account_key", "sas_token",   "credentials_json", "encryption_pass"};
  return *keys;
}

std::optional<ExtractedPassword> extractSFTPURLPassword(std::string_view target) {
  auto p = SplitURL(target);
  if (!p || !p->hasUser || !p->hasPassword) return std::nullopt;
  return ExtractedPassword{JoinURL(*p, true), *PercentDecode(p->rawPassword, false)};
}

// ---- sanitize / validate ---------------------------------------------------

platform::Status VirtualFileSystem::sanitize() {
  if (secretsRedacted) {
    return Fail(RedactedSaveBlocked(
        "cannot save a virtual file system whose secrets were redacted for a client",
        "targetPayload"));
  }
  if (ID.empty()) ID = quilla::UID();

  auto parse = [](std::string& text) -> uint64_t {
    auto v = ParseByteSize(text);
    if (!v || *v == 0) {
      text.clear();
      return 0;
    }
    return *v;
  };
  uint64_t soft = parse(Quota.SoftSI);
  uint64_t hard = parse(Quota.HardSI);
  if (hard < soft) {
    std::swap(soft, hard);
    std::swap(Quota.SoftSI, Quota.HardSI);
  }
  Quota.Soft = soft;
  Quota.Hard = hard;

  if (SymlinkPolicy.empty()) SymlinkPolicy = "anywhere";

  if (Encrypt) {
    if (PassPhrase.IsPlain()) {
      if (auto st = PassPhrase.Encrypt(); !st) return st;
    } else if (PassPhrase.IsRedacted()) {
      return Fail(RedactedSaveBlocked("cannot save a redacted passphrase", "passphrase"));
    }
  } else {
    PassPhrase.BlankOut();
  }

  if (Type == "SFTP") {
    std::vector<std::pair<std::string, std::string>> moved;
    if (auto ex = extractSFTPURLPassword(Target)) {
      Target = ex->url;
      moved.emplace_back("password", ex->password);
    }
    std::string t = Target;
    auto q = TakeQueryValues(t, kSecretQueryKeys);
    if (!q.empty() && !TargetPayload.IsRedacted()) {
      Target = t;
      for (auto& [k, v] : q)
        moved.emplace_back(k == "privateKey" ? "private_key" : "private_key_pass", v);
    }
    if (!moved.empty()) MergeIntoPayload(TargetPayload, moved);
  }

  if (TargetPayload.IsPlain()) {
    if (auto st = TargetPayload.Encrypt(); !st) return st;
  } else if (TargetPayload.IsRedacted()) {
    return Fail(RedactedSaveBlocked("cannot save a redacted target payload", "targetPayload"));
  }
  return {};
}

platform::Status VirtualFileSystem::validate() const {
  ValidationErrorEx v;
  auto notEmpty = [&](const std::string& key, const std::string& value) {
    if (value.empty()) v.AddError(key, NotEmptyMessage(HumanizeKey(key)));
  };
  auto oneOf = [&](const std::string& key, const std::string& value,
                   std::initializer_list<std::string_view> allowed) {
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      v.AddError(key, NotValidMessage(HumanizeKey(key)));
    }
  };
  notEmpty("id", ID);
  notEmpty("name", Name);
  oneOf("type", Type, {"Disk", "SFTP", "S3", "Azure", "GCP", "ZL4T"});
  notEmpty("target", Target);
  oneOf("symlinkPolicy", SymlinkPolicy, {"nowhere", "insideRoot", "anywhere"});
  if (Encrypt) {
    if (PassPhrase.Payload.empty()) v.AddError("passPhrase.payload", NotEmptyMessage("is empty"));
    if (PassPhrase.Status != ss::kEncrypted) {
      v.AddError("passPhrase.status", EqualToMessage("is not Encrypted", ss::kEncrypted));
    }
  } else {
    if (!PassPhrase.Payload.empty()) {
      v.AddError("passPhrase.payload", MustBeEmptyMessage("is not empty"));
    }
    if (PassPhrase.Status != ss::kBlank) {
      v.AddError("passPhrase.status", EqualToMessage("is not Blank", ss::kBlank));
    }
  }
  if (auto e = v.ToError()) return Fail(e);
  return {};
}

platform::Status VirtualFileSystem::Check(std::string_view) {
  if (auto st = sanitize(); !st) return st;
  return validate();
}

platform::Status VirtualFileSystem::Save(const ModelServices& svc, std::string_view site) {
  if (auto st = Check(site); !st) return st;
  auto doc = EncodeDoc(*this);
  if (!doc) return Fail(doc.error());
  return KVUpsert(svc, SiteDB(site), kColl, ID, *doc);
}

platform::Status VirtualFileSystem::SaveIfNotExist(const ModelServices& svc,
                                                   std::string_view site) {
  if (auto st = Check(site); !st) return st;
  auto doc = EncodeDoc(*this);
  if (!doc) return Fail(doc.error());
  return kvInsert(svc, SiteDB(site), kColl, ID, *doc, true);
}

platform::Status VFSLoad(const ModelServices& svc, VirtualFileSystem& out, std::string_view site,
                         std::string_view id) {
  auto d = KVGet(svc, SiteDB(site), kColl, id);
  if (!d) return Fail(d.error());
  auto v = DecodeDoc<VirtualFileSystem>(*d);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  if (out.SymlinkPolicy.empty()) out.SymlinkPolicy = "anywhere";
  return {};
}

platform::Status VirtualFileSystem::CheckDelete(const ModelServices& svc,
                                                std::string_view site) const {
  auto inUse = [] {
    return NewUIError(400, "model.vfs.delete.inUseByUsers",
                      "cannot delete VFS that's in use by one or more Users");
  };
  auto homes = KVGetAllOneCond(svc, SiteDB(site), "Users", "home.vfsId", "$eq", ID);
  if (!homes || !homes->empty()) return Fail(inUse());
  // Virtual folders name records too: deleting one of theirs would leave
  // accounts that fail their next save and folders the worker cannot serve.
  auto users = KVGetAllScrollSkipLim(svc, SiteDB(site), "Users", 0, 0, false);
  if (!users) return Fail(inUse());
  for (const auto& u : *users) {
    const Doc* folders = platform::JsonMember(u, "virtualFolders");
    if (!folders || !folders->is_object()) continue;
    for (const auto& [path, folder] : folders->items()) {
      const Doc* id = platform::JsonMember(folder, "vfsId");
      if (id && id->is_string() && id->get<std::string>() == ID) return Fail(inUse());
    }
  }
  return {};
}

platform::Status VirtualFileSystem::Delete(const ModelServices& svc, std::string_view site) {
  if (auto st = CheckDelete(svc, site); !st) return st;
  return KVDelete(svc, SiteDB(site), kColl, ID);
}

platform::Status VirtualFileSystem::UpdateUsedQuota(const ModelServices& svc, std::string_view site,
                                                    int64_t bytes) {
  UsedQuota = bytes;
  auto doc = EncodeDoc(*this);
  if (!doc) return Fail(doc.error());
  return KVUpdate(svc, SiteDB(site), kColl, ID, *doc);
}

platform::Result<std::vector<VirtualFileSystem>> LoadAllVFSsSkipLim(const ModelServices& svc,
                                                                    std::string_view site,
                                                                    int64_t skip, int64_t limit,
                                                                    int direction) {
  auto docs = KVGetAllScrollSkipLim(svc, SiteDB(site), kColl, skip, limit, direction == 1);
  if (!docs) return Fail(docs.error());
  auto all = DecodeDocs<VirtualFileSystem>(*docs);
  if (!all) return all;
  for (auto& v : *all) {
    if (v.SymlinkPolicy.empty()) v.SymlinkPolicy = "anywhere";
  }
  return all;
}

platform::Result<std::vector<VirtualFileSystem>> LoadAndRedactAllVFSs(const ModelServices& svc,
                                                                      std::string_view site,
                                                                      int64_t skip, int64_t limit,
                                                                      int direction) {
  auto all = LoadAllVFSsSkipLim(svc, site, skip, limit, direction);
  if (!all) return all;
  for (auto& v : *all) {
    v.RedactPassPhrase();
    v.RedactTargetPayload();
    v.RedactTargetURL();
  }
  return all;
}

void VirtualFileSystem::RedactPassPhrase() {
  if (PassPhrase.Status != ss::kBlank && !PassPhrase.Payload.empty()) {
    PassPhrase.Status = std::string(ss::kRedacted);
    PassPhrase.Payload.clear();
  }
}

// ---- patching and redaction --------------------------------------------------

platform::Status VirtualFileSystem::Patch(const Doc* patch) {
  VFSPayloadSecret keptPayload = TargetPayload;
  kitbag::Secret keptPass = PassPhrase;
  bool redactedFlag = secretsRedacted;
  if (auto st = ApplyPatchMap(*this, patch); !st) return st;
  secretsRedacted = redactedFlag;
  // Any status but these three (an empty one included) keeps the stored
  // settings.
  const std::string& status = TargetPayload.Status;
  if (status != ss::kBlank && status != ss::kPlain && status != ss::kEncrypted) {
    TargetPayload = keptPayload;
  }
  if (PassPhrase.Status == ss::kBlank) {
    PassPhrase.BlankOut();
  } else if (PassPhrase.Status == ss::kPlain) {
    if (PassPhrase.Payload.empty()) {
      PassPhrase.BlankOut();
    } else if (auto st = PassPhrase.Encrypt(); !st) {
      return st;
    }
  } else if (PassPhrase.Status != ss::kEncrypted) {
    PassPhrase = keptPass;
  }
  return {};
}

platform::Status VirtualFileSystem::EnforceEncryptionImmutability(const VirtualFileSystem& stored,
                                                                  const Doc& patch) {
  bool changes = false;
  if (const Doc* e = platform::JsonMember(patch, "encrypt");
      e && e->is_boolean() && e->get<bool>() != stored.Encrypt) {
    changes = true;
  }
  if (const Doc* p = platform::JsonMember(patch, "passPhrase"); p && p->is_object()) {
    const Doc* st = platform::JsonMember(*p, "status");
    const Doc* pl = platform::JsonMember(*p, "payload");
    if (st && st->is_string() && st->get<std::string>() == ss::kPlain && pl && pl->is_string() &&
        !pl->get<std::string>().empty()) {
      changes = true;
    }
  }
  if (changes) {
    return Fail(NewUIError(400, "model.vfs.encryptionImmutable",
                           "at rest encryption settings cannot be changed after a VFS has been "
                           "created"));
  }
  Encrypt = stored.Encrypt;
  PassPhrase = stored.PassPhrase;
  return {};
}

platform::Status VirtualFileSystem::MergePayloadKeepCurrent(const VirtualFileSystem& stored) {
  if (!TargetPayload.IsPlain()) return {};
  auto clear = TargetPayload.Get();
  if (!clear) return Fail(clear.error());
  nlohmann::json in = nlohmann::json::object();
  if (!clear->empty()) {
    try {
      in = nlohmann::json::parse(*clear);
    } catch (const std::exception& e) {
      return Fail(platform::errors::New(e.what()));
    }
    if (!in.is_object()) return Fail(platform::errors::New("target payload is not a JSON object"));
  }
  auto storedClear = stored.TargetPayload.Get();
  if (!storedClear) return Fail(storedClear.error());
  nlohmann::json old = nlohmann::json::object();
  if (!storedClear->empty()) {
    try {
      old = nlohmann::json::parse(*storedClear);
    } catch (const std::exception&) {
      old = nlohmann::json::object();
    }
    if (!old.is_object()) old = nlohmann::json::object();
  }
  for (const auto& key : VFSPayloadSecretKeys()) {
    auto it = in.find(key);
    if (it == in.end()) continue;
    if (it->is_string() && !it->get<std::string>().empty()) continue;
    if (auto o = old.find(key); o != old.end()) *it = *o;
  }
  auto text = WriteObject(in);
  if (!text) return Fail(text.error());
  TargetPayload.Status = std::string(ss::kPlain);
  TargetPayload.Payload = *text;
  return {};
}

void VirtualFileSystem::RedactTargetPayload() {
  secretsRedacted = true;
  auto clear = TargetPayload.Get();
  nlohmann::json obj;
  bool ok = false;
  if (clear && !clear->empty()) {
    try {
      obj = nlohmann::json::parse(*clear);
      ok = obj.is_object() && !obj.empty();
    } catch (const std::exception&) {
    }
  }
  if (ok) {
    for (const auto& key : VFSPayloadSecretKeys()) {
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      if (it->is_string() && !it->get<std::string>().empty()) {
        *it = "";
      } else {
        obj.erase(it);
      }
    }
    if (auto text = WriteObject(obj)) {
      TargetPayload.Status = std::string(ss::kPlain);
      TargetPayload.Payload = *text;
      return;
    }
  }
  TargetPayload.BlankOut();
}

void VirtualFileSystem::RedactTargetURL() {
  if (Type != "SFTP") return;
  std::string t = Target;
  bool changed = false;
  if (auto ex = extractSFTPURLPassword(t)) {
    t = ex->url;
    changed = true;
  }
  if (!TakeQueryValues(t, kSecretQueryKeys).empty()) changed = true;
  if (changed) {
    Target = t;
    secretsRedacted = true;
  }
}

std::string VirtualFileSystem::GetSafeTargetString() const {
  if (Type != "SFTP") return Target;
  auto p = SplitURL(Target);
  if (!p) return "wrong target URL";
  std::string t = JoinURL(*p, false);
  TakeQueryValues(t, kSecretQueryKeys);
  return t;
}

platform::Result<std::string> VirtualFileSystem::PayloadJSON() const { return TargetPayload.Get(); }

platform::Result<bool> VirtualFileSystem::ConvertQuotas(const ModelServices& svc,
                                                        std::string_view site) {
  bool changed = false;
  if (Quota.Soft != 0 && Quota.SoftSI.empty()) {
    Quota.SoftSI = FormatMetricBytes(Quota.Soft);
    changed = true;
  }
  if (Quota.Hard != 0 && Quota.HardSI.empty()) {
    Quota.HardSI = FormatMetricBytes(Quota.Hard);
    changed = true;
  }
  if (!changed) return false;
  if (auto st = Save(svc, site); !st) return Fail(st.error());
  return true;
}

// ---- backup ----------------------------------------------------------------

platform::Result<std::optional<std::string>> VFSExchange::backup(std::string_view site) {
  if (site.empty()) return std::optional<std::string>();
  auto all = LoadAllVFSsSkipLim(*svc_, site, 0, 0, 0);
  if (!all) return Fail(all.error());
  return BackupArray(*all);
}

platform::Status VFSExchange::restore(std::string_view site, std::string_view data,
                                      std::string_view, ImportLog& log) {
  if (site.empty()) {
    log.Add("error", "", "cannot restore VFS for unknown vsite");
    return {};
  }
  auto records = RestoreArray<VirtualFileSystem>(data, site, "VFS", log);
  if (!records) return Fail(records.error());
  return restoreRecords<VirtualFileSystem>(
      *records, "vfs", site, log, [](const VirtualFileSystem& v) { return v.ID; },
      [&](VirtualFileSystem& v) { return v.Save(*svc_, site); });
}

// ---- JSON ------------------------------------------------------------------

void to_json(Doc& j, const VFSPayloadSecret& s) {
  kitbag::to_json(j, static_cast<const kitbag::Secret&>(s));
}

void from_json(const Doc& j, VFSPayloadSecret& s) {
  if (j.is_null()) {
    s.BlankOut();
    return;
  }
  if (j.is_string()) {
    // The settings given in clear; only the empty string is blank.
    const auto& text = j.get_ref<const std::string&>();
    if (text.empty()) {
      s.BlankOut();
    } else {
      s.Status = std::string(ss::kPlain);
      s.Payload = text;
    }
    return;
  }
  kitbag::from_json(j, static_cast<kitbag::Secret&>(s));
}

void from_json(const Doc& j, VirtualFileSystem& v) {
  if (j.is_null()) return;
  RequireObject(j, "a VFS");
  ReadRecordFields(j, v);
  if (const Doc* m = platform::JsonMember(j, "targetPayload"); m && m->is_null()) {
    v.TargetPayload.BlankOut();
  }
}

}  // namespace kxshared::model
