// Opening databases: the server opens its metadata database and every user
// database through a DatabaseOpener, given the root folder, the database
// name and the ordered option list of the configuration (config.h). The
// default opener is the database core's open-or-create; tests give their
// own.
//
// Thread-safety: openers are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/server/config.h"

namespace quillasrv::server {

using DatabaseOpener = std::function<platform::Result<std::shared_ptr<quilla::Database>>(
    std::string_view root, std::string_view name, const std::vector<DbOption>& opts)>;

// The database core's open-or-create with the options turned into its own
// option functions.
DatabaseOpener DefaultDatabaseOpener();

// Visits every document of a collection in id order (pages of multi-reads
// by prefix, so the walk needs no scroller). Unreadable documents are
// skipped.
platform::Status WalkCollection(quilla::Collection& coll, const platform::Ctx& ctx,
                                const std::function<void(const quilla::DocumentPtr&)>& fn);

// The option list of the metadata database as the server opens it.
std::vector<DbOption> MetadataDatabaseOptions(std::shared_ptr<logweave::Logger> logger,
                                              std::string encryptionPass);

}  // namespace quillasrv::server
