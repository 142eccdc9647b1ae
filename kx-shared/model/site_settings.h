// What the account records read of a site's configuration record: the
// rules for new passwords and the hash settings of stored ones, and the
// reader through which the program supplies them (ModelServices).
//
// Thread-safety: a reader may be called from any thread and must be safe
// for that.
#pragma once

#include <functional>
#include <string_view>

#include "kx-shared/model/password.h"
#include "platform/errors.h"

namespace kxshared::model {

// The failure of a load when the services hold no reader; callers take
// their documented fall-backs ("default" storage mode) or report it.
inline const platform::Error ErrSiteConfigUnavailable =
    platform::Error::Sentinel("the data model's services hold no site configuration reader");

// The fields of a site's configuration that account records use.
struct SiteAccountSettings {
  PasswordComplexity passComplexity;
  PasswordStorageMode passStorageMode;  // sanitised by the configuration record
};

// Reads the site's settings; a missing record is an error.
using SiteConfigReader =
    std::function<platform::Result<SiteAccountSettings>(std::string_view site)>;

}  // namespace kxshared::model
