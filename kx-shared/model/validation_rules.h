// The records' declarative field rules: the errors they report (the
// message-reference errors of kx-shared/msgref, named here as the records
// use them), the phrases of the rules, the humanised field titles
// ("symlinkPolicy" -> "Symlink policy") and the address rule of listener
// bindings.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "kx-shared/msgref/validation_error.h"

namespace kxshared::model {

using msgref::MergeValidationErrorEx;
using msgref::MessageParams;
using msgref::MessageRef;
using msgref::NewUIError;
using msgref::UIError;
using msgref::ValidationErrorEx;
using msgref::ValidationIssue;

// "{{title}} can't be empty" and the other rule phrases, filled.
std::string NotEmptyMessage(std::string_view title);
std::string MustBeEmptyMessage(std::string_view title);
std::string NotValidMessage(std::string_view title);
std::string EqualToMessage(std::string_view title, std::string_view expected);
// First letter in capitals; each later capital preceded by a blank and
// lower-cased: "symlinkPolicy" -> "Symlink policy", "id" -> "Id".
std::string HumanizeKey(std::string_view key);

// True for the empty text and for a literal IPv4 (dotted decimal) or IPv6
// address; false for a network with a prefix length, a zone, a host name or
// surrounding blanks.
bool validateEmptyOrIPAddr(std::string_view text);

}  // namespace kxshared::model
