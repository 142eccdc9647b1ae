// The scroller commands: create a server-held scroller over a collection
// and move it in later calls. Scrollers live only on the node that made
// them and move no operation counter.
#include <cmath>

#include "quilla/errors.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

using platform::Fail;
using Result = platform::Result<CommandResult>;

namespace {

platform::Error NoScrollerID() { return EngineError("scroller ID not provided"); }

int CountOption(const Command& c) {
  auto n = OptionNumber(c, "n");
  if (!n) return 1;
  if (std::isnan(*n)) return 0;
  return static_cast<int>(std::clamp(*n, -2147483648.0, 2147483647.0));
}

nlohmann::json DocsJSON(const std::vector<quilla::DocumentPtr>& docs) {
  // The documents travel in Meta as their JSON bodies, in order.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : docs) {
    if (d)
      list.push_back(
          nlohmann::json::binary(std::vector<uint8_t>(d->JSON().begin(), d->JSON().end())));
  }
  return list;
}

class ScrollerCommands {
 public:
  ScrollerCommands(ServerEnv* env, std::shared_ptr<logweave::Logger> log)
      : env_(env), log_(std::move(log)) {}

  Result Create(Command& c) {
    ScrollerCache* cache = env_ ? env_->Scrollers() : nullptr;
    if (!cache) return Fail(NoServerError());
    auto db = OpenDatabase(env_, c.Database, false);
    if (!db) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processScrollerCreate")
          .Str("db", c.Database)
          .Error(db.error())
          .Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    std::unique_ptr<quilla::Scroller> s;
    if (!*db) {
      s = NewEmptyScroller();  // no database: nothing to walk, nothing created
    } else {
      auto coll = (*db)->Collection(c.Collection);
      if (!coll) return Fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
      // The scroller reads in later calls, after this one has ended: it keeps
      // the caller's values but never the call's cancellation.
      auto made = (*coll)->ScrollRange(platform::WithoutCancel(CommandCtx(c)),
                                       OptionString(c, "startID"), OptionString(c, "endID"));
      if (!made) return Fail(WrapErrIn(made.error(), quilla::ErrDatabaseOperation));
      s = std::move(*made);
    }
    std::string id = env_->NewID();
    cache->Add(id, std::move(s));
    log_->Dbg().Svc("quilla-srv").Fn("processScrollerCreate").Str("scrollerID", id).Write();
    CommandResult r = OkResult();
    r.Meta["scrollerID"] = id;
    return r;
  }

  Result Close(Command& c) {
    ScrollerCache* cache = env_ ? env_->Scrollers() : nullptr;
    if (!cache) return Fail(NoServerError());
    std::string id = OptionString(c, "scrollerID");
    if (id.empty()) return Fail(NoScrollerID());
    if (auto e = cache->Get(id)) {
      ScrollerCache::CloseEntry(*e);
      cache->Remove(id);
    }
    return OkResult();
  }

  // Runs fn on the scroller named by the command, under its use lock.
  Result Move(Command& c, const std::function<Result(quilla::Scroller&)>& fn) {
    ScrollerCache* cache = env_ ? env_->Scrollers() : nullptr;
    if (!cache) return Fail(NoServerError());
    std::string id = OptionString(c, "scrollerID");
    if (id.empty()) return Fail(NoScrollerID());
    auto e = cache->TouchAndGet(id);
    if (!e) return Fail(quilla::ErrScrollerNotFound);
    std::lock_guard use(e->use);
    if (e->closed || !e->scroller) return Fail(quilla::ErrScrollerNotFound);
    return fn(*e->scroller);
  }

  Result First(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      s.First();
      return OkResult();
    });
  }
  Result Last(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      s.Last();
      return OkResult();
    });
  }
  Result Goto(Command& c) {
    std::string doc = OptionString(c, "documentID");
    return Move(c, [&](quilla::Scroller& s) -> Result {
      CommandResult r = OkResult();
      r.Meta["exists"] = doc.empty() ? false : s.Goto(doc);
      return r;
    });
  }
  Result HasNext(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      CommandResult r = OkResult();
      r.Meta["result"] = s.HasNext();
      return r;
    });
  }
  Result HasPrev(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      CommandResult r = OkResult();
      r.Meta["result"] = s.HasPrev();
      return r;
    });
  }
  Result Next(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      auto d = s.Next();
      if (!d) return Fail(d.error());
      CommandResult r = OkResult();
      r.Doc = std::move(*d);
      return r;
    });
  }
  Result Prev(Command& c) {
    return Move(c, [](quilla::Scroller& s) -> Result {
      auto d = s.Prev();
      if (!d) return Fail(d.error());
      CommandResult r = OkResult();
      r.Doc = std::move(*d);
      return r;
    });
  }
  Result NextN(Command& c) {
    int n = CountOption(c);
    return Move(c, [n](quilla::Scroller& s) -> Result {
      std::vector<quilla::DocumentPtr> docs;
      if (n > 0) {
        auto got = s.NextN(n);
        if (!got) return Fail(got.error());
        docs = std::move(*got);
      }
      CommandResult r = OkResult();
      r.Meta["docs"] = DocsJSON(docs);
      return r;
    });
  }
  Result PrevN(Command& c) {
    int n = CountOption(c);
    return Move(c, [n](quilla::Scroller& s) -> Result {
      std::vector<quilla::DocumentPtr> docs;
      if (n > 0) {
        auto got = s.PrevN(n);
        if (!got) return Fail(got.error());
        docs = std::move(*got);
      }
      CommandResult r = OkResult();
      r.Meta["docs"] = DocsJSON(docs);
      return r;
    });
  }

 private:
  ServerEnv* env_;
  std::shared_ptr<logweave::Logger> log_;
};

}  // namespace

void InstallScrollerCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log) {
  auto h = std::make_shared<ScrollerCommands>(env, log ? log : logweave::NewDiscard());
  auto bind = [&](CommandType t, Result (ScrollerCommands::*fn)(Command&)) {
    p.SetHandler(t, [h, fn](Command& c) { return ((*h).*fn)(c); });
  };
  bind(CommandType::ScrollerCreate, &ScrollerCommands::Create);
  bind(CommandType::ScrollerClose, &ScrollerCommands::Close);
  bind(CommandType::ScrollerFirst, &ScrollerCommands::First);
  bind(CommandType::ScrollerLast, &ScrollerCommands::Last);
  bind(CommandType::ScrollerGoto, &ScrollerCommands::Goto);
  bind(CommandType::ScrollerHasNext, &ScrollerCommands::HasNext);
  bind(CommandType::ScrollerHasPrev, &ScrollerCommands::HasPrev);
  bind(CommandType::ScrollerNext, &ScrollerCommands::Next);
  bind(CommandType::ScrollerPrev, &ScrollerCommands::Prev);
  bind(CommandType::ScrollerNextN, &ScrollerCommands::NextN);
  bind(CommandType::ScrollerPrevN, &ScrollerCommands::PrevN);
}

}  // namespace quillasrv::server
