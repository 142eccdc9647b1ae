// Backup, restore, export, import and the two analyses: uploads are spooled
// to a temporary file, downloads written by the command to one and then
// streamed; every temporary file lives in a private folder made for the
// request (mode 0700) and goes with it.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/http/http_error.h"
#include "platform/http/multipart.h"
#include "platform/http/static_files.h"
#include "quillasrv/console/internal.h"

namespace quillasrv::console {

using platform::Fail;
using platform::Ok;
using server::Command;
using server::CommandType;

namespace {

enum UploadKind { kRestore = 0, kImportJSON = 1, kImportV5 = 2, kAnalyzeJSON = 3, kAnalyzeV5 = 4 };

// A text as it may appear in a file name: letters, digits, ".", "-" and
// "_" kept, everything else "_".
std::string SafeName(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// The extension of an uploaded file name: its last part that begins with a
// dot, searched back to a slash or backslash; empty when none.
std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return SafeName(name.substr(i));
  }
  return {};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A private folder for one request's temporary files, removed with them.
class TempFolder {
 public:
  static platform::Result<std::unique_ptr<TempFolder>> Make(const std::string& parent) {
    std::string tmpl = parent + "/quilla_console_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(platform::errors::New("cannot make a temporary folder in " + parent + ": " +
                                        std::strerror(errno)));
    }
    return std::make_unique<TempFolder>(tmpl);
  }
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Status PasswordOutcome(Exchange& ex, std::string_view which) {
  nlohmann::ordered_json j;
  if (which == "encrypted_zip") {
    j["error"] = "encrypted_zip";
    j["message"] = "This ZIP file is encrypted and requires a password";
    j["requiresPassword"] = true;
  } else {
    j["error"] = "wrong_password";
    j["message"] = "Incorrect password for encrypted ZIP file";
  }
  return ex.JSON(400, j);
}

}  // namespace

Status Console::Download(Exchange& ex, bool json) {
  std::string db(ex.Param("name"));
  if (db.empty()) return Msg(ex, 400, "Database name is required");
  const Claims* cl = ClaimsOf(ex);
  if (!cl) return Msg(ex, 401, "Invalid or missing token");
  if (!(cl->role == "admin" || cl->role == "svc" || cl->role == "rw")) {
    return Msg(ex, 403, json ? "Insufficient permissions to create exports"
                             : "Insufficient permissions to create backups");
  }
  bool compress = false;
  std::string password;
  std::vector<std::string> collections;
  if (json) {
    auto body = ex.Req().ReadAll(1 << 20);
    if (!body) {
      if (platform::http::StatusOf(body.error()) == 413) return Fail(body.error());
      return Msg(ex, 400, "Invalid request body: " + body.error().Message());
    }
    if (!body->empty()) {
      nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
      if (!j.is_object()) return Msg(ex, 400, "Invalid request body: the body is not a JSON object");
      try {
        if (j.contains("compress")) compress = j["compress"].get<bool>();
        if (j.contains("encryptionPassword")) password = j["encryptionPassword"].get<std::string>();
        if (j.contains("collections") && !j["collections"].is_null()) {
          collections = j["collections"].get<std::vector<std::string>>();
        }
      } catch (const std::exception& e) {
        return Msg(ex, 400, std::string("Invalid request body: ") + e.what());
      }
    }
  }
  auto folder = TempFolder::Make(opts_.tempDir.empty() ? platform::http::TempDirectory() : opts_.tempDir);
  if (!folder) {
    return Msg(ex, 500, std::string(json ? "Failed to create export: " : "Failed to create backup: ") +
                            folder.error().Message());
  }
  std::string name = json ? "quilla_export_" + SafeName(db) + "_" + std::to_string(UnixNow()) +
                                (compress ? ".jsonl.zip" : ".jsonl")
                          : "quilla_backup_" + SafeName(db) + "_" + std::to_string(UnixNow()) + ".bak";
  std::string path = (*folder)->File(name);
  Command c;
  c.Type = json ? CommandType::ExportDatabase : CommandType::BackupDatabase;
  server::OptionMap opts{{"dbName", db}, {"outputPath", path}};
  if (json) {
    opts["compress"] = compress;
    opts["encryptionPassword"] = password;
    opts["collections"] = collections;
  }
  c.Options = std::move(opts);
  auto r = Run(ex, c);
  if (!r) {
    return Msg(ex, 500, std::string(json ? "Failed to create export: " : "Failed to create backup: ") +
                            r.error().Message());
  }
  if (!r->Success) return Msg(ex, 500, json ? "Export operation failed" : "Backup operation failed");
  if (!FileExists(path)) {
    return Msg(ex, 500, json ? "Export file was not created" : "Backup file was not created");
  }
  auto tree = platform::http::DirFS(std::filesystem::path(path).parent_path().string());
  auto f = tree->Open(name);
  if (!f) {
    return Msg(ex, 500, std::string(json ? "Failed to open export file: " : "Failed to open backup file: ") +
                            f.error().Message());
  }
  auto& h = ex.Res().Header();
  h.set(boost::beast::http::field::content_type,
        !json ? "application/octet-stream" : compress ? "application/zip" : "application/json");
  h.set(boost::beast::http::field::content_disposition, "attachment; filename=\"" + name + "\"");
  int64_t size = (*f)->Size();
  h.set(boost::beast::http::field::content_length, std::to_string(size));
  ex.Res().WriteHeader(200);
  std::vector<char> buf(256 * 1024);
  int64_t off = 0;
  while (off < size) {
    auto n = (*f)->ReadAt(std::span<char>(buf.data(), buf.size()), off);
    if (!n || *n == 0) {
      return Fail(platform::errors::Errorf("failed to stream file: %v",
                                           n ? platform::errors::New("file ended early") : n.error()));
    }
    if (auto st = ex.Res().Write(std::string_view(buf.data(), *n)); !st) {
      return Fail(platform::errors::Errorf("failed to stream file: %v", st.error()));
    }
    off += static_cast<int64_t>(*n);
  }
  return Ok();
}

Status Console::Upload(Exchange& ex, int kind) {
  std::string db(ex.Param("name"));
  bool hasDB = kind == kRestore || kind == kImportJSON || kind == kImportV5;
  if (hasDB && db.empty()) return Msg(ex, 400, "Database name is required");
  const Claims* cl = ClaimsOf(ex);
  if (!cl) return Msg(ex, 401, "Invalid or missing token");
  if ((kind == kRestore || kind == kImportJSON) &&
      !(cl->role == "admin" || cl->role == "svc" || cl->role == "rw")) {
    return Msg(ex, 403, kind == kRestore ? "Insufficient permissions to restore backups"
                                         : "Insufficient permissions to import data");
  }
  if (kind == kImportV5) {
    auto list = b_->ListDatabases();
    if (!list) return Msg(ex, 500, "Failed to check existing databases: " + list.error().Message());
    for (const auto& m : *list) {
      if (m.ID == db) {
        return Msg(ex, 400, "Database '" + db +
                                "' already exists. V5 imports must use a new database name to prevent data loss.");
      }
    }
  }
  std::string tempParent = opts_.tempDir.empty() ? platform::http::TempDirectory() : opts_.tempDir;
  auto folder = TempFolder::Make(tempParent);
  if (!folder) return Msg(ex, 500, "Failed to create temporary file: " + folder.error().Message());
  int64_t memory = kind == kImportJSON ? int64_t{128} << 20 : int64_t{32} << 20;
  auto form = platform::http::ParseMultipartForm(
      ex.Req(), {memory, opts_.maxUploadBytes, tempParent});
  if (!form) {
    if (platform::http::StatusOf(form.error()) == 413) {
      return Msg(ex, 413, "request body too large (uploads are limited to " +
                              std::to_string(opts_.maxUploadBytes) + " bytes)");
    }
    return Msg(ex, 400, "Failed to parse form data: " + form.error().Message());
  }
  const char* field = kind == kRestore ? "backup" : kind == kImportJSON ? "file" : "data";
  platform::http::FormFile* file = (*form)->File(field);
  if (!file) {
    return Msg(ex, 400, kind == kRestore      ? "Backup file is required"
                        : kind == kImportJSON ? "Import file is required"
                                              : "File is required");
  }
  bool dropFirst = false;
  std::string password;
  std::vector<std::string> collections;
  if (kind == kImportJSON) {
    dropFirst = (*form)->Value("dropFirst").value_or("") == "true";
    password = (*form)->Value("encryptionPassword").value_or("");
    std::string text = (*form)->Value("collections").value_or("");
    if (!text.empty()) {
      try {
        collections = nlohmann::json::parse(text).get<std::vector<std::string>>();
      } catch (const std::exception& e) {
        return Msg(ex, 400, std::string("Invalid collections parameter: ") + e.what());
      }
    }
  }
  std::string ts = std::to_string(UnixNow());
  std::string ext = Extension(file->filename);
  std::string name;
  switch (kind) {
    case kRestore: name = "quilla_restore_" + SafeName(db) + "_" + ts + ".bak"; break;
    case kImportJSON: name = "quilla_import_" + SafeName(db) + "_" + ts + ext; break;
    case kImportV5: name = "quilla_legacy_import_" + ts + ext; break;
    case kAnalyzeJSON: name = "quilla_analyze_" + ts + ext; break;
    default: name = "quilla_v5_analyze_" + ts + ext; break;
  }
  std::string path = (*folder)->File(name);
  if (auto st = file->SaveTo(path); !st) {
    return Msg(ex, 500, "Failed to save uploaded file: " + st.error().Message());
  }
  if ((kind == kRestore || kind == kImportJSON) && !FileExists(path)) {
    return Msg(ex, 500, kind == kRestore ? "Backup file was not saved properly"
                                         : "Import file was not saved properly");
  }
  password = kind == kImportJSON ? password : (*form)->Value("password").value_or("");
  Command c;
  switch (kind) {
    case kRestore:
      c.Type = CommandType::RestoreDatabase;
      c.Options = server::OptionMap{{"dbName", db}, {"backupPath", path}};
      break;
    case kImportJSON:
      c.Type = CommandType::ImportDatabase;
      c.Options = server::OptionMap{{"dbName", db},
                                    {"importPath", path},
                                    {"dropFirst", dropFirst},
                                    {"encryptionPassword", password},
                                    {"collections", collections}};
      break;
    case kImportV5:
      c.Type = CommandType::ImportOldV5Database;
      c.Database = db;
      c.Options = server::OptionMap{
          {"dbName", db}, {"sourcePath", path}, {"passPhrase", password}, {"dropFirst", false}};
      break;
    case kAnalyzeJSON:
      c.Type = CommandType::AnalyzeJSONImport;
      c.Options = server::OptionMap{{"filePath", path}, {"password", password}};
      break;
    default:
      c.Type = CommandType::AnalyzeV5Backup;
      c.Options = server::OptionMap{{"filePath", path}, {"password", password}};
      break;
  }
  auto r = Run(ex, c);
  switch (kind) {
    case kRestore:
      if (!r) return Msg(ex, 500, "Failed to restore backup: " + r.error().Message());
      if (!r->Success) return Msg(ex, 500, "Restore operation failed");
      return Msg(ex, 200,
                 "Successfully restored database '" + db + "' from backup file '" + file->filename + "'",
                 "success");
    case kImportJSON:
      if (!r) return Msg(ex, 500, "Failed to import data: " + r.error().Message());
      if (!r->Success) return Msg(ex, 500, "Import operation failed");
      return Msg(ex, 200,
                 "Successfully imported data into database '" + db + "' from file '" + file->filename + "'",
                 "success");
    case kImportV5:
      if (!r) return Msg(ex, 500, "Failed to import V5 backup: " + r.error().Message());
      if (!r->Success) return Msg(ex, 500, "Legacy backup import operation failed");
      return Msg(ex, 200, "Successfully imported legacy backup to database '" + db + "'", "success");
    case kAnalyzeJSON: {
      if (!r) {
        std::string text = r.error().Message();
        if (text.find("encrypted ZIP file detected - password required") != std::string::npos) {
          return PasswordOutcome(ex, "encrypted_zip");
        }
        if (text.find("incorrect password for encrypted ZIP file") != std::string::npos) {
          return PasswordOutcome(ex, "wrong_password");
        }
        return Msg(ex, 500, "Failed to analyze file: " + text);
      }
      if (!r->Success) return Msg(ex, 500, "Analysis operation failed");
      if (r->Data.empty()) return Msg(ex, 500, "No analysis data returned");
      nlohmann::json a = nlohmann::json::parse(r->Data, nullptr, false);
      if (!a.is_object() || !a.contains("collections") || !a["collections"].is_array()) {
        return Msg(ex, 500, "Failed to parse analysis data: the analysis is not a JSON import analysis");
      }
      nlohmann::ordered_json out;
      nlohmann::ordered_json colls = nlohmann::ordered_json::array();
      for (const auto& c : a["collections"]) {
        nlohmann::ordered_json j;
        j["name"] = c.value("name", "");
        j["document_count"] = c.value("document_count", int64_t{0});
        if (c.value("selected", false)) j["selected"] = true;
        colls.push_back(std::move(j));
      }
      out["collections"] = std::move(colls);
      out["totalDocuments"] = a.value("totalDocuments", int64_t{0});
      return ex.JSON(200, out);
    }
    default: {
      if (!r) return Msg(ex, 500, "Failed to analyze legacy backup file: " + r.error().Message());
      if (!r->Success) return Msg(ex, 500, "Legacy backup analysis operation failed");
      if (r->Data.empty()) return Msg(ex, 500, "No analysis data returned");
      nlohmann::ordered_json a = nlohmann::ordered_json::parse(r->Data, nullptr, false);
      if (!a.is_object()) {
        return Msg(ex, 500, "Failed to parse analysis data: the analysis is not a JSON object");
      }
      if (a.contains("error") && a["error"] == "encrypted_zip") return PasswordOutcome(ex, "encrypted_zip");
      if (a.contains("error") && a["error"] == "wrong_password") return PasswordOutcome(ex, "wrong_password");
      return ex.JSON(200, a);
    }
  }
}

}  // namespace quillasrv::console
