// The database's whole public surface as abstract interfaces, one header
// per interface (include the one you use); this header includes them all. The embedded
// database (engine, core, collections, indices, queries), the remote client
// and the server's command layer all meet through these, so the same calling
// code runs against an embedded database and against a remote server.
//
// Conventions of every interface here:
// - ctx is a cancellation context; a null ctx means a background context.
// - Keys and ids are texts; values, bodies and JSON are byte strings held in
//   std::string; `Any` (nlohmann::json) stands for "a value of any type".
// - Failures are platform::Error values, matched with errors::Is against the
//   sentinels of quilla/errors.h; no exception crosses these interfaces.
// - Unless an implementation says otherwise, handles (databases, collections,
//   indices, engines) are safe for concurrent use; single-use objects
//   (batches, cursors, scrollers, iterators, builders) are used by one task at
//   a time and must be closed, committed or rolled back by their holder.
#pragma once

#include "quilla/atomic_modifier.h"
#include "quilla/batch.h"
#include "quilla/client.h"
#include "quilla/client_database.h"
#include "quilla/collection.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/database.h"
#include "quilla/document.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"
#include "quilla/query_builder.h"
#include "quilla/scroller.h"
#include "quilla/server.h"
#include "quilla/set_options.h"
#include "quilla/transaction.h"
