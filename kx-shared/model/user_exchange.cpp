// Account record exchange: the redacted listing, patching that never loses
// stored secrets, and the "Users" entry of the configuration backup.
#include "kx-shared/model/record_json.h"
#include "kx-shared/model/record_patch.h"
#include "kx-shared/model/user.h"
#include "platform/json.h"

namespace kxshared::model {
namespace {

using platform::Fail;
namespace pv = password_version;
namespace ss = kitbag::secret_status;

template <class V>
platform::Status ReplaceMap(const Doc& patch, std::string_view key, std::map<std::string, V>& m) {
  auto it = patch.find(key);
  if (it == patch.end()) return {};
  try {
    std::map<std::string, V> out;
    if (!it->is_null()) {
      if (!it->is_object()) {
        throw Doc::type_error::create(302, std::string(key) + ": expected a JSON object", &*it);
      }
      for (const auto& [k, v] : it->items()) {
        V val;
        from_json(v, val);
        out[k] = std::move(val);
      }
    }
    m = std::move(out);
    return {};
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
}

}  // namespace

void User::RedactForOutput() {
  Password.Redact();
  AuthenticatorSecret.Redact();
}

platform::Status User::Patch(const Doc* patch, std::string_view) {
  const PasswordType keptPassword = Password;
  const kitbag::Secret keptSecret = AuthenticatorSecret;
  if (auto st = ApplyPatchMap(*this, patch); !st) return st;
  if (auto st = ReplaceMap(*patch, "virtualFolders", VirtualFolders); !st) return st;
  if (auto st = ReplaceMap(*patch, "permissionOverride", PermissionOverride); !st) return st;

  const std::string& v = Password.Version;
  if (v == pv::kPlain) {
    std::string newText;
    if (auto p = patch->find("password"); p != patch->end() && p->is_object()) {
      if (auto pl = p->find("payload"); pl != p->end() && pl->is_string())
        newText = pl->get<std::string>();
    }
    if (!newText.empty()) {
      Password.Payload = newText;
    } else {
      bool mustChange = Password.MustChange;
      Password = keptPassword;
      Password.MustChange = mustChange;
    }
  } else if (v == pv::kPBKDF2 || v == pv::kV4Plus || v == pv::kBCrypt || v == pv::kLegacy ||
             v == pv::kImported) {
    bool differs = Password.Payload != keptPassword.Payload ||
                   Password.Version != keptPassword.Version || Password.Salt != keptPassword.Salt;
    if (differs && (Password.ChangedAt.IsZero() || Password.ChangedAt == keptPassword.ChangedAt)) {
      Password.ChangedAt = Time::NowUTC();
    }
  } else {
    bool mustChange = Password.MustChange;
    Password = keptPassword;
    Password.MustChange = mustChange;
  }

  kitbag::Secret& s = AuthenticatorSecret;
  if (s.Status == ss::kBlank) {
    s.Payload.clear();
  } else if (s.Status == ss::kPlain) {
    if (s.Payload.empty()) {
      s.BlankOut();
    } else if (auto st = s.Encrypt(); !st) {
      return st;
    }
  } else if (s.Status != ss::kEncrypted) {
    s = keptSecret;
  }
  return {};
}

platform::Result<std::vector<User>> UserLoadAndRedactAll(const ModelServices& svc,
                                                         std::string_view site, int64_t skip,
                                                         int64_t limit, int direction) {
  auto all = UserLoadAllSkipLim(svc, site, skip, limit, direction);
  if (!all) return all;
  for (auto& u : *all) u.RedactForOutput();
  return all;
}

platform::Result<std::optional<std::string>> UserExchange::backup(std::string_view site) {
  if (site.empty()) return std::optional<std::string>();
  auto all = UserLoadAllSkipLim(*svc_, site, 0, 0, 0);
  if (!all) return Fail(all.error());
  return BackupArray(*all);
}

platform::Status UserExchange::restore(std::string_view site, std::string_view data,
                                       std::string_view, ImportLog& log) {
  if (site.empty()) {
    log.Add("error", "", "cannot restore users for unknown vsite");
    return {};
  }
  auto users = RestoreArray<User>(data, site, "users", log);
  if (!users) return Fail(users.error());
  return restoreRecords<User>(
      *users, "user", site, log, [](const User& u) { return u.ID; },
      [&](User& u) { return u.save(*svc_, site, true); });
}

platform::Status reportUsersWithNoLoginMethod(const ModelServices& svc, std::string_view site,
                                              ImportLog& log) {
  auto all = UserLoadAllSkipLim(svc, site, 0, 0, 0);
  if (!all) {
    if (IsDocumentNotFound(all.error())) return {};
    return Fail(
        platform::errors::Errorf("load the users of virtual site %v: %w", site, all.error()));
  }
  for (const auto& u : *all) {
    if (u.Type != "NormalUser" || u.hasUsableLoginMethod(svc, site)) continue;
    log.Add("warning", std::string(site),
            "user " + u.ID +
                " was restored as the backup holds it, and nobody can sign in to it; enable an "
                "authentication type that matches a credential it holds, or delete the account",
            u.describeLoginMethodGap());
  }
  return {};
}

void RegisterAccountRecordKinds(ExchangeRegistry& registry,
                                std::shared_ptr<const ModelServices> svc) {
  registry.Register("Users", std::make_shared<UserExchange>(svc));
  registry.Register("VFS", std::make_shared<VFSExchange>(std::move(svc)));
}

}  // namespace kxshared::model
