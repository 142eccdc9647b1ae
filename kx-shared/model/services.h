// ModelServices: what the data model reaches outside itself, handed to every
// operation that needs it (as its first parameter) instead of process-wide
// slots. The program builds one at start and passes it on; tests build their
// own over a MemoryKVStore.
//
//   auto svc = std::make_shared<kxshared::model::ModelServices>();
//   svc->kv = <KVStore over the database client>;
//   svc->log = <function writing to the program's logger>;
//   svc->event = <function raising the program's catalogue events>;
//   svc->siteConfig = <reader of a site's "Configuration" record>;
//   svc->defaultLanguage = <reader of the global configuration's language>;
//   svc->userHooks = <the app-password and passkey steps>;
//   user.Save(*svc, site);
//
// Members left empty behave as documented beside them.
//
// Thread-safety: the operations only read the services; fill them before
// sharing them, then treat them as immutable.
#pragma once

#include <memory>
#include <string_view>

#include "kx-shared/model/kvstore.h"
#include "kx-shared/model/language.h"
#include "kx-shared/model/log_sink.h"
#include "kx-shared/model/site_settings.h"
#include "kx-shared/model/user_hooks.h"
#include "platform/errors.h"

namespace kxshared::model {

struct ModelServices {
  // The records' storage; without it every read and write fails with
  // ErrNoDatabaseClient.
  std::shared_ptr<KVStore> kv;
  // Where the records' log lines go; empty drops them.
  LogSink log;
  // Where the records' catalogue events go; empty drops them.
  EventSink event;
  // A site's configuration; empty: ErrSiteConfigUnavailable.
  SiteConfigReader siteConfig;
  // The configured default language; empty: the machine's language, else
  // "en" (language.h).
  ConfiguredDefaultLanguageReader defaultLanguage;
  // Steps of the records built on the account record.
  UserRecordHooks userHooks;
};

// The site's settings through svc.siteConfig.
platform::Result<SiteAccountSettings> LoadSiteAccountSettings(const ModelServices& svc,
                                                              std::string_view site);

}  // namespace kxshared::model
