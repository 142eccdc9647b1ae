#include "platform/errors.h"

namespace platform {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

namespace {

class SentinelError final : public ErrorNode {
 public:
  explicit SentinelError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error Error::Sentinel(std::string message) {
  return Error(std::make_shared<SentinelError>(std::move(message)));
}

bool Error::Is(const Error& target) const {
  if (!node_) return !target.node_;
  if (!target.node_) return false;
  if (node_ == target.node_) return true;
  if (node_->Is(target)) return true;
  for (const Error& c : node_->Unwrap()) {
    if (c && c.Is(target)) return true;
  }
  return false;
}

bool Error::Timeout() const {
  if (!node_) return false;
  if (node_->Timeout()) return true;
  for (const Error& c : node_->Unwrap()) {
    if (c.Timeout()) return true;
  }
  return false;
}

namespace errors {

Error New(std::string message) {
  return Error(std::make_shared<SentinelError>(std::move(message)));
}

Error WrapMsg(const Error& cause, std::string message) {
  if (!cause) return Error();
  std::string text = std::move(message);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<MessageError>(std::move(text), std::vector<Error>{cause}));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

Error ErrorfImpl(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string text = SprintfImpl(fmt, args);
  // Every %w verb wraps its argument; count verbs to pair them with arguments.
  std::vector<Error> causes;
  size_t argIndex = 0;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    if (i < fmt.size() && fmt[i] == '%') continue;
    while (i < fmt.size() &&
           std::string_view("-+#0 .0123456789").find(fmt[i]) != std::string_view::npos)
      ++i;
    if (i >= fmt.size()) break;
    if (argIndex < args.size()) {
      if (fmt[i] == 'w') {
        if (auto* e = std::get_if<Error>(&it->value()); e && *e) causes.push_back(*e);
      }
      ++it;
      ++argIndex;
    }
  }
  return Error(std::make_shared<MessageError>(std::move(text), std::move(causes)));
}

}  // namespace errors
}  // namespace platform
