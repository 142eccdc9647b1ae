#include "kx-shared/model/user.h"

#include <algorithm>
#include <memory>

#include "kitbag/ipaddr.h"
#include "kitbag/ipnetlist.h"
#include "kitbag/pathcase.h"
#include "kitbag/pathlex.h"
#include "kx-shared/model/language.h"
#include "kx-shared/model/record_json.h"
#include "kx-shared/model/secondfactor.h"
#include "kx-shared/model/textutil.h"
#include "kx-shared/model/unicode_class.h"
#include "platform/ascii.h"
#include "platform/hex.h"
#include "quilla/ids.h"

namespace kxshared::model {
namespace {

using platform::Error;
using platform::Fail;
using platform::errors::Errorf;
namespace pv = password_version;
namespace ss = kitbag::secret_status;

constexpr std::string_view kColl = "Users";
constexpr std::string_view kSvc = "Users";

template <class T>
void Dedupe(std::vector<T>& v) {
  std::vector<T> out;
  for (auto& x : v) {
    if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  }
  v = std::move(out);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Logs "+ name" now and "- name" when the scope ends.
struct Trace {
  Trace(const LogSink& log, const char* name) : log_(log), name_(name) {
    LogWithCallback(log_, "Trace", kSvc, Error(), "+ %s", name_);
  }
  ~Trace() { LogWithCallback(log_, "Trace", kSvc, Error(), "- %s", name_); }
  const LogSink& log_;
  const char* name_;
};

// Re-keys a map by the cleaned rooted form of its keys and drops "/". When
// two keys clean to one path, the entry whose key was already clean wins,
// else the first in key order.
template <class V>
void CleanKeys(std::map<std::string, V>& m) {
  std::map<std::string, V> out;
  for (auto& [k, v] : m) {
    std::string ck = EnsureCleanRootBasedPosixPath(k);
    auto it = out.find(ck);
    if (it == out.end() || ck == k) out[ck] = v;
  }
  out.erase("/");
  m = std::move(out);
}

void ResetPassword(PasswordType& p) { p.SetToNone(); }

struct CIDR {
  kitbag::IPAddr net;
  int bits = 0;
  bool v4 = false;
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  auto ip = kitbag::IPAddr::Parse(addr);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  bool v4 = addr.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, bits, v4};
}

bool CIDRContains(const CIDR& c, const kitbag::IPAddr& ip) {
  // An IPv4 network holds IPv4 (and IPv4-mapped) addresses only.
  if (c.v4 != ip.Has4() && c.v4) return false;
  int bits = c.v4 ? c.bits + 96 : c.bits;
  for (int i = 0; i < 16; ++i) {
    int take = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = take == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - take));
    if ((c.net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

Error RefUIError(std::string code, std::string text, nlohmann::ordered_json params) {
  return NewUIError(400, std::move(code), std::move(text), std::move(params));
}

}  // namespace

const std::vector<std::string>& UserEventNames() {
  static const auto* names = new std::vector<std::string>{"OnNewConnection",
                                                          "BeforeSendSoftwareID",
                                                          "OnShieldStrike",
                                                          "OnShieldBan",
                                                          "OnShieldBanHit",
                                                          "OnAuthRequest",
                                                          "OnAuthRequestAllowed",
                                                          "OnAuthRequestDenied",
                                                          "OnAuthPassword",
                                                          "OnAuthPKI",
                                                          "OnAuthInteractiveSetQuestions",
                                                          "OnAuthInteractive",
                                                          "OnAuthFail",
                                                          "OnAuthSuccess",
                                                          "BeforeOpenSFTP",
                                                          "BeforeOpenShell",
                                                          "BeforeOpenCmd",
                                                          "BeforeOpenClientFwd",
                                                          "BeforeOpenServerFwd",
                                                          "BeforeMakeDir",
                                                          "BeforeListDir",
                                                          "BeforeSendDirListToClient",
                                                          "BeforeDeleteDir",
                                                          "BeforeRenameDir",
                                                          "BeforeDeleteFile",
                                                          "BeforeRenameFile",
                                                          "BeforeModifyFile",
                                                          "BeforeFileUpload",
                                                          "BeforeFileDownload",
                                                          "AfterMakeDir",
                                                          "AfterListDir",
                                                          "AfterDeleteDir",
                                                          "AfterRenameDir",
                                                          "AfterDeleteFile",
                                                          "AfterRenameFile",
                                                          "AfterModifyFile",
                                                          "AfterFileUpload",
                                                          "AfterFileDownload",
                                                          "OnUploadFail",
                                                          "OnDownloadFail",
                                                          "BeforeFileCombineRequest",
                                                          "AfterFileCombineRequest",
                                                          "BeforeAttrChange",
                                                          "AfterAttrChange",
                                                          "BeforeTimeChange",
                                                          "AfterTimeChange",
                                                          "OnCheckFileExist",
                                                          "OnFileSizeRequest",
                                                          "OnFileHashRequest",
                                                          "OnAvailDiskRequest",
                                                          "OnCustomSITECommand",
                                                          "OnConnectionClose",
                                                          "BeforeSymlink",
                                                          "AfterSymlink",
                                                          "OnQuotaExceeded",
                                                          "BeforeShrCreate",
                                                          "AfterShrCreate",
                                                          "BeforeShrAuthRequest",
                                                          "OnShrAuthRequestAllowed",
                                                          "OnShrAuthSuccess",
                                                          "BeforeShrFileUpload",
                                                          "AfterShrFileUpload",
                                                          "BeforeShrFileDownload",
                                                          "BeforeShrZipDownload",
                                                          "AfterShrFileDownload",
                                                          "AfterShrZipDownload",
                                                          "OnContentRejected"};
  return *names;
}

std::string MapFormerEventName(std::string_view event) {
  if (event == "OnProtectorStrike") return "OnShieldStrike";
  if (event == "OnBlocklistAdd") return "OnShieldBan";
  if (event == "OnBlocklistHit") return "OnShieldBanHit";
  return std::string(event);
}

const std::vector<std::string>& UserSubsystemWords() {
  static const auto* words =
      new std::vector<std::string>{"ssh2_shell", "ssh2_command", "ssh2_scp", "ssh2_sftp",    "ftp",
                                   "ftps",       "ftpes",        "https",    "https_sharing"};
  return *words;
}

std::string EnsureCleanRootBasedPosixPath(std::string_view path) {
  if (path.empty() || path == "/" || path == ".") return "/";
  std::string c = kitbag::slashpath::Clean(path);
  if (c.empty() || c == "/" || c == ".") return "/";
  if (c[0] != '/') c = kitbag::slashpath::Clean("/" + c);
  return c;
}

std::vector<std::string> GetDirsForPath(std::string_view path) {
  std::string p = EnsureCleanRootBasedPosixPath(path);
  std::vector<std::string> out{p};
  while (p != "/") {
    p = kitbag::slashpath::Dir(p);
    out.push_back(p);
  }
  return out;
}

// ---- small records ---------------------------------------------------------

bool SAList::Includes(std::string_view address) const {
  auto ip = kitbag::IPAddr::Parse(address);
  for (const auto& item : items) {
    if (item.IPorNetwork == address) return true;
    if (!ip) continue;
    if (auto c = ParseCIDR(item.IPorNetwork); c && CIDRContains(*c, *ip)) return true;
  }
  return false;
}

platform::Status EventHandler::check(const ModelServices& svc, std::string_view site) const {
  if (Script.empty()) {
    return Fail(RefUIError("model.eventHandler.script.required", "Script is required", {}));
  }
  if (!KVGet(svc, SiteDB(site), "Scripts", Script)) {
    return Fail(RefUIError("model.eventHandler.script.notFound",
                           platform::Sprintf("Script ID %s, not found in DB", Script),
                           {{"scriptId", Script}}));
  }
  return {};
}

void SSOAccountBinding::sanitize() {
  for (std::string* s :
       {&ProviderID, &Subject, &UsernameClaimValue, &EmailClaimValue, &LinkValue}) {
    *s = std::string(TrimSpace(*s));
  }
  if (!Enabled) RequireLocalMFAAfterSSO = false;
}

void SSOAccountBinding::validate(std::string_view prefix, ValidationErrorEx& v) const {
  if (Enabled && ProviderID.empty()) {
    v.AddError(std::string(prefix) + ".providerId",
               "SSO provider ID cannot be empty when SSO is enabled");
  }
}

// ---- sign-in methods ---------------------------------------------------------

std::vector<std::string> User::GetAllowedLoginMethods() const {
  std::vector<std::string> out;
  for (const auto& a : AuthTypes) {
    if (a == "Password") out.push_back("password");
    if (a == "PKI") out.push_back("publickey");
    if (a == "Keyboard-Interactive") out.push_back("keyboard-interactive");
  }
  return out;
}

namespace {
bool PasswordUsable(const PasswordType& p) {
  return p.Version != pv::kNone && p.Version != pv::kRedacted && !p.Payload.empty();
}
}  // namespace

bool User::HasLocalLoginMethod() const {
  if (PasswordUsable(Password) &&
      (Contains(AuthTypes, "Password") || Contains(AuthTypes, "Keyboard-Interactive"))) {
    return true;
  }
  return !SSHPubKeys.empty() && Contains(AuthTypes, "PKI");
}

bool User::hasUsableLoginMethod(const ModelServices& svc, std::string_view site) const {
  if (HasLocalLoginMethod()) return true;
  const UserRecordHooks& hooks = svc.userHooks;
  if (!hooks.countPasskeys) return false;
  auto n = hooks.countPasskeys(site, "User", ID);
  if (!n) {
    LogWithCallback(svc.log, "Error", kSvc, n.error(),
                    "user.hasUsableLoginMethod: cannot count passkeys for %s", ID);
    return true;
  }
  return *n > 0;
}

std::string User::describeLoginMethodGap() const {
  bool pw = PasswordUsable(Password);
  size_t keys = SSHPubKeys.size();
  std::string s;
  if (pw && keys > 0) {
    s = platform::Sprintf("it holds a password and %d SSH public key(s)", keys);
  } else if (pw) {
    s = "it holds a password and no SSH public key";
  } else if (keys > 0) {
    s = platform::Sprintf("it holds %d SSH public key(s) and no password", keys);
  } else {
    s = "it holds no password and no SSH public key";
  }
  s += "; ";
  if (AuthTypes.empty()) {
    s += "no authentication type is enabled";
  } else {
    s += "the authentication types enabled are: ";
    for (size_t i = 0; i < AuthTypes.size(); ++i) s += (i ? ", " : "") + AuthTypes[i];
  }
  return s;
}

platform::Status User::checkSSHKeys(const ModelServices& svc) {
  std::vector<SSHPubKey> out;
  for (SSHPubKey k : SSHPubKeys) {
    auto parsed = ParseSSH2OrAuthorizedKey(k.Key);
    if (!parsed) {
      auto ppk = ReadPuttyKeyFile(k.Key);
      if (!ppk) return Fail(ppk.error());
      auto pub = ParseSSHPublicKey(ppk->publicBlob);
      if (!pub) {
        LogWithCallback(svc.log, "Error", kSvc, pub.error(), "unable to parse public key from ppk");
        return Fail(pub.error());
      }
      if (pub->IsRSA() || pub->IsECDSA() || pub->IsEd25519()) {
        k.Key = pub->AuthorizedKeyLine();
        if (k.Name.empty()) k.Name = "Public key (" + k.Type + ")";
      }
      parsed = ParseSSH2OrAuthorizedKey(k.Key);
      if (!parsed) return Fail(parsed.error());
    }
    k.Fingerprint = parsed->key.FingerprintSHA256();
    k.Comment = parsed->comment;
    k.ID = platform::HexEncode(k.Fingerprint);
    bool dup =
        std::any_of(out.begin(), out.end(), [&](const SSHPubKey& o) { return o.ID == k.ID; });
    if (!dup) out.push_back(std::move(k));
  }
  SSHPubKeys = std::move(out);
  return {};
}

// ---- sanitize ----------------------------------------------------------------

platform::Status User::sanitize(const ModelServices& svc, std::string_view site) {
  Trace t(svc.log, "user.sanitize");
  ID = platform::ToLowerASCII(ID);
  ID = kitbag::FoldPathLower(ID);
  if (UID.empty()) UID = quilla::UID();
  PasskeyCount = 0;
  PreferredLanguage = NormalizePreferredLanguage(svc, PreferredLanguage);
  SSO.sanitize();
  if (CreatedAt.IsZero()) CreatedAt = Time::NowUTC();

  if (Type == "NormalUser") {
    if (Password.Version == pv::kNone) {
      ResetPassword(Password);
    } else if (Password.Version != pv::kPlain) {
      if (Password.Payload.empty()) {
        ResetPassword(Password);
      } else if (Password.ChangedAt.IsZero()) {
        Password.ChangedAt = Time::NowUTC();
      }
    }
  } else {
    ResetPassword(Password);
    PasswordMaxAgeDays = 0;
  }
  if (PasswordMaxAgeDays < 0) PasswordMaxAgeDays = 0;
  if (PasswordExpiryMode != "strict" && PasswordExpiryMode != "lax") PasswordExpiryMode = "strict";
  if (Type != "OIDCUser") CanUseAppPasswords.reset();

  Dedupe(AuthTypes);
  std::erase_if(AuthTypes, [](const std::string& a) {
    return a != "Password" && a != "PKI" && a != "Keyboard-Interactive";
  });
  if ((Type == "LDAPUser" || Type == "LDAPGroup") && !Contains(AuthTypes, "Password")) {
    AuthTypes.push_back("Password");
  }
  Dedupe(Subsystems);
  std::erase_if(Subsystems,
                [](const std::string& s) { return !Contains(UserSubsystemWords(), s); });
  std::erase_if(AllowedCommandSets, [](const std::string& s) { return s != "hash"; });

  Dedupe(Home.Permissions);
  for (auto& [k, f] : VirtualFolders) Dedupe(f.Permissions);
  CleanKeys(VirtualFolders);
  for (auto& [k, o] : PermissionOverride) Dedupe(o.Permissions);
  CleanKeys(PermissionOverride);

  if (AutoEnableDate.IsZero()) AutoEnable = false;
  if (AutoDisableDate.IsZero()) AutoDisable = false;
  for (auto& a : AllowList) a.IPorNetwork = std::string(TrimSpace(a.IPorNetwork));

  if (auto st = checkSSHKeys(svc); !st) return st;

  std::vector<EventHandler> handlers;
  for (EventHandler h : EventHandlers) {
    if (!h.check(svc, site)) continue;
    h.Event = MapFormerEventName(h.Event);
    if (!Contains(UserEventNames(), h.Event)) continue;
    if (h.Priority < 1) h.Priority = 10;
    if (h.ExecTimeoutSecs < 1) h.ExecTimeoutSecs = 30;
    handlers.push_back(std::move(h));
  }
  EventHandlers = std::move(handlers);

  std::erase_if(SpeedLimits, [](const SpeedLimit& s) { return !kitbag::IsIPorNetwork(s.Source); });

  if (AuthenticatorType == "NoAuthenticator") {
    AuthenticatorSecret.BlankOut();
    return {};
  }
  if (AuthenticatorSecret.Status == ss::kPlain) {
    if (auto st = AuthenticatorSecret.Encrypt(); !st) return st;
  } else if (AuthenticatorSecret.Status == ss::kRedacted) {
    return Fail(RefUIError("model.secret.redactedSaveBlocked",
                           "cannot save a redacted authenticator secret",
                           {{"secretName", "authenticator secret"}}));
  }
  return {};
}

// ---- validate ----------------------------------------------------------------

platform::Status User::validate(const ModelServices& svc, std::string_view site) {
  Trace t(svc.log, "user.validate");
  ValidationErrorEx rules;   // declarative rules
  ValidationErrorEx issues;  // coded issues
  if (ID.empty()) rules.AddError("id", NotEmptyMessage("Id"));
  if (ID != kitbag::FoldPathLower(ID)) {
    rules.AddError("id", "Username cannot contain uppercase characters");
  }
  const std::string db = SiteDB(site);

  if (Type == "NormalUser") {
    const std::string& v = Password.Version;
    if (v == pv::kPlain && !Password.Payload.empty()) {
      auto cfg = LoadSiteAccountSettings(svc, site);
      if (!cfg) return Fail(cfg.error());
      const PasswordComplexity& c = cfg->passComplexity;
      const std::string& pw = Password.Payload;
      bool ok = true;
      auto fail = [&](const char* code, std::string text, nlohmann::ordered_json params = {}) {
        ok = false;
        issues.AddIssue("password", code, std::move(text),
                        params.is_null() ? nlohmann::ordered_json::object() : std::move(params));
      };
      if (static_cast<int64_t>(pw.size()) < c.MinLength) {
        fail("model.password.minLength",
             platform::Sprintf("The password minimum length must be: %v", c.MinLength),
             {{"minLength", c.MinLength}});
      }
      if (c.RequireLower && !StringContainsClasses(pw, {UnicodeClass::kLl})) {
        fail("model.password.requireLowercase",
             "The password must contain at least one lowercase character");
      }
      if (c.RequireUpper && !StringContainsClasses(pw, {UnicodeClass::kLu, UnicodeClass::kLt})) {
        fail("model.password.requireUppercase",
             "The password must contain at least one uppercase character");
      }
      if (c.RequireNumber && !StringContainsClasses(pw, {UnicodeClass::kN})) {
        fail("model.password.requireNumber", "The password must contain at least one number");
      }
      if (c.RequireSpecial && !StringContainsClasses(pw, {UnicodeClass::kP, UnicodeClass::kS,
                                                          UnicodeClass::kZ, UnicodeClass::kM})) {
        fail("model.password.requireSpecial",
             "The password must contain at least one special character");
      }
      if (ok) {
        std::string mode = cfg->passStorageMode.empty() ? std::string(storage_mode::kDefault)
                                                        : cfg->passStorageMode;
        Password.Set(pw, mode);
        Password.ChangedAt = Time::NowUTC();
      }
    } else if (v == pv::kPlain) {
      rules.AddError("password", "Plain password cannot be an empty string");
    } else if ((v == pv::kPBKDF2 || v == pv::kV4Plus || v == pv::kBCrypt || v == pv::kLegacy ||
                v == pv::kImported) &&
               Password.Payload.empty()) {
      rules.AddError("password", "Encrypted password cannot be an empty string");
    } else if (v == pv::kRedacted && !Password.Payload.empty()) {
      rules.AddError("password", "Payload of Redacted passwords must be empty");
    } else if (v != pv::kNone && Password.Payload.empty()) {
      ResetPassword(Password);
    }
  }

  if (!KVExists(svc, db, "VFS", Home.VFSID)) {
    issues.AddIssue("home.vfsid", "model.user.homeVfs.notFound",
                    platform::Sprintf("Home VFS ID %s not found in DB", Home.VFSID),
                    {{"vfsId", Home.VFSID}});
  }
  for (const auto& [path, f] : VirtualFolders) {
    if (!KVExists(svc, db, "VFS", f.VFSID)) {
      issues.AddIssue("virtual_folders." + path + ".vfsid", "model.user.virtualFolderVfs.notFound",
                      platform::Sprintf("Virtual folder %s not found in DB", f.VFSID),
                      {{"vfsId", f.VFSID}});
    }
  }
  if ((Type == "LDAPUser" || Type == "LDAPGroup") &&
      !KVExists(svc, db, "LDAPConfigs", LDAPServerID)) {
    issues.AddIssue("ldap_server_id", "model.user.ldapServer.notFound",
                    platform::Sprintf("LDAPServer ID %s not found in DB", LDAPServerID),
                    {{"ldapServerId", LDAPServerID}});
  }
  if (Type == "OIDCUser") {
    SSO.validate("sso", rules);
    if (!SSO.Enabled) rules.AddError("sso.enabled", "SSO must be enabled for OIDC users");
    if (!SSO.ProviderID.empty() && !KVExists(svc, db, "SSOProviders", SSO.ProviderID)) {
      issues.AddIssue("sso.providerId", "model.user.ssoProvider.notFound",
                      platform::Sprintf("SSO provider ID %s not found in DB", SSO.ProviderID),
                      {{"ssoProviderId", SSO.ProviderID}});
    }
  }
  for (const auto& h : EventHandlers) {
    if (!h.check(svc, site)) {
      rules.AddError("event_handlers", "Script to be triggered by event-handler does not exist");
    }
  }
  if (Subsystems.empty()) {
    issues.AddIssue("subSystems", "model.user.subsystems.empty",
                    "user must be allowed to use at least one subsystem");
  }
  if (Type == "NormalUser" && !hasUsableLoginMethod(svc, site)) {
    issues.AddIssue("authTypes", "model.user.login.none",
                    "user has no way to sign in: give it a password, an SSH public key with PKI "
                    "authentication, or an enrolled passkey");
  }
  for (size_t i = 0; i < AllowList.size(); ++i) {
    const std::string& e = AllowList[i].IPorNetwork;
    if (!kitbag::IsIPorNetwork(e)) {
      issues.AddIssue("allowList." + std::to_string(i), "model.user.allowList.invalid",
                      platform::Sprintf("invalid IP address or network: %s", e), {{"entry", e}});
    }
  }
  if (Error e = MergeValidationErrorEx(rules.ToError(), issues)) return Fail(e);
  return {};
}

// ---- storage -----------------------------------------------------------------

platform::Result<UserPrepared> User::prepare(const ModelServices& svc, std::string_view site,
                                             bool restoring) {
  Trace t(svc.log, "user.prepare");
  UserPrepared p;
  if (auto st = UserLoad(svc, p.previous, site, ID); !st) p.loadErr = st.error();
  if (!p.loadErr && !p.previous.UID.empty()) UID = p.previous.UID;
  if (auto st = sanitize(svc, site); !st) return Fail(st.error());
  const UserRecordHooks& hooks = svc.userHooks;
  if (!restoring && hooks.settleAppPasswordPermission) {
    if (auto st = hooks.settleAppPasswordPermission(*this, p.loadErr ? nullptr : &p.previous, site);
        !st) {
      return Fail(st.error());
    }
  }
  auto v = validate(svc, site);
  if (!v && restoring) {
    const auto* ve = v.error().As<ValidationErrorEx>();
    if (ve && ve->errors.size() == 1 && ve->errors.count("authTypes") &&
        ve->issues.count("authTypes") && ve->issues.at("authTypes").size() == 1 &&
        ve->issues.at("authTypes")[0].code == "model.user.login.none") {
      v = {};
    }
  }
  if (!v) return Fail(v.error());
  return p;
}

platform::Status User::Check(const ModelServices& svc, std::string_view site) {
  auto p = prepare(svc, site, false);
  if (!p) return Fail(p.error());
  return {};
}

platform::Status User::Save(const ModelServices& svc, std::string_view site) {
  return save(svc, site, false);
}

platform::Status User::save(const ModelServices& svc, std::string_view site, bool restoring) {
  Trace t(svc.log, "user.save");
  auto p = prepare(svc, site, restoring);
  if (!p) return Fail(p.error());
  if (auto st =
          syncSecondFactor(svc, site, "usr", ID, p->loadErr, p->previous.AuthenticatorType,
                           AuthenticatorType, p->previous.AuthenticatorSecret, AuthenticatorSecret);
      !st) {
    return st;
  }
  auto doc = EncodeDoc(*this);
  if (!doc) return Fail(doc.error());
  return KVUpsert(svc, SiteDB(site), kColl, ID, *doc);
}

platform::Status User::SaveIfNotExist(const ModelServices& svc, std::string_view site) {
  Trace t(svc.log, "user.SaveIfNotExist");
  if (auto st = sanitize(svc, site); !st) return st;
  const UserRecordHooks& hooks = svc.userHooks;
  if (hooks.settleAppPasswordPermission) {
    if (auto st = hooks.settleAppPasswordPermission(*this, nullptr, site); !st) return st;
  }
  if (auto st = validate(svc, site); !st) return st;
  auto doc = EncodeDoc(*this);
  if (!doc) return Fail(doc.error());
  return kvInsert(svc, SiteDB(site), kColl, ID, *doc, true);
}

platform::Status UserLoad(const ModelServices& svc, User& out, std::string_view site,
                          std::string_view name) {
  auto d = KVGet(svc, SiteDB(site), kColl, kitbag::FoldPathLower(platform::ToLowerASCII(name)));
  if (!d) return Fail(d.error());
  auto u = DecodeDoc<User>(*d);
  if (!u) return Fail(u.error());
  out = std::move(*u);
  return {};
}

platform::Status User::Delete(const ModelServices& svc, std::string_view site) {
  Trace t(svc.log, "user.Delete");
  const UserRecordHooks& hooks = svc.userHooks;
  if (hooks.deletePasskeys) {
    if (auto st = hooks.deletePasskeys(site, "User", ID); !st) {
      return Fail(Errorf("revoke passkeys for user %s: %w", ID, st.error()));
    }
  }
  if (hooks.appPasswordIDsForUser) {
    auto ids = hooks.appPasswordIDsForUser(site, ID);
    if (!ids && !IsDocumentNotFound(ids.error())) {
      return Fail(Errorf("load app passwords for user %s: %w", ID, ids.error()));
    }
    if (ids) {
      for (const auto& id : *ids) {
        if (auto st = KVDelete(svc, SiteDB(site), "UserAppPasswords", id); !st) {
          return Fail(Errorf("revoke app password for user %s: %w", ID, st.error()));
        }
      }
    }
  }
  return KVDelete(svc, SiteDB(site), kColl, ID);
}

platform::Result<std::vector<User>> UserLoadAllSkipLim(const ModelServices& svc,
                                                       std::string_view site, int64_t skip,
                                                       int64_t limit, int direction) {
  auto docs = KVGetAllScrollSkipLim(svc, SiteDB(site), kColl, skip, limit, direction == 1);
  if (!docs) return Fail(docs.error());
  std::vector<User> out;
  for (const auto& d : *docs) {
    auto u = DecodeDoc<User>(d);
    if (!u) return Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

platform::Result<std::vector<User>> userLoadLdapGrps(const ModelServices& svc,
                                                     std::string_view site) {
  auto docs = KVGetAllOneCond(svc, SiteDB(site), kColl, "type", "$eq", "LDAPGroup");
  if (!docs) return Fail(docs.error());
  std::vector<User> out;
  for (const auto& d : *docs) {
    auto u = DecodeDoc<User>(d);
    if (!u) return Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// ---- JSON ------------------------------------------------------------------

void from_json(const Doc& j, User& u) {
  if (j.is_null()) return;
  RequireObject(j, "an account");
  ReadRecordFields(j, u);
}

}  // namespace kxshared::model
