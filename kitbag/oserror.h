// Errors of operating-system calls: the errno value as an error, the path
// error ("op path: reason") and the link error ("op old new: reason"), with
// the classes callers test for (does not exist, already exists, permission
// denied) recognisable through any wrap chain.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace kitbag {

using platform::Error;

// "file does not exist": matches every errno error meaning a missing entry.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");
// "file already exists"
inline const Error ErrExist = Error::Sentinel("file already exists");
// "too many levels of symbolic links": more than 40 links in one
// resolution; the system's own ELOOP matches it too.
inline const Error ErrTooManyLinks = Error::Sentinel("too many levels of symbolic links");
// "permission denied": the generic permission-denied error.
inline const Error ErrPermission = Error::Sentinel("permission denied");

// An errno value as an error. Its text is the system's message in lower
// case ("no such file or directory").
class SysError : public platform::ErrorNode {
 public:
  explicit SysError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;
  bool Is(const Error& target) const override;
  bool Timeout() const override;

 private:
  int code_;
};

// An operation on one path failed: "op path: cause".
class PathError : public platform::ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const Error& Err() const { return err_; }
  std::string Message() const override { return op_ + " " + path_ + ": " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, path_;
  Error err_;
};

// An operation on two paths failed: "op old new: cause".
class LinkError : public platform::ErrorNode {
 public:
  LinkError(std::string op, std::string oldPath, std::string newPath, Error err)
      : op_(std::move(op)),
        old_(std::move(oldPath)),
        new_(std::move(newPath)),
        err_(std::move(err)) {}
  const std::string& Old() const { return old_; }
  const std::string& New() const { return new_; }
  std::string Message() const override {
    return op_ + " " + old_ + " " + new_ + ": " + err_.Message();
  }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, old_, new_;
  Error err_;
};

// The error for an errno value (none for 0).
Error Errno(int code);
// A path error for op on path with an errno cause.
Error PathErr(std::string op, std::string path, int code);
Error PathErr(std::string op, std::string path, Error cause);
Error LinkErr(std::string op, std::string oldPath, std::string newPath, int code);
// Closes the descriptor fd holds (nothing when it holds none); a failed
// close, for a written file the first sign of a failed write, is the path
// error "close <path>: <reason>".
Error CloseFile(platform::UniqueFd& fd, std::string path);

// The errno value of the first SysError in err's chain, 0 when none.
int ErrnoOf(const Error& err);

inline bool IsNotExist(const Error& err) { return err.Is(ErrNotExist); }
inline bool IsExist(const Error& err) { return err.Is(ErrExist); }
inline bool IsPermission(const Error& err) { return err.Is(ErrPermission); }

}  // namespace kitbag
