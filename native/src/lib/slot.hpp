// A value behind a blocking lock that carries a failed mark. The mark is set when an exception
// propagates out of the holder of the guard, and is never cleared: every later attempt to take
// the lock answers the poisoned-state text instead.
#pragma once
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/expected.hpp"

namespace lib {

inline constexpr const char* kStateLockedText = "état interne verrouillé — relance Corvada";

template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() { return slot_->value_; }
    T* operator->() { return &slot_->value_; }

    // Releases early; the mark is set if an exception is propagating through the caller.
    void release() {
      if (!slot_) return;
      if (std::uncaught_exceptions() > uncaught_) slot_->failed_ = true;
      slot_->mutex_.unlock();
      slot_ = nullptr;
    }

   private:
    friend class Slot;
    explicit Guard(Slot* s) : slot_(s), uncaught_(std::uncaught_exceptions()) {}
    Slot* slot_;
    int uncaught_;
  };

  explicit Slot(T initial = T{}) : value_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  hc::Expected<Guard> lock() {
    mutex_.lock();
    if (failed_) {
      mutex_.unlock();
      return hc::fail(kStateLockedText);
    }
    return Guard(this);
  }

  // Test and diagnostics only.
  bool failed() {
    std::lock_guard g(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;  // written and read under mutex_
  T value_;
};

}  // namespace lib
