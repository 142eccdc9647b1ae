#include "quilla/db/keys.h"

#include "quilla/db/db_errors.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size() + 1;
  std::string out;
  out.reserve(n);
  bool first = true;
  for (auto p : parts) {
    if (!first) out += kSep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace

std::string makeDBMetaKeyForEngine() { return Join({kSpaceMeta, "metadata"}); }
std::string makeSweepCheckpointKeyForEngine() { return Join({kSpaceSweep, "checkpoint"}); }
std::string makeCollMetaKeyForEngine(std::string_view coll) { return Join({kSpaceCollMeta, coll}); }
std::string makeCollCounterKeyForEngine(std::string_view coll) {
  return Join({kSpaceCounter, coll});
}
std::string makeCollDocumentPrefixForEngine(std::string_view coll) {
  return Join({kSpaceDoc, coll, ""});
}
std::string makeDocIdForEngine(std::string_view coll, std::string_view id) {
  return Join({kSpaceDoc, coll, id});
}
std::string makeIndexMetaKeyForEngine(std::string_view indexId) {
  return Join({kSpaceIndexMeta, indexId});
}

std::string makeTtlDataKeyForEngine(std::string_view encodedExpiry, std::string_view docKey) {
  std::string out = Join({kSpaceTtlData, encodedExpiry});
  out += kTtlSep;
  out += docKey;
  return out;
}

std::string makeTtlMetaKeyForEngine(std::string_view docKey) {
  return Join({kSpaceTtlMeta, docKey});
}

std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(std::string_view encodedZero,
                                                                   std::string_view encodedNow) {
  std::string start = Join({kSpaceTtlData, encodedZero});
  start += kTtlSep;
  std::string end = Join({kSpaceTtlData, encodedNow});
  end += kTtlSep;
  return {std::move(start), std::move(end)};
}

std::string extractCollNameFromMetaKey(std::string_view key) {
  std::string prefix = makeCollMetaKeyForEngine("");
  if (key.substr(0, prefix.size()) != prefix) return {};
  return std::string(key.substr(prefix.size()));
}

std::string extractDocumentID(std::string_view key) {
  size_t a = key.find(kSep);
  if (a == std::string_view::npos) return {};
  size_t b = key.find(kSep, a + 1);
  if (b == std::string_view::npos) return {};
  return std::string(key.substr(b + 1));
}

std::string makeIdxIdForEngine(std::string_view coll, std::string_view name,
                               std::string_view field) {
  return Join({coll, name, field});
}

std::string makeFullTextIdxIdForEngine(std::string_view coll, std::string_view name,
                                       std::string_view field) {
  return Join({coll, name, "@fulltext", field});
}

std::string makeCompoundIdxIdForEngine(std::string_view coll, std::string_view name,
                                       const std::vector<IndexField>& fields) {
  std::string out = Join({coll, name, "@compound"});
  for (const auto& f : fields) {
    out += kSep;
    out += std::to_string(f.Field.size());
    out += ':';
    out += f.Field;
    out += ':';
    out += std::to_string(static_cast<int64_t>(f.Order));
  }
  return out;
}

std::string prefixEnd(std::string_view prefix) {
  std::string out(prefix);
  out += kPrefixEnd;
  return out;
}

std::string keyAfter(std::string_view key) {
  std::string out(key);
  out += '\0';
  return out;
}

platform::Status checkKeyPart(std::string_view what, std::string_view part) {
  for (char c : part) {
    if (c == '\0' || c == kTtlSep || c == kSep || c == kPrefixEnd) {
      return platform::Fail(NewError(
          platform::Sprintf("invalid %s %q: the bytes 0x00, 0x1D, 0x1F and 0xFF are reserved", what,
                            part),
          ErrBadRequest));
    }
  }
  return platform::Ok();
}

platform::Status iterateEngineKeys(const platform::Ctx& ctx, Engine& engine, std::string_view first,
                                   std::string_view second, bool reverse,
                                   const KeyCallback& visit) {
  auto c = ensureCtx(ctx);
  if (auto* keys = dynamic_cast<EngineKeyIterator*>(&engine)) {
    return keys->IterateKeys(c, first, second, reverse, visit);
  }
  auto fn = [&](std::string_view k, std::string_view) { return visit(k); };
  return reverse ? engine.IterateReverse(c, first, second, fn)
                 : engine.Iterate(c, first, second, fn);
}

platform::Status deletePrefixWithBatch(Engine& engine, EngineBatch& batch, std::string_view prefix,
                                       std::string_view iterateFailed,
                                       std::string_view deleteFailed) {
  std::vector<std::string> keys;
  auto st = iterateEngineKeys(platform::Background(), engine, prefix, prefixEnd(prefix), false,
                              [&](std::string_view k) -> platform::Result<bool> {
                                keys.emplace_back(k);
                                return true;
                              });
  if (!st) return platform::Fail(wrapErr(st.error(), iterateFailed));
  for (const auto& k : keys) {
    if (auto d = batch.Delete(k); !d) return platform::Fail(wrapErr(d.error(), deleteFailed));
  }
  return platform::Ok();
}

}  // namespace quilla::db
