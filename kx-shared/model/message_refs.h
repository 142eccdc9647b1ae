// The fixed message references and refusals that the account, script,
// single-sign-on and signing-request records share. Each reference's
// default text is its format filled with the argument, and its parameter
// holds the raw argument.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "kx-shared/model/validation_rules.h"

namespace kxshared::model {

// "model.password.minLength": "The password minimum length must be: %v", {"minLength"}.
MessageRef passwordMinLengthRef(int64_t minLength);
// "model.user.homeVfs.notFound": "Home VFS ID %s not found in DB", {"vfsId"}.
MessageRef userHomeVFSNotFoundRef(std::string_view vfsID);
// "model.user.virtualFolderVfs.notFound": "Virtual folder %s not found in DB", {"vfsId"}.
MessageRef userVirtualFolderVFSNotFoundRef(std::string_view vfsID);
// "model.user.ldapServer.notFound": "LDAPServer ID %s not found in DB", {"ldapServerId"}.
MessageRef userLDAPServerNotFoundRef(std::string_view ldapServerID);
// "model.user.allowList.invalid": "invalid IP address or network: %s", {"entry"}.
MessageRef userAllowListInvalidRef(std::string_view entry);
// "model.user.ssoProvider.notFound": "SSO provider ID %s not found in DB", {"ssoProviderId"}.
MessageRef userSSOProviderNotFoundRef(std::string_view ssoProviderID);

// Refusals: UIError with status 400 and no cause.
// "model.script.delete.referencedByUserConfig", the user id quoted, {"userId"}.
platform::Error scriptDeleteReferencedByUserConfigError(std::string_view userID);
// "model.ssoProvider.delete.inUseByAccounts", {"accountType"}: "Admin", "SuperAdmin", "User".
platform::Error ssoProviderDeleteInUseByAccountsError(std::string_view accountType);
// "model.eventHandler.script.notFound": "Script ID %s, not found in DB", {"scriptId"}.
platform::Error eventHandlerScriptNotFoundError(std::string_view scriptID);
// "model.csr.uri.invalid": "invalid URI: %s", {"uri"}.
platform::Error csrInvalidURIError(std::string_view uri);

}  // namespace kxshared::model
