// The JSON form in which a queue of atomic field operations and its results
// travel between the remote client and the database server:
//   request  {"operations":[{"opType","collection","document","field",
//             "value","operationId"}...]}
//   response {"results":[{"operationId","success":true,"value"}...]}, or no
//             results at all (empty bytes) when the queue holds no Res
//             operation.
//
// "opType" names the builder: "set", "unset", "add", "subtract",
// "multiply", "divide", "append", "prepend", "removeValue", "addTime",
// "subtractTime" and the Res forms "addRes", "subtractRes", "multiplyRes",
// "divideRes", "appendRes", "prependRes", "removeValueRes", "addTimeRes",
// "subtractTimeRes". A Res entry carries an "operationId" of its own; its
// result reports the field's new value: a number (a 64-bit float), a list,
// or a point in time as RFC 3339 text with the fraction it has. The time
// operations carry their duration as text ("1h30m0s", "2.5s", "150ms").
// Numbers in "value" are read as 64-bit floats.
//
// Thread-safety: the functions are safe for concurrent use; a client
// modifier belongs to one task, as every modifier.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/atomic_modifier.h"
#include "quilla/ids.h"

namespace quilla::db {

// Server side: reads the request bytes, queues every entry on modifier (a
// fresh one, which the caller drops afterwards) in list order and runs Do
// with failIfNotExist. An entry is refused before anything runs: "addRes
// operation requires operationId", "addTime operation requires duration as
// string, got %T", "invalid duration format for addTime operation: %w",
// "unsupported atomic operation type: %s". Returns the response bytes: empty
// when no entry is a Res operation, else one result per distinct operation
// id (a repeated id reports its later operation), in the order the ids first
// appear. A failed Do fails the call and gives no results.
platform::Result<std::string> DoAtomicJSON(const platform::Ctx& ctx, AtomicModifier& modifier,
                                           std::string_view request, bool failIfNotExist);

// Client side: sends a request and returns the response bytes.
using AtomicJSONSender = std::function<platform::Result<std::string>(
    const platform::Ctx& ctx, const std::string& request, bool failIfNotExist)>;

// A modifier that writes its queue in the JSON form and hands it to send on
// Do, giving each Res operation an id from gen; after a successful call it
// stores every result into the holder given for that id. An empty queue
// succeeds without sending; a Res operation without a holder fails Do
// before anything is sent.
std::unique_ptr<AtomicModifier> NewAtomicJSONClient(AtomicJSONSender send, UIDGenerator gen = UID);

}  // namespace quilla::db
