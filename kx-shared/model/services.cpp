#include "kx-shared/model/services.h"

namespace kxshared::model {

platform::Result<SiteAccountSettings> LoadSiteAccountSettings(const ModelServices& svc,
                                                              std::string_view site) {
  if (!svc.siteConfig) return platform::Fail(ErrSiteConfigUnavailable);
  return svc.siteConfig(site);
}

}  // namespace kxshared::model
