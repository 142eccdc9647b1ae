#include "kx-shared/model/first_run.h"

#include <atomic>

#include "kx-shared/model/kvstore.h"
#include "platform/json_member.h"

namespace kxshared::model {
namespace {

constexpr std::string_view kSvc = "VirtualSites";
constexpr std::string_view kMainDB = "KXMetadata";

std::atomic<int32_t> initializationStatus{0};

void Trace(const ModelServices& svc, std::string_view text) {
  LogWithCallback(svc.log, "Trace", kSvc, platform::Error(), "%s", text);
}

}  // namespace

platform::Result<bool> IsAppInitialized(const ModelServices& svc) {
  TraceScope scope(svc.log, kSvc, "IsAppInitialized");
  if (initializationStatus.load() == InitializationStatusOK) {
    Trace(svc, "IsAppInitialized: initializationStatus == InitializationStatusOK");
    return true;
  }
  auto admins = KVGetAllScrollSkipLim(svc, kMainDB, "SuperAdmin", 0, 0, false);
  if (!admins && !IsDocumentNotFound(admins.error())) {
    LogWithCallback(svc.log, "Error", kSvc, admins.error(),
                    "IsAppInitialized: error loading super admins");
    return platform::Fail(admins.error());
  }
  const size_t count = admins ? admins->size() : 0;
  if (count == 1) {
    const Doc* factor = platform::JsonMember((*admins)[0], "authenticatorType");
    if (factor == nullptr || !factor->is_string() ||
        factor->get_ref<const std::string&>().empty()) {
      Trace(svc, "IsAppInitialized: superAdmins[0].AuthenticatorType is empty");
      return false;
    }
  }
  // This node's record: the first of the collection "Node".
  auto node = KVGetAllScrollSkipLim(svc, kMainDB, "Node", 0, 1, false);
  platform::Error nodeErr;
  if (!node) {
    nodeErr = node.error();
  } else if (node->empty()) {
    nodeErr = quilla::ErrDocumentNotFound;
  }
  if (!nodeErr && count > 0) {
    initializationStatus.store(InitializationStatusOK);
    Trace(svc, "IsAppInitialized: node.Get() == nil && len(superAdmins) > 0");
    return true;
  }
  if (nodeErr && !IsDocumentNotFound(nodeErr) && count > 0) {
    LogWithCallback(svc.log, "Error", kSvc, nodeErr, "IsAppInitialized: error loading node %s",
                    nodeErr.Message());
    return platform::Fail(nodeErr);
  }
  Trace(svc,
        "IsAppInitialized: errors.Is(err, quilla.ErrDocumentNotFound) || len(superAdmins) == 0");
  return false;
}

void resetAppInitializationCache(const ModelServices& svc) {
  TraceScope scope(svc.log, kSvc, "resetAppInitializationCache");
  initializationStatus.store(0);
}

}  // namespace kxshared::model
