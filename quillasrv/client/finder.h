// Queries on a remote collection. The finder wraps a local query builder:
// every building call goes to it, and Run exports the query as JSON, sends
// it on the Find stream, and hands back an in-memory cursor over the
// documents received with the server's statistics. Planning and evaluation
// happen only on the server; Eval answers a fixed text.
//
// Full-text features (a "$text" condition at any depth, a "$textScore" sort,
// text scores) are refused with ErrFullTextUnsupported before any call when
// the server is older than 6.14.0 or its version cannot be learned.
//
// A query whose failure text carries the server's truncation error fails
// with an error that tests as quilla::ErrResultTruncated. With
// FailOnTruncation a truncated result is refused; with ResumeAfter against a
// server without extended statistics the documents are withheld and
// quilla::ErrResumeUnsupported is returned (with the statistics).
//
// Thread-safety: a finder is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quilla/interfaces.h"
#include "quillasrv/client/logsync.h"

namespace quillasrv::client {

class RemoteCollection;

std::unique_ptr<quilla::QueryBuilder> NewFinder(std::shared_ptr<RemoteCollection> coll,
                                                std::shared_ptr<SyncLogger> log);

// Whether the query JSON needs full-text features; false when it does not
// decode.
bool QueryUsesFullText(std::string_view queryJSON);
// Whether a decoded condition group has a "$text" condition at any depth.
bool GroupUsesTextSearch(const quilla::Any& group);

}  // namespace quillasrv::client
