// The data model's storage over the key-value layer (kv.h): the KVStore a
// program puts into ModelServices::kv, so that the records read and write
// through DefaultClient with the layer's reports to the cluster change hook.
// Each operation is the layer function of the same name (Insert, Upsert and
// Delete with report false are the NoHA forms).
//
//   auto svc = std::make_shared<kxshared::model::ModelServices>();
//   svc->kv = kxshared::db::NewClientKVStore();
//
// Thread-safety: stateless; safe for concurrent use.
#pragma once

#include <memory>

#include "kx-shared/model/kvstore.h"

namespace kxshared::db {

std::shared_ptr<model::KVStore> NewClientKVStore();

}  // namespace kxshared::db
