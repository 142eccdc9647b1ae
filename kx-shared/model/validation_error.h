// The errors of record validation and of the consoles:
//
// - ValidationErrorEx: failures per field key ("errors": key -> text, texts
//   of one key joined by ", ") and coded issues ("issues": key -> list of
//   {code, message, params}). Its text is the JSON of "errors". It counts as
//   an error only when it holds an entry.
// - MessageRef and UIError: a console error with an HTTP status, a message
//   reference (code, English default, named params) and an optional cause.
// - The phrase templates of declarative field rules and the humanised
//   titles ("symlinkPolicy" -> "Symlink policy").
//
// Thread-safety: values; errors are immutable once wrapped in an Error.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::model {

struct ValidationIssue {
  std::string code;
  std::string message;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
};

class ValidationErrorEx final : public platform::ErrorNode {
 public:
  std::map<std::string, std::string> errors;
  std::map<std::string, std::vector<ValidationIssue>> issues;

  // Sets the field's text, or appends ", " and text unless the present text
  // already contains it.
  void AddError(const std::string& field, const std::string& text);
  void AddIssue(const std::string& field, const std::string& code, const std::string& text,
                nlohmann::ordered_json params = nlohmann::ordered_json::object());
  bool Empty() const { return errors.empty(); }
  // Merges another record's texts and issues.
  void Merge(const ValidationErrorEx& other);
  // "no error" when empty, else an Error holding a copy.
  platform::Error ToError() const;

  std::string Message() const override;
};

// Merges extra into err when err is a ValidationErrorEx (or into a new one
// when err is none); an error of another kind is returned unchanged. The
// result is an error only when some field holds a text.
platform::Error MergeValidationErrorEx(const platform::Error& err, const ValidationErrorEx& extra);

struct MessageRef {
  std::string code;
  std::string def;  // English text
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
};

class UIError final : public platform::ErrorNode {
 public:
  UIError(int status, MessageRef ref, platform::Error wrapped = {})
      : status_(status), ref_(std::move(ref)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return ref_.def; }
  std::vector<platform::Error> Unwrap() const override;
  int Status() const { return status_; }
  const MessageRef& Ref() const { return ref_; }

 private:
  int status_;
  MessageRef ref_;
  platform::Error wrapped_;
};

platform::Error NewUIError(int status, std::string code, std::string text,
                           nlohmann::ordered_json params = nlohmann::ordered_json::object(),
                           platform::Error wrapped = {});

// "{{title}} can't be empty" and the other rule phrases, filled.
std::string NotEmptyMessage(std::string_view title);
std::string MustBeEmptyMessage(std::string_view title);
std::string NotValidMessage(std::string_view title);
std::string EqualToMessage(std::string_view title, std::string_view expected);
// First letter in capitals; each later capital preceded by a blank and
// lower-cased: "symlinkPolicy" -> "Symlink policy", "id" -> "Id".
std::string HumanizeKey(std::string_view key);

}  // namespace kxshared::model
