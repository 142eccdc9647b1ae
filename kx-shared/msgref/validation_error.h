// The two errors that carry refusals out of the data model to the consoles:
//
// - ValidationErrorEx: the failure of one record check. Errors maps each
//   failing field path ("password", "home.vfsid", "allowList.0") to its
//   English text (several texts of one field joined by ", "); Issues maps a
//   field to its coded issues {code, message, params} in the order added.
//   Every field with issues also has a text. Its error text is the JSON
//   object of Errors, members in ascending key order.
// - UIError: one refusal with the HTTP status the REST API answers (400,
//   404 or 409), a message reference and an optional wrapped cause; it is a
//   Provider, so FromError finds its reference.
//
// Thread-safety: a ValidationErrorEx is filled by one task and then wrapped
// in an Error, after which it is immutable; a UIError is immutable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kx-shared/msgref/message_ref.h"
#include "platform/errors.h"

namespace kxshared::msgref {

struct ValidationIssue {
  std::string Code;
  std::string Message;
  MessageParams Params;
};

// "code", "message", and "params" only when not empty.
void to_json(nlohmann::ordered_json& j, const ValidationIssue& issue);

class ValidationErrorEx final : public platform::ErrorNode {
 public:
  std::map<std::string, std::string> Errors;
  std::map<std::string, std::vector<ValidationIssue>> Issues;

  // Stores text for a field that has no text or an empty one; otherwise
  // appends ", " and text unless text is empty or the stored text already
  // contains it (so repeated messages appear once).
  void AddError(const std::string& field, const std::string& text);
  // AddError with the default text, then appends the issue; identical issues
  // are kept twice.
  void AddIssue(const std::string& field, const std::string& code, const std::string& text,
                MessageParams params = {});
  void AddIssue(const std::string& field, const MessageRef& ref);
  // Adds every text and issue of other; a null other changes nothing.
  void Merge(const ValidationErrorEx* other);
  // At least one field has a text.
  bool HasFailures() const { return !Errors.empty(); }
  // "no error" without failures, else an Error holding a copy.
  platform::Error ToError() const;

  // The JSON object of Errors; the encoder's error text if it cannot encode.
  std::string Message() const override;
};

// Combines the result of the declarative rules (err: none, a
// ValidationErrorEx, or any other error) with a record's own findings:
// another kind of error is returned unchanged and other is dropped;
// otherwise the union of both is returned when it holds a failure, else
// "no error".
platform::Error MergeValidationErrorEx(const platform::Error& err, const ValidationErrorEx* other);

class UIError final : public platform::ErrorNode, public Provider {
 public:
  UIError(int httpResponseCode, std::string msg, ::kxshared::msgref::MessageRef ref,
          platform::Error err = {})
      : httpResponseCode_(httpResponseCode),
        msg_(std::move(msg)),
        messageRef_(std::move(ref)),
        err_(std::move(err)) {}

  std::string Message() const override { return msg_; }
  // The wrapped cause, so that error-chain searches pass through.
  std::vector<platform::Error> Unwrap() const override;
  int HTTPResponseCode() const { return httpResponseCode_; }
  // The stored reference; an empty default text is answered with the
  // error's text, so a reference from a UIError always has one.
  ::kxshared::msgref::MessageRef MessageRef() const override;

 private:
  int httpResponseCode_;
  std::string msg_;
  ::kxshared::msgref::MessageRef messageRef_;
  platform::Error err_;
};

// A UIError whose text is the reference's default text.
platform::Error NewUIError(int httpResponseCode, MessageRef ref, platform::Error err = {});
platform::Error NewUIError(int httpResponseCode, std::string code, std::string text,
                           MessageParams params = {}, platform::Error err = {});

}  // namespace kxshared::msgref
