// The cluster change hook: the one function to which the key-value layer
// (kv.h) reports every replicated write after it succeeded. The web service
// installs a hook that hands the change to its cluster manager, the worker
// one that writes it into the synchronisation log; without a hook the
// reports go nowhere.
//
// Thread-safety: the hook is replaced and read atomically as a whole; a
// report runs the hook synchronously in the writing thread, so a hook must be
// safe for concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kxshared::db {

// The kind of a reported change.
enum class HAChangeOp : uint8_t {
  Upsert = 1,  // the body is the record's JSON
  Delete = 2,  // no body
};

using HAChangeHookFn =
    std::function<void(std::string_view db, std::string_view coll, std::string_view key,
                       HAChangeOp op, std::string_view body)>;

// Installs the hook; an empty function removes it.
void SetHAChangeHook(HAChangeHookFn fn);

// Calls the installed hook, if any, with these arguments.
void notifyHAChange(std::string_view db, std::string_view coll, std::string_view key, HAChangeOp op,
                    std::string_view body);

}  // namespace kxshared::db
