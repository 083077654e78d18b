#pragma once
// The memory that bodies read whole may hold at once, over every connection of a server.
// A body takes its room as its bytes arrive, a piece ahead of them: a client that trickles
// holds only about what it has sent. A piece that does not fit waits in line, in order of
// asking. A body alone always fits, whatever its size (its route's limit bounds it), and one
// body grows past half the budget only while the others together hold less than an eighth of
// it, so that one connection that has sent much and then stalls cannot shut out the rest. When every byte held belongs to bodies waiting for more, the one
// holding most is let on past the budget, so that waiting bodies never hold each other up.
// Storage a connection keeps for its next body keeps its room too, so that it counts; it is
// given up as soon as a body finds no room. Any thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // One body's room.
  class Room {
   public:
    explicit Room(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // The body has gone and its storage, of `bytes`, is kept for a later one: the room now
    // counts those bytes, and `giveUp` frees the storage (with this room) when a body finds
    // no room; it runs on any thread, with no lock of the budget held. False while bodies
    // wait for room: the storage is then not to be kept.
    bool keep(size_t bytes, std::function<void()> giveUp);
    // The kept storage goes to a body again (it is no longer given up): the bytes it counts.
    size_t reuse();

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    size_t bytes_ = 0;               // under the budget's mu_
    std::function<void()> giveUp_;  // ... set while kept
  };

  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // Grows `room` (made first when there is none) by `bytes`: true at once when they fit and
  // nobody waits; otherwise false, `ticket` names the place in line, and `granted` runs later,
  // once the room has grown, on the thread that made the room.
  bool grow(std::shared_ptr<Room>& room, size_t bytes, uint64_t& ticket, std::function<void()> granted);
  // Leaves the line; false when the grant was already given (it runs, or ran).
  bool withdraw(uint64_t ticket);
  size_t held() const;

 private:
  struct Waiter {
    uint64_t ticket;
    std::shared_ptr<Room> room;
    size_t bytes;
    std::function<void()> granted;
  };
  using Grants = std::deque<Waiter>;  // run, and let go of, outside mu_
  bool fits(const Room& room, size_t bytes) const;
  void add(Room& room, size_t bytes) {
    room.bytes_ += bytes;
    held_ += bytes;
  }
  void serve(Grants& out);  // under mu_: grants what the line's order and the room allow
  void release(Room& room);
  std::vector<std::function<void()>> keptGiveUps() const;  // under mu_

  mutable std::mutex mu_;
  const size_t limit_;
  size_t held_ = 0;
  size_t waitersHold_ = 0;  // of held_: by the rooms of bodies in line
  uint64_t nextTicket_ = 0;
  std::deque<Waiter> line_;
  std::set<Room*> kept_;  // rooms of kept storage
};
