// A scroller: a position in a collection's documents in id order, moved a
// document or a page at a time.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/document.h"

namespace quilla {

class Scroller {
 public:
  virtual ~Scroller() = default;
  virtual void Close() = 0;
  // Back before the first document.
  virtual void First() = 0;
  // Stands on id when found.
  virtual bool Goto(std::string_view id) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrev() = 0;
  // Past the last document.
  virtual void Last() = 0;
  virtual platform::Result<DocumentPtr> Next() = 0;
  virtual platform::Result<std::vector<DocumentPtr>> NextN(int n) = 0;
  virtual platform::Result<DocumentPtr> Prev() = 0;
  virtual platform::Result<std::vector<DocumentPtr>> PrevN(int n) = 0;
};

}  // namespace quilla
