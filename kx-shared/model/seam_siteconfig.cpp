#include "kx-shared/model/seam_siteconfig.h"

#include <atomic>
#include <memory>

namespace kxshared::model {
namespace {
std::atomic<std::shared_ptr<const SiteConfigLoader>>& Loader() {
  static auto* l = new std::atomic<std::shared_ptr<const SiteConfigLoader>>();
  return *l;
}
}  // namespace

void SetSiteConfigLoader(SiteConfigLoader loader) {
  Loader().store(loader ? std::make_shared<const SiteConfigLoader>(std::move(loader)) : nullptr);
}

platform::Result<SiteAccountSettings> LoadSiteAccountSettings(std::string_view site) {
  auto l = Loader().load();
  if (!l) return platform::Fail(ErrSiteConfigUnavailable);
  return (*l)(site);
}

}  // namespace kxshared::model
