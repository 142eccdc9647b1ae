// User: the account of an end user of one site, stored in collection
// "Users" of the site database under its lower-cased name. How the holder
// signs in (password, SSH keys, keyboard-interactive, a directory, single
// sign-on, passkeys), the second factor, the protocols and client addresses
// it may use, its speed limits, its home and virtual folders with their
// permissions, and the scripts its events run.
//
// A save runs sanitize (defaults, normalisation, sealing of clear secrets,
// SSH key normalisation) and validate (every rule, all failures together),
// then the second-factor reset when the authenticator moved, then writes.
// A "Plain" password leaves validation hashed; a "Redacted" secret never
// reaches the database.
//
// Thread-safety: a User is a plain value; callers that share one copy guard
// it. The operations keep no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/secret.h"
#include "kx-shared/model/jsontime.h"
#include "kx-shared/model/kvstore.h"
#include "kx-shared/model/password.h"
#include "kx-shared/model/record_exchange.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/sshkey.h"
#include "kx-shared/model/validation_rules.h"
#include "kx-shared/model/vfs.h"
#include "platform/errors.h"

namespace kxshared::model {

struct VirtualFolder {
  std::string VFSID;
  std::vector<std::string> Permissions;
  bool Visible = false;
  std::string Name;
  bool operator==(const VirtualFolder&) const = default;
};
KX_RECORD_FIELDS(VirtualFolder, jsonrec::F("vfsId", &VirtualFolder::VFSID),
                 jsonrec::F("permissions", &VirtualFolder::Permissions),
                 jsonrec::F("visible", &VirtualFolder::Visible),
                 jsonrec::F("name", &VirtualFolder::Name))

struct PermOverrider {
  std::vector<std::string> Permissions;
  bool operator==(const PermOverrider&) const = default;
};
KX_RECORD_FIELDS(PermOverrider, jsonrec::F("permissions", &PermOverrider::Permissions))

struct SpeedLimit {
  std::string Source;
  int64_t UpKBPS = 0;
  int64_t DownKBPS = 0;
  bool operator==(const SpeedLimit&) const = default;
};
KX_RECORD_FIELDS(SpeedLimit, jsonrec::F("source", &SpeedLimit::Source),
                 jsonrec::F("upKbps", &SpeedLimit::UpKBPS),
                 jsonrec::F("dnKbps", &SpeedLimit::DownKBPS))

struct SSHPubKey {
  std::string ID;
  std::string Name;
  std::string Key;
  std::string Type;
  std::string Fingerprint;
  std::string Comment;
  bool operator==(const SSHPubKey&) const = default;
};
KX_RECORD_FIELDS(SSHPubKey, jsonrec::F("_id", &SSHPubKey::ID), jsonrec::F("name", &SSHPubKey::Name),
                 jsonrec::F("key", &SSHPubKey::Key), jsonrec::F("type", &SSHPubKey::Type),
                 jsonrec::F("fingerprint", &SSHPubKey::Fingerprint),
                 jsonrec::F("comment", &SSHPubKey::Comment))

struct SAListItem {
  std::string IPorNetwork;
  std::string Notes;
  bool operator==(const SAListItem&) const = default;
};
KX_RECORD_FIELDS(SAListItem, jsonrec::F("ipOrNetwork", &SAListItem::IPorNetwork),
                 jsonrec::F("notes", &SAListItem::Notes))

struct SAList {
  std::vector<SAListItem> items;
  // True for an entry equal to the address text, or a CIDR network that
  // holds the address (kitbag::IPNetList: a network holds addresses of its
  // own family; an IPv4-mapped IPv6 network holds IPv4 addresses).
  bool Includes(std::string_view address) const;
};

struct EventHandler {
  std::string Event;
  std::string Script;
  int64_t Priority = 0;
  int64_t ExecTimeoutSecs = 0;
  std::string Name;
  bool Enabled = false;
  bool RunAsync = false;

  // The script must be named and exist in the site's "Scripts".
  platform::Status check(const ModelServices& svc, std::string_view site) const;
  bool operator==(const EventHandler&) const = default;
};
KX_RECORD_FIELDS(EventHandler, jsonrec::F("event", &EventHandler::Event),
                 jsonrec::F("script", &EventHandler::Script),
                 jsonrec::F("priority", &EventHandler::Priority),
                 jsonrec::F("execTimeoutSecs", &EventHandler::ExecTimeoutSecs),
                 jsonrec::F("name", &EventHandler::Name),
                 jsonrec::F("enabled", &EventHandler::Enabled),
                 jsonrec::F("runAsync", &EventHandler::RunAsync))

struct PictureType {
  std::string Kind;  // "BuiltIn" or "Custom"
  int64_t IDifBuiltIn = 0;
  std::string Base64ifCustom;
  bool operator==(const PictureType&) const = default;
};
KX_RECORD_FIELDS(PictureType, jsonrec::F("kind", &PictureType::Kind),
                 jsonrec::F("idIfBuiltIn", &PictureType::IDifBuiltIn),
                 jsonrec::F("base64IfCustom", &PictureType::Base64ifCustom))

struct SSOAccountBinding {
  bool Enabled = false;
  std::string ProviderID;
  std::string Subject;
  std::string UsernameClaimValue;
  std::string EmailClaimValue;
  std::string LinkValue;
  bool RequireLocalMFAAfterSSO = false;
  Time LastLoginAt;

  void sanitize();
  // Adds its rule under prefix + ".providerId".
  void validate(std::string_view prefix, ValidationErrorEx& v) const;
  bool operator==(const SSOAccountBinding&) const = default;
};
KX_RECORD_FIELDS(SSOAccountBinding, jsonrec::F("enabled", &SSOAccountBinding::Enabled),
                 jsonrec::F("providerId", &SSOAccountBinding::ProviderID),
                 jsonrec::F("subject", &SSOAccountBinding::Subject),
                 jsonrec::F("usernameClaimValue", &SSOAccountBinding::UsernameClaimValue),
                 jsonrec::F("emailClaimValue", &SSOAccountBinding::EmailClaimValue),
                 jsonrec::F("linkValue", &SSOAccountBinding::LinkValue),
                 jsonrec::F("requireLocalMfaAfterSso", &SSOAccountBinding::RequireLocalMFAAfterSSO),
                 jsonrec::F("lastLoginAt", &SSOAccountBinding::LastLoginAt))

// The 67 event names, in order, and the mapping of former names.
const std::vector<std::string>& UserEventNames();
std::string MapFormerEventName(std::string_view event);

struct User {
  std::string ID;
  std::string UID;
  std::string EMail;
  std::string Type;  // "NormalUser", "LDAPUser", "LDAPGroup", "OIDCUser"
  std::vector<std::string> AuthTypes;
  bool AuthMultiOnSSH = false;
  std::string LDAPServerID;
  std::string LDAPQuery;
  SSOAccountBinding SSO;
  PasswordType Password;
  std::vector<SSHPubKey> SSHPubKeys;
  std::vector<std::string> Subsystems;
  PictureType Picture;
  std::string PreferredLanguage;
  std::string Description;
  VirtualFolder Home;
  std::map<std::string, VirtualFolder> VirtualFolders;
  std::map<std::string, PermOverrider> PermissionOverride;
  std::vector<SpeedLimit> SpeedLimits;
  std::vector<EventHandler> EventHandlers;
  Time CreatedAt;
  std::string Status;
  bool AutoEnable = false;
  Time AutoEnableDate;
  bool AutoDisable = false;
  Time AutoDisableDate;
  std::vector<SAListItem> AllowList;
  bool TourTaken = false;
  kitbag::Secret AuthenticatorSecret;
  std::string AuthenticatorType;
  std::vector<std::string> AllowedCommandSets;
  // Not serialised: the state of one sign-in or request.
  std::string ReqUsername;
  std::string ReqPassword;
  std::string ReqVSite;
  std::string HomeDir;
  std::string UsernameForLogs;
  bool ForceMFA = false;
  bool CanChangeOwnPassword = false;
  int64_t PasswordMaxAgeDays = 0;
  std::string PasswordExpiryMode;
  int64_t PasskeyCount = 0;
  std::optional<bool> CanUseAppPasswords;
  bool SkipContentScan = false;

  // ---- storage (every operation that reaches the database, the site
  // configuration, the hooks or the log takes the services first) ----
  platform::Status Save(const ModelServices& svc, std::string_view site);
  platform::Status save(const ModelServices& svc, std::string_view site, bool restoring);
  // The previous stored record, its load error, and the result.
  platform::Result<struct UserPrepared> prepare(const ModelServices& svc, std::string_view site,
                                                bool restoring);
  platform::Status Check(const ModelServices& svc, std::string_view site);
  platform::Status SaveIfNotExist(const ModelServices& svc, std::string_view site);
  platform::Status Delete(const ModelServices& svc, std::string_view site);
  platform::Status sanitize(const ModelServices& svc, std::string_view site);
  platform::Status validate(const ModelServices& svc, std::string_view site);

  // ---- sign-in methods ----
  std::vector<std::string> GetAllowedLoginMethods() const;
  std::vector<std::string> AuthTypesToSSH() const { return GetAllowedLoginMethods(); }
  bool HasLocalLoginMethod() const;
  bool hasUsableLoginMethod(const ModelServices& svc, std::string_view site) const;
  std::string describeLoginMethodGap() const;
  platform::Status checkSSHKeys(const ModelServices& svc);

  // ---- paths and permissions ----
  // Trace lines of each decision go to svc.log.
  bool HasPermissionsForPath(const ModelServices& svc, std::string_view path, std::string_view perm,
                             bool parent) const;
  bool HasPermissionsForPathEx(const ModelServices& svc, std::string_view path,
                               std::string_view perm, bool parent, bool ignoreCase) const;
  std::vector<std::string> GetPermissionsByPath(std::string_view path) const;
  std::vector<std::string> GetPermissionsByPathEx(std::string_view path, bool ignoreCase) const;
  // The mount point serving the path, with its record loaded into vfs.
  platform::Result<std::string> GetVirtualFsForPath(const ModelServices& svc, std::string_view site,
                                                    std::string_view path,
                                                    VirtualFileSystem& vfs) const;
  // (mount point, VFS id) of the deepest folder strictly above the path.
  std::pair<std::string, std::string> GetVFSIDForPath(std::string_view path) const;
  std::vector<std::string> GetVirtualFoldersInPath(std::string_view dir) const;
  const std::map<std::string, VirtualFolder>& GetVirtualFolders() const { return VirtualFolders; }
  const std::map<std::string, PermOverrider>& GetPermissionOverride() const {
    return PermissionOverride;
  }
  std::vector<std::string> mountKeys(bool fold) const;
  bool HasVirtualFolderSteps() const;
  bool IsVirtualFolderStep(std::string_view path, bool fold) const;
  bool IsVirtualFolderMountPoint(std::string_view path, bool fold) const;
  std::optional<std::string> VirtualFolderStepAt(std::string_view path, bool fold) const;
  std::string servingMountOf(std::string_view path) const;

  // ---- exchange ----
  // Merges a partial JSON object; never loses stored secrets to a redacted
  // value sent back. Writes nothing.
  platform::Status Patch(const Doc* patch, std::string_view site);
  // The API output form: password and authenticator secret redacted.
  void RedactForOutput();
};

// The stored form; the state of one sign-in or request is not stored.
KX_RECORD_FIELDS(
    User, jsonrec::F("_id", &User::ID), jsonrec::F("uid", &User::UID),
    jsonrec::F("email", &User::EMail), jsonrec::F("type", &User::Type),
    jsonrec::F("authTypes", &User::AuthTypes), jsonrec::F("authMultiOnSsh", &User::AuthMultiOnSSH),
    jsonrec::F("ldapServerId", &User::LDAPServerID), jsonrec::F("ldapQuery", &User::LDAPQuery),
    jsonrec::F("sso", &User::SSO), jsonrec::F("password", &User::Password),
    jsonrec::F("sshPubKeys", &User::SSHPubKeys), jsonrec::F("subSystems", &User::Subsystems),
    jsonrec::F("picture", &User::Picture),
    jsonrec::F("preferredLanguage", &User::PreferredLanguage),
    jsonrec::F("description", &User::Description), jsonrec::F("home", &User::Home),
    jsonrec::F("virtualFolders", &User::VirtualFolders),
    jsonrec::F("permissionOverride", &User::PermissionOverride),
    jsonrec::F("speedLimits", &User::SpeedLimits),
    jsonrec::F("eventHandlers", &User::EventHandlers), jsonrec::F("createdAt", &User::CreatedAt),
    jsonrec::F("status", &User::Status), jsonrec::F("autoEnable", &User::AutoEnable),
    jsonrec::F("autoEnableDate", &User::AutoEnableDate),
    jsonrec::F("autoDisable", &User::AutoDisable),
    jsonrec::F("autoDisableDate", &User::AutoDisableDate),
    jsonrec::F("allowList", &User::AllowList), jsonrec::F("tourTaken", &User::TourTaken),
    jsonrec::F("authenticatorSecret", &User::AuthenticatorSecret),
    jsonrec::F("authenticatorType", &User::AuthenticatorType),
    jsonrec::F("allowedCommandSets", &User::AllowedCommandSets),
    jsonrec::F("forceMFA", &User::ForceMFA),
    jsonrec::F("canChangeOwnPassword", &User::CanChangeOwnPassword),
    jsonrec::F("passwordMaxAgeDays", &User::PasswordMaxAgeDays),
    jsonrec::F("passwordExpiryMode", &User::PasswordExpiryMode),
    jsonrec::F("passkeyCount", &User::PasskeyCount),
    jsonrec::F("canUseAppPasswords", &User::CanUseAppPasswords),
    jsonrec::F("skipContentScan", &User::SkipContentScan))

struct UserPrepared {
  User previous;
  platform::Error loadErr;
};

// The protocol words that survive sanitize.
const std::vector<std::string>& UserSubsystemWords();

platform::Status UserLoad(const ModelServices& svc, User& out, std::string_view site,
                          std::string_view name);
platform::Result<std::vector<User>> UserLoadAllSkipLim(const ModelServices& svc,
                                                       std::string_view site, int64_t skip,
                                                       int64_t limit, int direction);
platform::Result<std::vector<User>> userLoadLdapGrps(const ModelServices& svc,
                                                     std::string_view site);
platform::Result<std::vector<User>> UserLoadAndRedactAll(const ModelServices& svc,
                                                         std::string_view site, int64_t skip,
                                                         int64_t limit, int direction);
platform::Status reportUsersWithNoLoginMethod(const ModelServices& svc, std::string_view site,
                                              ImportLog& log);

// ParseSSH2OrAuthorizedKey lives in sshkey.h.

// "" , "/" and "." give "/"; otherwise the cleaned path, rooted.
std::string EnsureCleanRootBasedPosixPath(std::string_view path);
// The path (rooted, cleaned), then each parent up to "/", deepest first.
std::vector<std::string> GetDirsForPath(std::string_view path);

// The texts of the permission words present, in table order, joined ", ".
std::string VFSPermissionListToString(const std::vector<std::string>& perms);
const std::vector<std::pair<std::string, std::string>>& PermissionWords();

// The "Users" entry of the configuration backup.
class UserExchange final : public Exchangeable {
 public:
  explicit UserExchange(std::shared_ptr<const ModelServices> svc) : svc_(std::move(svc)) {}
  platform::Result<std::optional<std::string>> backup(std::string_view site) override;
  platform::Status cleanup() override { return {}; }
  platform::Status restore(std::string_view site, std::string_view data, std::string_view version,
                           ImportLog& log) override;

 private:
  std::shared_ptr<const ModelServices> svc_;
};

// Registers "Users" and "VFS", working through svc, with the backup
// registry (once, at start).
void RegisterAccountRecordKinds(ExchangeRegistry& registry,
                                std::shared_ptr<const ModelServices> svc);

// A record that is not a JSON object (nor null) is refused.
void from_json(const Doc& j, User& v);

}  // namespace kxshared::model
