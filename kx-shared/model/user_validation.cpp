// Account sanitizing and validation: every default, normalisation and
// sealing step before a save, and every rule, all failures reported
// together.
#include <algorithm>

#include "kitbag/ipnetlist.h"
#include "kitbag/pathcase.h"
#include "kx-shared/model/language.h"
#include "kx-shared/model/message_refs.h"
#include "kx-shared/model/textutil.h"
#include "kx-shared/model/unicode_class.h"
#include "kx-shared/model/user.h"
#include "platform/ascii.h"
#include "platform/hex.h"
#include "quilla/ids.h"

namespace kxshared::model {
namespace {

using platform::Error;
using platform::Fail;
namespace pv = password_version;
namespace ss = kitbag::secret_status;

constexpr std::string_view kSvc = "Users";

template <class T>
void Dedupe(std::vector<T>& v) {
  std::vector<T> out;
  for (auto& x : v) {
    if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  }
  v = std::move(out);
}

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

}  // namespace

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
  TraceScope t(svc.log, kSvc, "user.sanitize");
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
    return Fail(NewUIError(400, "model.secret.redactedSaveBlocked",
                           "cannot save a redacted authenticator secret",
                           {{"secretName", "authenticator secret"}}));
  }
  return {};
}

// ---- validate ----------------------------------------------------------------

platform::Status User::validate(const ModelServices& svc, std::string_view site) {
  TraceScope t(svc.log, kSvc, "user.validate");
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
      auto fail = [&](const char* code, std::string text) {
        ok = false;
        issues.AddIssue("password", code, std::move(text));
      };
      if (static_cast<int64_t>(pw.size()) < c.MinLength) {
        ok = false;
        issues.AddIssue("password", passwordMinLengthRef(c.MinLength));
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
    issues.AddIssue("home.vfsid", userHomeVFSNotFoundRef(Home.VFSID));
  }
  for (const auto& [path, f] : VirtualFolders) {
    if (!KVExists(svc, db, "VFS", f.VFSID)) {
      issues.AddIssue("virtual_folders." + path + ".vfsid",
                      userVirtualFolderVFSNotFoundRef(f.VFSID));
    }
  }
  if ((Type == "LDAPUser" || Type == "LDAPGroup") &&
      !KVExists(svc, db, "LDAPConfigs", LDAPServerID)) {
    issues.AddIssue("ldap_server_id", userLDAPServerNotFoundRef(LDAPServerID));
  }
  if (Type == "OIDCUser") {
    SSO.validate("sso", rules);
    if (!SSO.Enabled) rules.AddError("sso.enabled", "SSO must be enabled for OIDC users");
    if (!SSO.ProviderID.empty() && !KVExists(svc, db, "SSOProviders", SSO.ProviderID)) {
      issues.AddIssue("sso.providerId", userSSOProviderNotFoundRef(SSO.ProviderID));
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
      issues.AddIssue("allowList." + std::to_string(i), userAllowListInvalidRef(e));
    }
  }
  if (Error e = MergeValidationErrorEx(rules.ToError(), &issues)) return Fail(e);
  return {};
}

}  // namespace kxshared::model
