#include "quilla/db/index_mgmt.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "quilla/compare.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/envelope.h"

namespace quilla::db {
namespace {

using platform::Fail;
using platform::Ok;

constexpr std::string_view kSvc = "quilladb";

struct BatchGuard {
  std::unique_ptr<EngineBatch> b;
  ~BatchGuard() {
    // A roll-back only drops what was staged; a failed one leaves nothing
    // behind either.
    if (b) (void)b->Rollback();
  }
};

// Logs a failure at the error level and hands it back.
platform::Error logFail(IndexHost& h, std::string_view fn, std::string_view coll,
                        std::string_view tag, platform::Error err) {
  if (auto lg = h.logger()) {
    auto e = lg->Err();
    e.Svc(kSvc).Str("DB", h.dbName());
    if (!coll.empty()) e.Str("coll", coll);
    e.Fn(fn).Tag(tag).Error(err).Write();
  }
  return err;
}

void pause(const platform::Ctx& ctx, std::chrono::nanoseconds pacing) {
  if (pacing <= std::chrono::nanoseconds::zero()) return;
  ctx->Done().WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pacing));
}

bool isFullText(const Index& idx) { return idx.Type() == IndexType::FullText; }

// Whether another index of the list writes its rows under idx's prefix
// (single-field indices on one field share them).
bool sharesRows(const std::vector<IndexPtr>& all, const IndexPtr& idx) {
  auto* ks = dynamic_cast<IndexKeySpace*>(idx.get());
  if (!ks) return false;
  std::string p = ks->entryPrefix();
  for (const auto& other : all) {
    if (other == idx) continue;
    auto* oks = dynamic_cast<IndexKeySpace*>(other.get());
    if (oks && oks->entryPrefix() == p) return true;
  }
  return false;
}

std::string printNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

}  // namespace

platform::Status validateIndexDescription(const IndexDescription& d) {
  if (d.Name.empty()) return Fail(newErr("index name cannot be empty"));
  auto type = static_cast<int64_t>(d.Type);
  if (type < 0 || type > 3) return Fail(newErr("index %s has an unknown type: %d", d.Name, type));
  if (d.Type == IndexType::FullText) {
    if (!d.Fields.empty()) {
      return Fail(
          newErr("full text index %s covers exactly one field; compound full text indexes are not "
                 "supported",
                 d.Name));
    }
    if (d.Field.empty()) return Fail(newErr("index field cannot be empty"));
    auto provider = getFullTextProvider();
    if (!provider) return Fail(ErrFullTextUnavailable);
    if (!provider->languageSupported(NormalizeLanguage(d.Language))) {
      auto langs = provider->supportedLanguages();
      std::sort(langs.begin(), langs.end());
      std::string list;
      for (size_t i = 0; i < langs.size(); ++i) {
        if (i) list += ", ";
        list += langs[i];
      }
      return Fail(newErr("full text index %s names an unsupported language: %s (supported: %s)",
                         d.Name, d.Language, list));
    }
  } else if (d.Fields.empty()) {
    if (d.Field.empty()) return Fail(newErr("index field cannot be empty"));
  } else {
    if (!d.Field.empty()) return Fail(newErr("index %s cannot set both field and fields", d.Name));
    if (auto st = validateCompoundIndexFields(d.Fields); !st) return st;
    if (d.Type != IndexType::General && d.Type != IndexType::Text) {
      return Fail(newErr("compound index %s supports only general and text index types", d.Name));
    }
  }
  // Names and fields become key parts: the separator bytes are refused.
  if (auto st = checkKeyPart("index name", d.Name); !st) return st;
  if (auto st = checkKeyPart("index field", d.Field); !st) return st;
  for (const auto& f : d.Fields) {
    if (auto st = checkKeyPart("index field", f.Field); !st) return st;
  }
  return Ok();
}

platform::Result<std::map<std::string, bool>> ensureIndices(
    IndexHost& host, std::string_view collection, const std::vector<IndexDescription>& descs) {
  constexpr std::string_view fn = "ensureIndices";
  std::map<std::string, bool> out;
  if (descs.empty()) return out;
  auto loaded = loadIndices(host.engine(), collection);
  if (!loaded) {
    return Fail(logFail(host, fn, collection, "LoadIndices",
                        wrapErr(loaded.error(), "failed to load indices for collection")));
  }
  IndicesImpl& c = **loaded;
  c.setLayoutStamper(
      [&host](EngineBatch& b) { return host.stampDataLayoutWithBatch(b, kFullTextLayoutVersion); });
  for (const auto& d : descs) {
    if (auto st = validateIndexDescription(d); !st) {
      return Fail(logFail(host, fn, collection, "index description", st.error()));
    }
    if (d.Type == IndexType::FullText) {
      for (const auto& other : c.GetIndices()) {
        if (other->Name() != d.Name && isFullText(*other) && other->Field() == d.Field) {
          return Fail(logFail(host, fn, collection, "fulltext.field",
                              newErr("field %s already carries the full text index %s; a field "
                                     "has at most one full text index",
                                     d.Field, other->Name())));
        }
      }
    }
    auto [existing, found] = c.Get(d.Name);
    if (found) {
      if (auto diff = indexMatchesDescription(*existing, d); !diff) {
        if (auto st = c.replaceDescription(d); !st) {
          return Fail(logFail(host, fn, collection, "Replace",
                              wrapErr(st.error(), "failed to replace index %s", d.Name)));
        }
        out[d.Name] = true;
      } else {
        auto* ft = dynamic_cast<FullTextIndexOps*>(existing.get());
        out[d.Name] = ft && ft->State() == IndexStateFailed;
      }
      continue;
    }
    if (auto st = c.addDescription(d); !st) {
      return Fail(
          logFail(host, fn, collection, "Add",
                  wrapErr(st.error(), "failed to create index %s on field %s", d.Name, d.Field)));
    }
    out[d.Name] = true;
  }
  return out;
}

platform::Status dropIndex(IndexHost& host, const platform::Ctx& ctxIn, std::string_view collection,
                           std::string_view name) {
  constexpr std::string_view fn = "dropIndex";
  auto ctx = ensureCtx(ctxIn);
  auto c = host.cache().get(collection);
  if (!c) return Ok();
  auto [idx, found] = c->Get(name);
  if (!found) {
    return Fail(
        logFail(host, fn, collection, "index name", newErr("index %s does not exist", name)));
  }
  bool ft = isFullText(*idx);
  if (ft) host.cancelFullTextBuild(idx->ID(), kFullTextCancelWait);
  auto b = host.engine()->EngineBatch(0);
  if (!b) {
    return Fail(logFail(host, fn, collection, "engine.EngineBatch",
                        wrapErr(b.error(), "failed to create batch writer")));
  }
  BatchGuard g{std::move(*b)};
  if (!ft && !sharesRows(c->GetIndices(), idx)) {
    if (auto st = idx->ClearWithBatch(*g.b); !st) {
      return Fail(logFail(host, fn, collection, "indices.ClearWithBatch",
                          wrapErr(st.error(), "failed to clear index %s", name)));
    }
  }
  if (auto st = g.b->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
    return Fail(logFail(host, fn, collection, "engine.Delete",
                        wrapErr(st.error(), "failed to delete index metadata for %s", name)));
  }
  if (auto st = g.b->Commit(ctx); !st) {
    return Fail(logFail(host, fn, collection, "engine.Commit",
                        wrapErr(st.error(), "failed to commit index drop operations")));
  }
  if (ft) {
    host.dropFullTextStats(idx->ID());
    if (auto* ops = dynamic_cast<FullTextIndexOps*>(idx.get())) {
      if (auto st = ops->clearRange(ctx); !st) {
        return Fail(logFail(host, fn, collection, "clearRange", st.error()));
      }
    }
  }
  return Ok();
}

platform::Status dropAllIndices(IndexHost& host, const platform::Ctx& ctxIn,
                                std::string_view collection) {
  constexpr std::string_view fn = "dropAllIndices";
  auto ctx = ensureCtx(ctxIn);
  auto c = host.cache().get(collection);
  if (!c) return Ok();
  auto all = c->GetIndices();
  if (all.empty()) return Ok();
  auto b = host.engine()->EngineBatch(0);
  if (!b) {
    return Fail(logFail(host, fn, collection, "engine.EngineBatch",
                        wrapErr(b.error(), "failed to create batch writer")));
  }
  BatchGuard g{std::move(*b)};
  std::vector<IndexPtr> fullText;
  for (const auto& idx : all) {
    if (isFullText(*idx)) {
      host.cancelFullTextBuild(idx->ID(), kFullTextCancelWait);
      fullText.push_back(idx);
    } else if (auto st = idx->ClearWithBatch(*g.b); !st) {
      return Fail(logFail(host, fn, collection, "indices.ClearWithBatch",
                          wrapErr(st.error(), "failed to clear index %s", idx->Name())));
    }
    if (auto st = g.b->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
      return Fail(
          logFail(host, fn, collection, "engine.Delete",
                  wrapErr(st.error(), "failed to delete index metadata for %s", idx->Name())));
    }
  }
  if (auto st = g.b->Commit(ctx); !st) {
    return Fail(logFail(host, fn, collection, "engine.Commit",
                        wrapErr(st.error(), "failed to commit indices drop operations")));
  }
  for (const auto& idx : fullText) {
    host.dropFullTextStats(idx->ID());
    if (auto* ops = dynamic_cast<FullTextIndexOps*>(idx.get())) {
      if (auto st = ops->clearRange(ctx); !st) {
        return Fail(logFail(host, fn, collection, "clearRange", st.error()));
      }
    }
  }
  return Ok();
}

platform::Status processBatchForIndexing(IndexHost& host, const platform::Ctx& ctxIn,
                                         IndicesImpl& container,
                                         const std::vector<DocForIndexing>& docs,
                                         std::chrono::nanoseconds pacing) {
  constexpr std::string_view fn = "processBatchForIndexing";
  auto ctx = ensureCtx(ctxIn);
  auto b = host.engine()->EngineBatch(0);
  if (!b) {
    return Fail(logFail(host, fn, "", "engine.EngineBatch",
                        wrapErr(b.error(), "failed to create batch writer for document batch")));
  }
  BatchGuard g{std::move(*b)};
  for (const auto& d : docs) {
    if (isNoValue(d.Doc)) continue;
    auto st = container.IndexDocumentWithBatch(d.ID, d.Doc, *g.b);
    if (st) continue;
    if (st.error().Message().find("unique constraint violation") != std::string::npos) {
      if (auto lg = host.logger()) {
        lg->Wrn()
            .Svc(kSvc)
            .Str("DB", host.dbName())
            .Fn(fn)
            .Tag("indices.IndexDocumentWithBatch")
            .Str("ID", d.ID)
            .Error(st.error())
            .Comment("unique constraint violation during index rebuild, skipping document")
            .Write();
      }
      continue;
    }
    return Fail(logFail(host, fn, "", "indices.IndexDocumentWithBatch",
                        wrapErr(st.error(), "failed to index document %s during rebuild", d.ID)));
  }
  if (auto st = g.b->Commit(ctx); !st) {
    return Fail(logFail(host, fn, "", "engine.Commit",
                        wrapErr(st.error(), "failed to commit index batch during rebuild")));
  }
  pause(ctx, pacing);
  return Ok();
}

platform::Status rebuildSelectedIndices(IndexHost& host, const platform::Ctx& ctxIn,
                                        std::string_view collection,
                                        const std::vector<std::string>& names,
                                        std::chrono::nanoseconds pacing) {
  constexpr std::string_view fn = "rebuildIndices";
  auto ctx = ensureCtx(ctxIn);
  auto c = host.cache().get(collection);
  if (!c) return Ok();
  std::vector<IndexPtr> kept;
  for (const auto& idx : c->GetIndices()) {
    if (names.empty() || std::find(names.begin(), names.end(), idx->Name()) != names.end()) {
      kept.push_back(idx);
    }
  }
  auto engine = host.engine();
  auto tmp = std::make_shared<IndicesImpl>(engine, std::string(collection));
  bool any = false;
  for (const auto& idx : kept) {
    if (isFullText(*idx)) {
      if (auto st = host.scheduleFullTextRebuild(ctx, collection, idx); !st) {
        return Fail(logFail(host, fn, collection, "scheduleFullTextRebuild", st.error()));
      }
      continue;
    }
    tmp->put(idx);
    any = true;
  }
  if (!any) return Ok();

  for (const auto& idx : tmp->GetIndices()) {
    auto b = engine->EngineBatch(0);
    if (!b) {
      return Fail(logFail(
          host, fn, collection, "engine.EngineBatch",
          wrapErr(b.error(), "failed to create batch writer for clearing index %s", idx->Name())));
    }
    BatchGuard g{std::move(*b)};
    if (auto st = idx->ClearWithBatch(*g.b); !st) {
      return Fail(logFail(host, fn, collection, "indices.ClearWithBatch",
                          wrapErr(st.error(), "failed to clear index %s", idx->Name())));
    }
    if (auto st = g.b->Commit(ctx); !st) {
      return Fail(logFail(
          host, fn, collection, "engine.Commit",
          wrapErr(st.error(), "failed to commit index clear operation for %s", idx->Name())));
    }
    pause(ctx, pacing);
  }

  std::vector<DocForIndexing> pending;
  pending.reserve(kRebuildDocBatch);
  std::string base = makeCollDocumentPrefixForEngine(collection);
  auto st = engine->Iterate(
      ctx, base, prefixEnd(base),
      [&](std::string_view key, std::string_view value) -> platform::Result<bool> {
        auto doc = NewDocumentFromRawBytes(value);
        if (!doc || (*doc)->Expired()) return true;
        Any m = Any::parse((*doc)->Doc, nullptr, false);
        if (!m.is_object()) return true;
        pending.push_back({extractDocumentID(key), std::move(m)});
        if (pending.size() >= kRebuildDocBatch) {
          if (auto s = processBatchForIndexing(host, ctx, *tmp, pending, pacing); !s) {
            return Fail(s.error());
          }
          pending.clear();
        }
        return true;
      });
  if (!st) {
    return Fail(logFail(
        host, fn, collection, "engine.Iterate",
        wrapErr(st.error(), "failed to iterate collection documents during index rebuild")));
  }
  if (!pending.empty()) {
    if (auto s = processBatchForIndexing(host, ctx, *tmp, pending, pacing); !s) {
      return Fail(logFail(host, fn, collection, "processBatchForIndexing", s.error()));
    }
  }
  return Ok();
}

platform::Status migrateCompoundIndices(IndexHost& host, const platform::Ctx& ctxIn) {
  auto ctx = ensureCtx(ctxIn);
  auto engine = host.engine();
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> selected;
  std::string lower = makeIndexMetaKeyForEngine("");
  auto st =
      engine->Iterate(ctx, lower, prefixEnd(lower),
                      [&](std::string_view, std::string_view value) -> platform::Result<bool> {
                        Any j = Any::parse(value, nullptr, false);
                        if (!j.is_object()) return true;
                        auto str = [&](const char* k) -> std::optional<std::string> {
                          auto it = j.find(k);
                          if (it == j.end() || it->is_null()) return std::string();
                          if (!it->is_string()) return std::nullopt;
                          return it->get<std::string>();
                        };
                        auto name = str("name"), coll = str("collection");
                        if (!name || !coll) return true;
                        int64_t version = 0;
                        if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
                          if (!it->is_number_integer() && !it->is_number_unsigned()) return true;
                          version = it->get<int64_t>();
                        }
                        auto fs = j.find("fields");
                        if (fs == j.end() || !fs->is_array() || fs->size() < 2) return true;
                        if (version >= kCompoundMetaVersion) return true;
                        if (!selected.count(*coll)) order.push_back(*coll);
                        selected[*coll].push_back(*name);
                        return true;
                      });
  if (!st) return Fail(wrapErr(st.error(), "failed to read index metadata"));

  for (const auto& coll : order) {
    const auto& names = selected[coll];
    auto start = std::chrono::steady_clock::now();
    host.cache().invalidate(coll);
    if (auto s = rebuildSelectedIndices(host, ctx, coll, names, {}); !s) {
      return Fail(wrapErr(s.error(), "failed to rebuild compound indices %s of collection %s",
                          printNames(names), coll));
    }
    if (auto c = host.cache().get(coll)) {
      for (const auto& name : names) {
        auto [idx, found] = c->Get(name);
        auto* ci = found ? dynamic_cast<CompoundIndex*>(idx.get()) : nullptr;
        if (!ci) continue;
        if (auto s = ci->saveMetadata(); !s) return s;
        Any entries;
        if (auto stats = ci->Stats()) entries = (*stats)["entries"];
        if (auto lg = host.logger()) {
          auto e = lg->Inf();
          e.Svc(kSvc).Str("DB", host.dbName()).Str("Coll", coll).Fn("migrateCompoundIndices");
          e.Tag("rebuilt").Str("index", name);
          if (entries.is_number()) e.Num("entries", entries.get<int64_t>());
          e.Dur("took", std::chrono::steady_clock::now() - start)
              .Comment(
                  "compound index %s of collection %s was rebuilt with dense entries "
                  "(metadata version %d)",
                  name, coll, kCompoundMetaVersion)
              .Write();
        }
      }
    }
    host.cache().invalidate(coll);
  }
  return Ok();
}

}  // namespace quilla::db
