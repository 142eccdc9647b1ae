// The steps of the account record that belong to the records built on it
// (app passwords, passkeys). Each hook is supplied by the component that
// owns the step, through ModelServices; while a hook is empty its step does
// not exist: no passkeys are counted or deleted, no app-password ruling runs
// and no app passwords are deleted. Nothing here pretends a step ran.
//
// Thread-safety: hooks may be called from any thread and must be safe for
// that.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::model {

struct User;

struct UserRecordHooks {
  // The app-password ruling, run by prepare (not when restoring) and by
  // SaveIfNotExist; previous is null when no stored record was loaded.
  std::function<platform::Status(User& user, const User* previous, std::string_view site)>
      settleAppPasswordPermission;
  // Number of passkeys of an owner (owner kind "User").
  std::function<platform::Result<size_t>(std::string_view site, std::string_view ownerKind,
                                         std::string_view owner)>
      countPasskeys;
  std::function<platform::Status(std::string_view site, std::string_view ownerKind,
                                 std::string_view owner)>
      deletePasskeys;
  // Ids of the account's app passwords in collection "UserAppPasswords".
  std::function<platform::Result<std::vector<std::string>>(std::string_view site,
                                                           std::string_view account)>
      appPasswordIDsForUser;
};

}  // namespace kxshared::model
