// Static files: read-only file trees (files embedded in the program, or a
// folder on disk) and the serving of one file with conditional requests
// (If-None-Match, If-Modified-Since) and byte ranges (one range per
// request; If-Range honoured).
//
// Names in a tree are "/"-separated and relative ("index.html",
// "assets/app.js"). A name with an empty, "." or ".." segment or a NUL byte
// is never opened, so a request cannot leave the tree.
//
// Thread-safety: trees are immutable and safe for concurrent use; a File
// belongs to one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/exchange.h"
#include "platform/http/router.h"

namespace platform::http {

// "file does not exist": Open of a name the tree does not hold.
extern const Error ErrNotExist;

class File {
 public:
  virtual ~File() = default;
  virtual int64_t Size() const = 0;
  virtual std::chrono::system_clock::time_point ModTime() const = 0;
  // Reads at an offset; 0 at the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A regular file of the tree; ErrNotExist for anything else.
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// A tree over bytes compiled into the program; modTime stands for every
// file's modification time.
std::shared_ptr<FileSystem> EmbeddedFS(std::vector<EmbeddedFile> files,
                                       std::chrono::system_clock::time_point modTime);
// A tree over a folder on disk (symbolic links are not followed out of it:
// the final file must be a regular file; folders are not opened).
std::shared_ptr<FileSystem> DirFS(std::string root);

// Whether a name may be opened in a tree (see the file comment).
bool ValidFileName(std::string_view name);

// The content type of a file name by its extension;
// "application/octet-stream" when unknown.
std::string_view ContentTypeOf(std::string_view name);

// Answers the file: 200 with the whole file, 206 with the one range asked
// for, 304 when the client's copy is current, 416 for a range outside the
// file. Sets Content-Type (unless set), Last-Modified, ETag,
// Accept-Ranges.
Status ServeContent(Exchange& ex, File& f, std::string_view name);
// Opens name in fs and serves it; a missing file is the HTTP error 404.
Status ServeFile(Exchange& ex, FileSystem& fs, std::string_view name);

}  // namespace platform::http
