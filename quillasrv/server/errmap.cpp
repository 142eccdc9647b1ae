#include "quillasrv/server/errmap.h"

#include "quillasrv/proto/status_map.h"

namespace quillasrv::server {
namespace {

// A cause filed under a category: matchable as the category only.
class FiledError final : public platform::ErrorNode {
 public:
  FiledError(platform::Error category, std::string causeText)
      : category_(std::move(category)), causeText_(std::move(causeText)) {}
  std::string Message() const override { return category_.Message() + ": " + causeText_; }
  std::vector<platform::Error> Unwrap() const override { return {category_}; }

 private:
  platform::Error category_;
  std::string causeText_;
};

}  // namespace

platform::Error WrapErrIn(const platform::Error& cause, const platform::Error& category) {
  if (!cause) return {};
  // A copy of the category record: equal by value, so it is identified as
  // the category wherever that was made.
  platform::Error copy = category;
  if (auto* rec = dynamic_cast<const quilla::Error*>(category.Node()))
    copy = quilla::NewError(rec->message(), rec->wrapped());
  return platform::Error(std::make_shared<FiledError>(std::move(copy), cause.Message()));
}

platform::Error WrapErrMsg(const platform::Error& err, std::string formatted) {
  if (err) {
    for (const platform::Error* keep : {&quilla::ErrDocumentNotFound, &quilla::ErrEngineClosed,
                                        &quilla::ErrDocumentExists, &quilla::ErrDocumentMissing}) {
      if (platform::errors::Is(err, *keep)) return err;
    }
    if (auto* rec = dynamic_cast<const quilla::Error*>(err.Node()))
      return quilla::NewError(rec->message(), rec->wrapped());
    if (formatted.empty()) return quilla::NewError(err.Message(), err);
    return quilla::NewError(std::move(formatted), err);
  }
  return quilla::NewError(std::move(formatted));
}

grpc::Status ToGrpcError(const platform::Error& err) { return proto::ToGrpcError(err); }

}  // namespace quillasrv::server
