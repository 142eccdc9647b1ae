// Scrollers of a remote collection: walk documents in id order, forward and
// backward, one document or one page at a time.
//
// - The client scroller is a handle on a scroller kept by the server; every
//   move is one call on the connection where it was made, neither repeated
//   nor re-authenticated. A failure of First, Last, Goto, HasNext or HasPrev
//   (which cannot return one) is kept and returned by the next Next, Prev,
//   NextN or PrevN, which then makes no call; meanwhile Goto, HasNext and
//   HasPrev answer false. Past either end Next and Prev fail with the
//   server's NotFound status wrapped as "ScrollerNext RPC failed" (Prev
//   alike).
// - The query scroller serves servers that predate the scroller calls: it
//   keeps the position on the client and reads pages of at most 500
//   documents with id range reads, applying the exact range bounds itself.
//   Past the end Next and Prev fail with quilla::ErrDocumentNotFound.
//
// Thread-safety: a scroller is used by one task.
#pragma once

#include <memory>
#include <string_view>

#include "quilla/interfaces.h"
#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

class RemoteCollection;

inline constexpr int kScrollPageCap = 100000;
inline constexpr int64_t kScrollReadChunk = 500;

Result<std::unique_ptr<quilla::Scroller>> NewClientScroller(
    const Ctx& ctx, const std::shared_ptr<RemoteCollection>& coll, const NodeConnPtr& nc,
    std::string_view startID, std::string_view endID);

std::unique_ptr<quilla::Scroller> NewQueryScroller(const Ctx& ctx,
                                                   const std::shared_ptr<RemoteCollection>& coll,
                                                   std::string_view low, std::string_view high);

}  // namespace quillasrv::client
