// Stand-in seam for the site configuration record (built with the virtual
// sites): what the account records read of it. The program installs a loader
// that reads the site's "Configuration" record; until then every load fails
// with ErrSiteConfigUnavailable, so that callers take their documented
// fall-backs ("default" storage mode) or report the failure.
//
// Thread-safety: safe for concurrent use; the loader must be too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kx-shared/model/password.h"
#include "platform/errors.h"

namespace kxshared::model {

inline const platform::Error ErrSiteConfigUnavailable =
    platform::Error::Sentinel("site configuration reader not installed");

// The fields of a site's configuration that account records use.
struct SiteAccountSettings {
  PasswordComplexity passComplexity;
  PasswordStorageMode passStorageMode;  // sanitised by the configuration record
};

using SiteConfigLoader =
    std::function<platform::Result<SiteAccountSettings>(std::string_view site)>;

// Installs (or removes, with an empty function) the process's loader.
void SetSiteConfigLoader(SiteConfigLoader loader);
// Loads the site's settings; a missing record is an error.
platform::Result<SiteAccountSettings> LoadSiteAccountSettings(std::string_view site);

}  // namespace kxshared::model
