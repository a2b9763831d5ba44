// A field of the shared tables that one thread writes and others read, or
// that one side sets and the other clears. It reads and writes like a plain
// field but each access is atomic: a flag set last (release) publishes what
// was written before it, and the side that sees it (acquire) sees that too.
// Copying copies the value, so records that hold such fields can still be
// reset by assignment.
#pragma once
#include <atomic>

template <class T>
class Shared {
 public:
  constexpr Shared() noexcept : v_(T{}) {}
  constexpr Shared(T v) noexcept : v_(v) {}  // NOLINT: reads like the plain field it replaces
  Shared(const Shared& o) noexcept : v_(o.load()) {}
  Shared& operator=(const Shared& o) noexcept {
    store(o.load());
    return *this;
  }
  Shared& operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT

  T load() const noexcept { return v_.load(std::memory_order_acquire); }
  void store(T v) noexcept { v_.store(v, std::memory_order_release); }
  // For two fields handed over crosswise (one side stores A then B, the
  // other stores B then loads A): with these on both sides every thread sees
  // the four steps in one order, so the loading side either sees the new A
  // or has its store to B overwritten.
  T load_in_order() const noexcept { return v_.load(std::memory_order_seq_cst); }
  void store_in_order(T v) noexcept { v_.store(v, std::memory_order_seq_cst); }
  T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_acq_rel); }
  bool compare_exchange(T& expected, T desired) noexcept {
    return v_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  }

  // Read-modify-write steps are whole: a counter one thread counts down and
  // another resets never loses a step.
  T operator++() noexcept { return Add(1) + 1; }
  T operator++(int) noexcept { return Add(1); }
  T operator--() noexcept { return Add(-1) - 1; }
  T operator--(int) noexcept { return Add(-1); }
  Shared& operator+=(T d) noexcept {
    Add(d);
    return *this;
  }
  Shared& operator-=(T d) noexcept {
    Add(-d);
    return *this;
  }
  // Adds 1, starting again at 0 once the count stands at `last` or above;
  // the new value. One step like those above: a reset by another thread
  // between is never undone.
  T Count_up_wrapping(T last) noexcept {
    T cur = load();
    T next;
    do {
      next = cur >= last ? T{} : static_cast<T>(cur + 1);
    } while (!v_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
    return next;
  }
  Shared& operator|=(T bits) noexcept {
    T cur = load();
    while (!v_.compare_exchange_weak(cur, static_cast<T>(cur | bits), std::memory_order_acq_rel)) {
    }
    return *this;
  }
  Shared& operator&=(T bits) noexcept {
    T cur = load();
    while (!v_.compare_exchange_weak(cur, static_cast<T>(cur & bits), std::memory_order_acq_rel)) {
    }
    return *this;
  }

 private:
  T Add(T d) noexcept {
    T cur = load();
    while (!v_.compare_exchange_weak(cur, static_cast<T>(cur + d), std::memory_order_acq_rel)) {
    }
    return cur;
  }
  std::atomic<T> v_;
};
