#include "kx-shared/model/validation_error.h"

#include <memory>

namespace kxshared::model {

void ValidationErrorEx::AddError(const std::string& field, const std::string& text) {
  auto it = errors.find(field);
  if (it == errors.end() || it->second.empty()) {
    errors[field] = text;
  } else if (it->second.find(text) == std::string::npos) {
    it->second += ", " + text;
  }
}

void ValidationErrorEx::AddIssue(const std::string& field, const std::string& code,
                                 const std::string& text, nlohmann::ordered_json params) {
  AddError(field, text);
  issues[field].push_back(ValidationIssue{code, text, std::move(params)});
}

void ValidationErrorEx::Merge(const ValidationErrorEx& other) {
  for (const auto& [k, v] : other.errors) AddError(k, v);
  for (const auto& [k, list] : other.issues) {
    auto& dst = issues[k];
    dst.insert(dst.end(), list.begin(), list.end());
  }
}

platform::Error ValidationErrorEx::ToError() const {
  if (Empty()) return {};
  return platform::Error(std::make_shared<ValidationErrorEx>(*this));
}

std::string ValidationErrorEx::Message() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : errors) j[k] = v;
  return j.dump();
}

platform::Error MergeValidationErrorEx(const platform::Error& err, const ValidationErrorEx& extra) {
  if (err && !err.As<ValidationErrorEx>()) return err;
  ValidationErrorEx merged;
  if (const auto* v = err ? err.As<ValidationErrorEx>() : nullptr) merged = *v;
  merged.Merge(extra);
  return merged.ToError();
}

std::vector<platform::Error> UIError::Unwrap() const {
  if (wrapped_) return {wrapped_};
  return {};
}

platform::Error NewUIError(int status, std::string code, std::string text,
                           nlohmann::ordered_json params, platform::Error wrapped) {
  return platform::Error(std::make_shared<UIError>(
      status, MessageRef{std::move(code), std::move(text), std::move(params)}, std::move(wrapped)));
}

std::string NotEmptyMessage(std::string_view title) {
  return std::string(title) + " can't be empty";
}
std::string MustBeEmptyMessage(std::string_view title) {
  return std::string(title) + " must be empty";
}
std::string NotValidMessage(std::string_view title) { return std::string(title) + " is not valid"; }
std::string EqualToMessage(std::string_view title, std::string_view expected) {
  return std::string(title) + " must be equal to \"" + std::string(expected) + "\"";
}

std::string HumanizeKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i == 0) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(' ');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kxshared::model
