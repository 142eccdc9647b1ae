// Account storage: loading, preparing (sanitize, hooks, validation),
// saving through the key-value store with the second-factor reset, and the
// delete cascade.
#include "kitbag/pathcase.h"
#include "kx-shared/model/secondfactor.h"
#include "kx-shared/model/user.h"
#include "platform/ascii.h"

namespace kxshared::model {
namespace {

using platform::Fail;
using platform::errors::Errorf;

constexpr std::string_view kColl = "Users";
constexpr std::string_view kSvc = "Users";

}  // namespace

platform::Result<UserPrepared> User::prepare(const ModelServices& svc, std::string_view site,
                                             bool restoring) {
  TraceScope t(svc.log, kSvc, "user.prepare");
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
    if (ve && ve->Errors.size() == 1 && ve->Errors.count("authTypes") &&
        ve->Issues.count("authTypes") && ve->Issues.at("authTypes").size() == 1 &&
        ve->Issues.at("authTypes")[0].Code == "model.user.login.none") {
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
  TraceScope t(svc.log, kSvc, "user.save");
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
  TraceScope t(svc.log, kSvc, "user.SaveIfNotExist");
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
  TraceScope t(svc.log, kSvc, "user.Delete");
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
  return DecodeDocs<User>(*docs);
}

platform::Result<std::vector<User>> userLoadLdapGrps(const ModelServices& svc,
                                                     std::string_view site) {
  auto docs = KVGetAllOneCond(svc, SiteDB(site), kColl, "type", "$eq", "LDAPGroup");
  if (!docs) return Fail(docs.error());
  return DecodeDocs<User>(*docs);
}

}  // namespace kxshared::model
