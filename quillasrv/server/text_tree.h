// The three file formats of the server's own files (configuration, init
// file) as one JSON tree: YAML scalars stay texts, null stays null; JSON as
// parsed; TOML with its value types (dates as their text).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace quillasrv::server {

// format: "yaml", "json" or "toml".
platform::Result<nlohmann::json> DecodeTree(std::string_view text, std::string_view format);

// The member named key of a tree object: with exact, only the member
// spelled exactly so (YAML files spell their keys exactly); otherwise as
// platform::JsonMember finds it (exact, else ignoring ASCII case). Null when
// there is none or obj is not an object.
const nlohmann::json* TreeMember(const nlohmann::json& obj, std::string_view key, bool exact);

// "yaml" for ".yml"/".yaml", "json" for ".json", "toml" for ".toml"
// (compared exactly); empty otherwise.
std::string FormatForExtension(std::string_view ext);

// The text from the last "." of the file name; empty when a "/" or "\"
// comes first or there is no ".".
std::string FileExtension(std::string_view path);

}  // namespace quillasrv::server
