#pragma once
// The memory that bodies read whole may hold at once, over every connection of a server.
// A body asks for its bytes before it is read; it gets them at once when they fit, else it
// waits in line. One body alone is always let in, whatever its size: its route's limit
// bounds it. Any thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Held while the body's storage is: the bytes go back to the budget when the last copy goes.
using BodyLease = std::shared_ptr<void>;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // The lease at once when the bytes fit and nobody waits; otherwise none, `ticket` names the
  // place in line, and `granted` runs later with the lease, on the thread that made the room.
  BodyLease ask(size_t bytes, uint64_t& ticket, std::function<void(BodyLease)> granted);
  // Leaves the line; false when the grant was already given (it runs, or ran).
  bool withdraw(uint64_t ticket);
  size_t held() const;

 private:
  struct Waiter {
    uint64_t ticket;
    size_t bytes;
    std::function<void(BodyLease)> granted;
  };
  bool fits(size_t bytes) const { return held_ == 0 || held_ + bytes <= limit_; }
  BodyLease lease(size_t bytes);  // under mu_: counts the bytes held
  void release(size_t bytes);

  mutable std::mutex mu_;
  const size_t limit_;
  size_t held_ = 0;
  uint64_t nextTicket_ = 0;
  std::deque<Waiter> line_;
};
