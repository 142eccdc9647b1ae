#include "kx-shared/msgref/validation_error.h"

#include <memory>

#include "platform/json.h"

namespace kxshared::msgref {

void to_json(nlohmann::ordered_json& j, const ValidationIssue& issue) {
  j = nlohmann::ordered_json::object();
  j["code"] = issue.Code;
  j["message"] = issue.Message;
  if (!ParamsEmpty(issue.Params)) j["params"] = issue.Params;
}

void ValidationErrorEx::AddError(const std::string& field, const std::string& text) {
  auto it = Errors.find(field);
  if (it == Errors.end() || it->second.empty()) {
    Errors[field] = text;
  } else if (!text.empty() && it->second.find(text) == std::string::npos) {
    it->second += ", " + text;
  }
}

void ValidationErrorEx::AddIssue(const std::string& field, const std::string& code,
                                 const std::string& text, MessageParams params) {
  AddError(field, text);
  Issues[field].push_back(ValidationIssue{code, text, std::move(params)});
}

void ValidationErrorEx::AddIssue(const std::string& field, const MessageRef& ref) {
  AddIssue(field, ref.Code, ref.Default, ref.Params);
}

void ValidationErrorEx::Merge(const ValidationErrorEx* other) {
  if (other == nullptr) return;
  for (const auto& [field, text] : other->Errors) AddError(field, text);
  for (const auto& [field, list] : other->Issues) {
    auto& dst = Issues[field];
    dst.insert(dst.end(), list.begin(), list.end());
  }
}

platform::Error ValidationErrorEx::ToError() const {
  if (!HasFailures()) return {};
  return platform::Error(std::make_shared<ValidationErrorEx>(*this));
}

std::string ValidationErrorEx::Message() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [field, text] : Errors) j[field] = text;  // the map is in key order
  auto text = platform::MarshalJson(j);
  return text ? *text : text.error().Message();
}

platform::Error MergeValidationErrorEx(const platform::Error& err, const ValidationErrorEx* other) {
  const auto* target = err ? dynamic_cast<const ValidationErrorEx*>(err.Node()) : nullptr;
  if (err && target == nullptr) return err;
  ValidationErrorEx merged;
  if (target != nullptr) merged = *target;
  if (other != nullptr && other->HasFailures()) merged.Merge(other);
  return merged.ToError();
}

std::vector<platform::Error> UIError::Unwrap() const {
  if (err_) return {err_};
  return {};
}

::kxshared::msgref::MessageRef UIError::MessageRef() const {
  ::kxshared::msgref::MessageRef ref = messageRef_;
  if (ref.Default.empty()) ref.Default = msg_;
  return ref;
}

platform::Error NewUIError(int httpResponseCode, MessageRef ref, platform::Error err) {
  std::string text = ref.Default;
  return platform::Error(
      std::make_shared<UIError>(httpResponseCode, std::move(text), std::move(ref), std::move(err)));
}

platform::Error NewUIError(int httpResponseCode, std::string code, std::string text,
                           MessageParams params, platform::Error err) {
  return NewUIError(httpResponseCode,
                    MessageRef{std::move(code), std::move(text), std::move(params)},
                    std::move(err));
}

}  // namespace kxshared::msgref
