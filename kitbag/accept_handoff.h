// The meeting point between a listener wrapper's background tasks and its
// Accept callers: connections handed over without buffer (a task waits until
// an Accept call has taken its connection), accept errors with room for one,
// and a "done" signal raised once when the listener closes.
//
// Each party waits on its own condition (Accept callers on one, each giver
// on its offer's, error senders on a third), so a hand-over wakes only the
// threads it concerns.
//
// Thread-safety: every member is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/net.h"

namespace kitbag::detail {

class AcceptHandoff {
 public:
  // Hands c to one Accept call, waiting until one takes it. Returns nullptr
  // when it was taken; when done is raised first, returns c untouched so
  // that the caller can close it.
  std::unique_ptr<platform::Conn> Give(std::unique_ptr<platform::Conn> c) {
    Offer offer{std::move(c)};
    std::unique_lock lk(mu_);
    if (done_) return std::move(offer.conn);
    offers_.push_back(&offer);
    if (takersWaiting_ > 0) takers_.notify_one();
    offer.cv.wait(lk, [&] { return offer.taken || done_; });
    if (offer.taken) return nullptr;
    std::erase(offers_, &offer);
    return std::move(offer.conn);
  }

  // Offers an accept error, waiting for room. False when done was raised
  // first (the error is then dropped).
  bool OfferErr(platform::Error err) {
    std::unique_lock lk(mu_);
    errRoom_.wait(lk, [&] { return !err_ || done_; });
    if (done_) return false;
    err_ = std::move(err);
    if (takersWaiting_ > 0) takers_.notify_one();
    return true;
  }

  // Offers an error without waiting; dropped when the room is taken.
  void TryOfferErr(platform::Error err) {
    std::lock_guard lk(mu_);
    if (!err_) {
      err_ = std::move(err);
      if (takersWaiting_ > 0) takers_.notify_one();
    }
  }

  // Raises the done signal; true for the call that raised it.
  bool Raise() {
    std::lock_guard lk(mu_);
    if (done_) return false;
    done_ = true;
    takers_.notify_all();
    errRoom_.notify_all();
    for (Offer* o : offers_) o->cv.notify_one();
    return true;
  }

  bool Done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  // The Accept side: a handed-over connection, a waiting error, or, once
  // done is raised, the waiting error if any and else closedErr.
  platform::Result<std::unique_ptr<platform::Conn>> Take(const platform::Error& closedErr) {
    std::unique_lock lk(mu_);
    ++takersWaiting_;
    takers_.wait(lk, [&] { return done_ || err_ || !offers_.empty(); });
    --takersWaiting_;
    if (!done_ && !offers_.empty()) {
      Offer* o = offers_.front();
      offers_.pop_front();
      o->taken = true;
      std::unique_ptr<platform::Conn> c = std::move(o->conn);
      o->cv.notify_one();
      return c;
    }
    if (err_) {
      platform::Error e = std::move(*err_);
      err_.reset();
      errRoom_.notify_one();
      return platform::Fail(std::move(e));
    }
    return platform::Fail(closedErr);
  }

 private:
  struct Offer {
    std::unique_ptr<platform::Conn> conn;
    bool taken = false;
    std::condition_variable cv;
  };
  mutable std::mutex mu_;
  std::condition_variable takers_, errRoom_;
  size_t takersWaiting_ = 0;
  std::deque<Offer*> offers_;
  std::optional<platform::Error> err_;
  bool done_ = false;
};

}  // namespace kitbag::detail
