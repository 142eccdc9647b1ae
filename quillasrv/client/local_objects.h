// The local objects the client builds its results from: documents made
// from received JSON, in-memory cursors over received documents, fresh
// write options and the local query builder a finder wraps.
//
// They come from the database core (quilla/db); every client file makes
// these objects through the functions below and nowhere else, so that the
// client depends on the core's concrete types in this one place.
//
// Thread-safety: the functions are safe for concurrent use; a cursor is used
// by one task at a time, documents and options are safe to share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace quillasrv::client {

// Whether bytes hold exactly one valid JSON value.
bool IsValidJSON(std::string_view bytes);

// A document holding body (checked to be valid JSON, else the record
// "invalid JSON"), stamped with the current time in Unix nanoseconds, with no
// expiry and no extended metadata. Its ID is the body's "_id" as text.
platform::Result<quilla::DocumentPtr> NewDocumentFromJSON(std::string body);

// An in-memory cursor over docs in the given order, positioned before the
// first; ids[i] is the id of docs[i]. The collection names the source in the
// cursor's log entries.
quilla::CursorPtr NewCursor(std::vector<quilla::DocumentPtr> docs, std::vector<std::string> ids,
                            std::shared_ptr<const quilla::TransactionalCollection> collection,
                            std::shared_ptr<logweave::Logger> logger);

// Fresh write options: upsert, no time-to-live, no extended metadata.
quilla::SetOptionsPtr NewSetOptions();

// A new local query builder: one empty "$and" group as root and current
// group.
std::unique_ptr<quilla::QueryBuilder> NewLocalQueryBuilder();

// A condition group in its wire form (the "group" member of the query JSON
// form); empty for none. Groups must come from the query builder, whose
// trees carry negation.
platform::Result<std::string> EncodeConditionGroup(const quilla::ConditionGroupPtr& cond);

}  // namespace quillasrv::client
