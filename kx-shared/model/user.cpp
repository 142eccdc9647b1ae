// The account record: event names, protocol words, allow lists, event
// handlers, the single-sign-on binding, sign-in methods and reading the
// stored form (its field table is in user.h). Validation lives in
// user_validation.cpp, storage in user_storage.cpp.
#include "kx-shared/model/user.h"

#include <algorithm>

#include "kitbag/ipnetlist.h"
#include "kitbag/pathlex.h"
#include "kx-shared/model/message_refs.h"
#include "kx-shared/model/textutil.h"

namespace kxshared::model {
namespace {

using platform::Error;
using platform::Fail;
namespace pv = password_version;

constexpr std::string_view kSvc = "Users";

bool PasswordUsable(const PasswordType& p) {
  return p.Version != pv::kNone && p.Version != pv::kRedacted && !p.Payload.empty();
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
  std::vector<std::string> entries;
  for (const auto& item : items) {
    if (item.IPorNetwork == address) return true;
    entries.push_back(item.IPorNetwork);
  }
  // Networks as the system's IP lists read them: an address is tested in
  // its IPv4 form when it has one, against IPv4 networks only (an
  // IPv4-mapped IPv6 network counts as one).
  kitbag::IPNetList networks;
  networks.AtomicReset(entries);
  return networks.Contains(address);
}

platform::Status EventHandler::check(const ModelServices& svc, std::string_view site) const {
  if (Script.empty()) {
    return Fail(NewUIError(400, "model.eventHandler.script.required", "Script is required", {}));
  }
  if (!KVGet(svc, SiteDB(site), "Scripts", Script)) {
    return Fail(eventHandlerScriptNotFoundError(Script));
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

// ---- JSON ------------------------------------------------------------------

void from_json(const Doc& j, User& u) {
  if (j.is_null()) return;
  RequireObject(j, "an account");
  ReadRecordFields(j, u);
}

}  // namespace kxshared::model
