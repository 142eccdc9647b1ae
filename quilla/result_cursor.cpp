#include "quilla/result_cursor.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/json.h"
#include "platform/jsonpath.h"
#include "quilla/compare.h"
#include "quilla/envelope.h"
#include "quilla/errors.h"

namespace quilla {

namespace {

constexpr std::string_view kService = "quilladb";
constexpr std::string_view kPositionTag = "cursor.position";
constexpr int kDefaultBatchSize = 100;

// A window onto shared, immutable storage: Limit and Skip make new windows
// instead of copies.
template <class T>
class Slice {
 public:
  Slice() = default;
  explicit Slice(std::vector<T> v)
      : data_(std::make_shared<const std::vector<T>>(std::move(v))), len_(data_->size()) {}

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const T& operator[](size_t i) const { return (*data_)[off_ + i]; }
  Slice sub(size_t from, size_t n) const {
    Slice s = *this;
    s.off_ = off_ + from;
    s.len_ = n;
    return s;
  }
  std::vector<T> copy() const {
    if (!data_) return {};
    return std::vector<T>(data_->begin() + static_cast<ptrdiff_t>(off_),
                          data_->begin() + static_cast<ptrdiff_t>(off_ + len_));
  }

 private:
  std::shared_ptr<const std::vector<T>> data_;
  size_t off_ = 0;
  size_t len_ = 0;
};

platform::Error outOfBounds() { return newErr("cursor position out of bounds"); }

class CursorImpl;

class DocumentCursorExport final : public CursorExport {
 public:
  explicit DocumentCursorExport(std::shared_ptr<CursorImpl> c) : cursor_(std::move(c)) {}
  platform::Status Decode(Any* target) override;
  platform::Result<ExportedCursor> FullCursor() override;
  platform::Result<std::vector<std::string>> JSON() override;
  platform::Result<std::string> JSONPretty() override;

 private:
  std::shared_ptr<CursorImpl> cursor_;
};

class CursorImpl final : public Cursor {
 public:
  CursorImpl(Slice<DocumentPtr> docs, Slice<std::string> ids,
             std::shared_ptr<const TransactionalCollection> collection,
             std::shared_ptr<logweave::Logger> logger)
      : docs_(docs),
        docIDs_(std::move(ids)),
        originalDocs_(std::move(docs)),
        collection_(std::move(collection)) {
    if (logger) {
      logger_ = std::move(logger);
    } else {
      logger_ = logweave::NewDiscard();
      loggerWasAutoCreated_ = true;
    }
  }

  static CursorPtr make(Slice<DocumentPtr> docs, Slice<std::string> ids,
                        std::shared_ptr<const TransactionalCollection> collection,
                        std::shared_ptr<logweave::Logger> logger) {
    return std::make_shared<CursorImpl>(std::move(docs), std::move(ids), std::move(collection),
                                        std::move(logger));
  }

  // Moving.
  bool Next() override {
    std::unique_lock lk(mu_);
    if (contextEnded()) return false;
    if (position_ < len() - 1) {
      ++position_;
      return true;
    }
    return false;
  }
  bool Previous() override {
    std::unique_lock lk(mu_);
    if (contextEnded()) return false;
    if (position_ > 0) {
      --position_;
      return true;
    }
    return false;
  }
  platform::Status Rewind() override {
    std::unique_lock lk(mu_);
    position_ = -1;
    return platform::Ok();
  }
  platform::Status RewindToEnd() override {
    std::unique_lock lk(mu_);
    position_ = len();
    return platform::Ok();
  }
  CursorPtr WithContext(const platform::Ctx& ctx) override {
    std::unique_lock lk(mu_);
    ctx_ = ctx;
    return shared_from_this();
  }
  platform::Status Close() override {
    std::unique_lock lk(mu_);
    docs_ = {};
    docIDs_ = {};
    if (loggerWasAutoCreated_) logger_->Close();
    return platform::Ok();
  }

  // Reading.
  bool HasNext() override {
    std::shared_lock lk(mu_);
    return position_ < len() - 1;
  }
  bool HasPrevious() override {
    std::shared_lock lk(mu_);
    return position_ > 0;
  }
  platform::Result<bool> IsEmpty() override {
    std::shared_lock lk(mu_);
    return docs_.empty();
  }
  platform::Result<int64_t> Count() override {
    std::shared_lock lk(mu_);
    return static_cast<int64_t>(originalDocs_.size());
  }
  platform::Error Err() override {
    std::shared_lock lk(mu_);
    return err_;
  }
  platform::Result<std::string> ID() override {
    std::shared_lock lk(mu_);
    if (position_ < 0 || position_ >= static_cast<int64_t>(docIDs_.size())) {
      return platform::Fail(logErr("cursor.ID", kPositionTag, outOfBounds()));
    }
    return docIDs_[static_cast<size_t>(position_)];
  }
  platform::Result<DocumentPtr> Doc() override {
    std::shared_lock lk(mu_);
    if (position_ < 0 || position_ >= static_cast<int64_t>(docs_.size())) {
      return platform::Fail(logErr("cursor.Doc", kPositionTag, outOfBounds()));
    }
    return docs_[static_cast<size_t>(position_)];
  }
  platform::Result<std::string> JSON() override {
    auto d = Doc();
    if (!d) return platform::Fail(logErr("cursor.JSON", kPositionTag, d.error()));
    return (*d)->JSON();
  }
  platform::Result<Any> Map() override {
    auto d = Doc();
    if (!d) return platform::Fail(logErr("cursor.Map", kPositionTag, d.error()));
    return (*d)->Map();
  }
  platform::Status Decode(Any* target) override {
    auto d = Doc();
    if (!d) return platform::Fail(logErr("cursor.Decode", kPositionTag, d.error()));
    return (*d)->Decode(target);
  }
  // Never raises: a server must not end on a caller's out-of-bounds read.
  // The failure is logged and the id is empty.
  std::string MustID() override {
    std::shared_lock lk(mu_);
    if (position_ < 0 || position_ >= static_cast<int64_t>(docIDs_.size())) {
      logErr("cursor.MustID", kPositionTag, outOfBounds(),
             "WILL PANIC: use ID() instead of MustID() in production code");
      return {};
    }
    return docIDs_[static_cast<size_t>(position_)];
  }
  platform::Result<std::vector<DocumentPtr>> AllDocs() override {
    std::shared_lock lk(mu_);
    return docs_.copy();
  }
  platform::Result<std::vector<std::string>> AllIDs() override {
    std::shared_lock lk(mu_);
    return docIDs_.copy();
  }
  std::unique_ptr<CursorExport> Export() override {
    return std::make_unique<DocumentCursorExport>(
        std::static_pointer_cast<CursorImpl>(shared_from_this()));
  }

  // Deriving.
  platform::Result<CursorPtr> SortBy(std::string_view field, SortOrder order) override {
    std::shared_lock lk(mu_);
    struct Entry {
      size_t index;
      Any key;
    };
    std::vector<Entry> entries;
    entries.reserve(docs_.size());
    platform::jsonpath::Reader reader;
    for (size_t i = 0; i < docs_.size(); ++i) {
      // Only the sort field is read from each body; a body that does not
      // decode, or lacks the field, sorts as no value.
      Any v;
      if (docs_[i] && reader.Reset(docs_[i]->JSON())) {
        if (auto got = reader.Get(field); got && got->has_value()) v = std::move(**got);
      }
      entries.push_back(Entry{i, sortKey(v, order)});
    }
    const bool desc = order == SortOrder::Desc;
    std::stable_sort(entries.begin(), entries.end(), [desc](const Entry& a, const Entry& b) {
      int c = compareValues(a.key, b.key);
      return desc ? c > 0 : c < 0;
    });
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
    docs.reserve(entries.size());
    ids.reserve(entries.size());
    for (const auto& e : entries) {
      docs.push_back(docs_[e.index]);
      ids.push_back(e.index < docIDs_.size() ? docIDs_[e.index] : std::string());
    }
    return make(Slice<DocumentPtr>(std::move(docs)), Slice<std::string>(std::move(ids)),
                collection_, logger_);
  }

  platform::Result<CursorPtr> Filter(
      const std::function<platform::Result<bool>(const DocumentPtr&)>& keep) override {
    std::shared_lock lk(mu_);
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
    for (size_t i = 0; i < docs_.size(); ++i) {
      auto k = keep(docs_[i]);
      if (!k) {
        return platform::Fail(
            logErr("cursor.Filter", "callback.fn", wrapErr(k.error(), "filter function error")));
      }
      if (*k) {
        docs.push_back(docs_[i]);
        ids.push_back(docIDs_[i]);
      }
    }
    return make(Slice<DocumentPtr>(std::move(docs)), Slice<std::string>(std::move(ids)),
                collection_, logger_);
  }

  platform::Result<CursorPtr> Limit(int64_t n) override {
    if (n <= 0) return shared_from_this();
    std::shared_lock lk(mu_);
    size_t m = std::min(static_cast<size_t>(n), docs_.size());
    return make(docs_.sub(0, m), docIDs_.sub(0, std::min(m, docIDs_.size())), collection_, logger_);
  }

  platform::Result<CursorPtr> Skip(int64_t n) override {
    if (n <= 0) return shared_from_this();
    std::shared_lock lk(mu_);
    size_t from = std::min(static_cast<size_t>(n), docs_.size());
    size_t idFrom = std::min(from, docIDs_.size());
    return make(docs_.sub(from, docs_.size() - from), docIDs_.sub(idFrom, docIDs_.size() - idFrom),
                collection_, logger_);
  }

  // Visiting.
  platform::Status ForEach(const std::function<platform::Status(const DocumentPtr&)>& fn) override {
    return walk(
        "cursor.ForEach", [&](const DocumentPtr& d) { return fn(d); }, nullptr);
  }

  platform::Status Batch(
      int size,
      const std::function<platform::Status(const std::vector<DocumentPtr>&)>& fn) override {
    if (size <= 0) size = kDefaultBatchSize;
    std::vector<DocumentPtr> batch;
    batch.reserve(static_cast<size_t>(size));
    auto st = walk(
        "cursor.Batch",
        [&](const DocumentPtr& d) -> platform::Status {
          batch.push_back(d);
          if (batch.size() < static_cast<size_t>(size)) return platform::Ok();
          auto r = fn(batch);
          batch.clear();
          return r;
        },
        [&]() -> platform::Status {
          if (batch.empty()) return platform::Ok();
          return fn(batch);
        });
    return st;
  }

  // For the export (read lock held by the caller through these).
  template <class F>
  auto withReadLock(F&& f) {
    std::shared_lock lk(mu_);
    return f(docs_, docIDs_);
  }
  platform::Error logErr(std::string_view fn, std::string_view tag, platform::Error err,
                         std::string_view comment = {}) const {
    auto e = logger_->Err();
    e.Svc(kService);
    if (collection_) e.Str("DB", collection_->DBName()).Str("Coll", collection_->Name());
    e.Fn(fn).Tag(tag).Error(err);
    if (!comment.empty()) e.Comment("%s", comment);
    e.Write();
    return err;
  }

 private:
  int64_t len() const { return static_cast<int64_t>(docs_.size()); }

  // With the write lock held: whether the attached context has ended (its
  // error is then recorded).
  bool contextEnded() {
    if (!ctx_) return false;
    if (auto e = ctx_->Err()) {
      err_ = e;
      return true;
    }
    return false;
  }

  // Walks every document from the start, one lock step at a time; the
  // callback runs with no lock held. done runs after the last document.
  platform::Status walk(std::string_view fn,
                        const std::function<platform::Status(const DocumentPtr&)>& each,
                        const std::function<platform::Status()>& done) {
    {
      std::unique_lock lk(mu_);
      position_ = -1;
    }
    while (true) {
      DocumentPtr d;
      {
        std::unique_lock lk(mu_);
        if (position_ >= len() - 1) break;
        ++position_;
      }
      {
        std::shared_lock lk(mu_);
        if (position_ < 0 || position_ >= len()) {
          return platform::Fail(logErr(fn, kPositionTag, outOfBounds()));
        }
        d = docs_[static_cast<size_t>(position_)];
      }
      if (auto st = each(d); !st) return st;
    }
    if (done) {
      if (auto st = done(); !st) return st;
    }
    std::shared_lock lk(mu_);
    if (err_) return platform::Fail(err_);
    return platform::Ok();
  }

  mutable std::shared_mutex mu_;
  Slice<DocumentPtr> docs_;
  Slice<std::string> docIDs_;
  Slice<DocumentPtr> originalDocs_;
  std::shared_ptr<const TransactionalCollection> collection_;
  std::shared_ptr<logweave::Logger> logger_;
  bool loggerWasAutoCreated_ = false;
  platform::Ctx ctx_;
  int64_t position_ = -1;
  platform::Error err_;
};

// The decoded objects of the current documents as one JSON array.
platform::Result<std::string> objectsJSON(const Slice<DocumentPtr>& docs) {
  Any all = Any::array();
  for (size_t i = 0; i < docs.size(); ++i) all.push_back(docs[i] ? docs[i]->Map() : Any::object());
  return platform::MarshalJson(all);
}

platform::Result<std::vector<std::string>> DocumentCursorExport::JSON() {
  return cursor_->withReadLock([](const Slice<DocumentPtr>& docs, const Slice<std::string>&) {
    std::vector<std::string> out;
    out.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) out.push_back(docs[i] ? docs[i]->JSON() : "");
    return out;
  });
}

platform::Result<std::string> DocumentCursorExport::JSONPretty() {
  auto text = cursor_->withReadLock(
      [](const Slice<DocumentPtr>& docs, const Slice<std::string>&) { return objectsJSON(docs); });
  if (!text) {
    return platform::Fail(
        cursor_->logErr("cursor.JSONPretty", "json.MarshalIndent",
                        wrapErr(text.error(), "failed to marshal documents to JSON")));
  }
  return indentJSON(*text);
}

platform::Status DocumentCursorExport::Decode(Any* target) {
  auto text = cursor_->withReadLock(
      [](const Slice<DocumentPtr>& docs, const Slice<std::string>&) { return objectsJSON(docs); });
  if (!text) {
    return platform::Fail(
        cursor_->logErr("cursor.Decode", "json.Marshal",
                        wrapErr(text.error(), "failed to marshal documents to JSON")));
  }
  if (!target) {
    return platform::Fail(cursor_->logErr("cursor.Decode", "json.Unmarshal",
                                          wrapErr(platform::errors::New("json: Unmarshal(nil)"),
                                                  "failed to unmarshal JSON into target object")));
  }
  try {
    *target = Any::parse(*text);
  } catch (const std::exception& e) {
    return platform::Fail(cursor_->logErr(
        "cursor.Decode", "json.Unmarshal",
        wrapErr(platform::errors::New(e.what()), "failed to unmarshal JSON into target object")));
  }
  return platform::Ok();
}

platform::Result<ExportedCursor> DocumentCursorExport::FullCursor() {
  return cursor_->withReadLock([](const Slice<DocumentPtr>& docs, const Slice<std::string>& ids) {
    ExportedCursor out;
    out.Docs.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) out.Docs.push_back(docs[i] ? docs[i]->Export() : "");
    out.DocIDs = ids.copy();
    return out;
  });
}

}  // namespace

CursorPtr NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids,
                    std::shared_ptr<const TransactionalCollection> collection,
                    std::shared_ptr<logweave::Logger> logger) {
  return CursorImpl::make(Slice<DocumentPtr>(std::move(docs)), Slice<std::string>(std::move(ids)),
                          std::move(collection), std::move(logger));
}

platform::Result<CursorPtr> NewCursorFromExport(
    const ExportedCursor& exported, std::shared_ptr<const TransactionalCollection> collection,
    std::shared_ptr<logweave::Logger> logger) {
  auto log = [&](std::string_view tag, const platform::Error& err) {
    auto l = logger ? logger : logweave::NewDiscard();
    l->Err().Svc(kService).Fn("NewCursorFromExport").Tag(tag).Error(err).Write();
    return err;
  };
  if (exported.Docs.size() != exported.DocIDs.size()) {
    return platform::Fail(log("length.compare", newErr("mismatched document and ID lengths")));
  }
  std::vector<DocumentPtr> docs;
  docs.reserve(exported.Docs.size());
  for (size_t i = 0; i < exported.Docs.size(); ++i) {
    auto d = NewDocumentFromRawBytes(exported.Docs[i]);
    if (!d) {
      return platform::Fail(
          log("document.decode",
              NewError(platform::Sprintf("exported document %d (id %s) does not decode", i,
                                         exported.DocIDs[i]),
                       d.error())));
    }
    docs.push_back(std::move(*d));
  }
  return NewCursor(std::move(docs), exported.DocIDs, std::move(collection), std::move(logger));
}

}  // namespace quilla
