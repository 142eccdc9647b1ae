// Whether the installation's first-run setup is complete: at least one super
// administrator exists, this node's record exists, and the installation is
// not in the state where its only super administrator has no second factor
// yet. Only a true answer is kept (process-wide), so that finishing the
// setup takes effect on the next call; deleting this node's record or every
// super administrator forgets it with resetAppInitializationCache.
//
// Reads the collections "SuperAdmin" and "Node" of "KXMetadata" through
// svc.kv and writes its trace lines (service "VirtualSites") to svc.log.
//
// Thread-safety: safe for concurrent use; two first calls may both read the
// database and reach the same answer.
#pragma once

#include "kx-shared/model/services.h"
#include "platform/errors.h"

namespace kxshared::model {

inline constexpr int32_t InitializationStatusOK = 1;

// A read failure other than "document not found" is logged at "Error" and
// returned (and never kept).
platform::Result<bool> IsAppInitialized(const ModelServices& svc);
void resetAppInitializationCache(const ModelServices& svc);

}  // namespace kxshared::model
