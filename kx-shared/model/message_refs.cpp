#include "kx-shared/model/message_refs.h"

#include <string>

#include "platform/format.h"

namespace kxshared::model {
namespace {

MessageRef Ref(std::string code, std::string text, std::string_view param, std::string_view value) {
  return MessageRef{std::move(code), std::move(text), {{std::string(param), std::string(value)}}};
}

}  // namespace

MessageRef passwordMinLengthRef(int64_t minLength) {
  return MessageRef{"model.password.minLength",
                    platform::Sprintf("The password minimum length must be: %v", minLength),
                    {{"minLength", minLength}}};
}

MessageRef userHomeVFSNotFoundRef(std::string_view vfsID) {
  return Ref("model.user.homeVfs.notFound",
             platform::Sprintf("Home VFS ID %s not found in DB", vfsID), "vfsId", vfsID);
}

MessageRef userVirtualFolderVFSNotFoundRef(std::string_view vfsID) {
  return Ref("model.user.virtualFolderVfs.notFound",
             platform::Sprintf("Virtual folder %s not found in DB", vfsID), "vfsId", vfsID);
}

MessageRef userLDAPServerNotFoundRef(std::string_view ldapServerID) {
  return Ref("model.user.ldapServer.notFound",
             platform::Sprintf("LDAPServer ID %s not found in DB", ldapServerID), "ldapServerId",
             ldapServerID);
}

MessageRef userAllowListInvalidRef(std::string_view entry) {
  return Ref("model.user.allowList.invalid",
             platform::Sprintf("invalid IP address or network: %s", entry), "entry", entry);
}

MessageRef userSSOProviderNotFoundRef(std::string_view ssoProviderID) {
  return Ref("model.user.ssoProvider.notFound",
             platform::Sprintf("SSO provider ID %s not found in DB", ssoProviderID),
             "ssoProviderId", ssoProviderID);
}

platform::Error scriptDeleteReferencedByUserConfigError(std::string_view userID) {
  return NewUIError(
      400, Ref("model.script.delete.referencedByUserConfig",
               "unable to delete this script, it is referenced in configuration for user " +
                   platform::Quote(userID),
               "userId", userID));
}

platform::Error ssoProviderDeleteInUseByAccountsError(std::string_view accountType) {
  return NewUIError(
      400, Ref("model.ssoProvider.delete.inUseByAccounts",
               platform::Sprintf(
                   "cannot delete an SSO provider that is in use by one or more %s accounts",
                   accountType),
               "accountType", accountType));
}

platform::Error eventHandlerScriptNotFoundError(std::string_view scriptID) {
  return NewUIError(
      400, Ref("model.eventHandler.script.notFound",
               platform::Sprintf("Script ID %s, not found in DB", scriptID), "scriptId", scriptID));
}

platform::Error csrInvalidURIError(std::string_view uri) {
  return NewUIError(
      400, Ref("model.csr.uri.invalid", platform::Sprintf("invalid URI: %s", uri), "uri", uri));
}

}  // namespace kxshared::model
