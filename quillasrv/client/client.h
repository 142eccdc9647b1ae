// The remote QuillaDB client: the database interfaces of quilla/interfaces.h
// (Client, ClientDatabase, Collection, QueryBuilder, Scroller) over the
// quilla.v6 protocol, so that callers use a remote server exactly as the
// embedded engine.
//
//   auto cli = quillasrv::client::New("quilladbs://svc:pw@db1:41415?tlsCA=/etc/ca.pem",
//                                     {quillasrv::client::WithAutoRefresh(true)});
//   auto db = (*cli)->DB("main");
//   auto users = (*db)->Collection("users");
//
// New connects, signs in (waiting up to the connection time-out while the
// server is unavailable), learns whether it talks to a standalone server or
// a cluster, and in a cluster moves to the leader and starts its health
// tasks. Close rolls back open transactions, stops the tasks and closes
// every connection; handles made from the client fail afterwards.
//
// Thread-safety: the client and its database and collection handles are safe
// for concurrent use; query builders and scrollers are used by one task.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/client/options.h"

namespace quillasrv::client {

platform::Result<std::shared_ptr<quilla::Client>> New(std::string_view uri,
                                                      std::vector<Option> opts = {});

}  // namespace quillasrv::client
