#include "net/body_budget.hpp"

#include <utility>

BodyBudget::Room::~Room() {
  if (bytes_ > 0 || giveUp_) budget_->release(*this);
}

bool BodyBudget::Room::keep(size_t bytes, std::function<void()> giveUp) {
  std::lock_guard lk(budget_->mu_);
  if (!budget_->line_.empty()) return false;
  // The storage's own size, which may be more than its body took.
  budget_->held_ = budget_->held_ - bytes_ + bytes;
  bytes_ = bytes;
  giveUp_ = std::move(giveUp);
  budget_->kept_.insert(this);
  return true;
}

size_t BodyBudget::Room::reuse() {
  std::function<void()> gone;  // let go of outside the lock
  std::lock_guard lk(budget_->mu_);
  budget_->kept_.erase(this);
  gone.swap(giveUp_);
  return bytes_;
}

std::vector<std::function<void()>> BodyBudget::keptGiveUps() const {
  std::vector<std::function<void()>> out;
  for (const Room* r : kept_) out.push_back(r->giveUp_);
  return out;
}

bool BodyBudget::fits(const Room& room, size_t bytes) const {
  size_t others = held_ - room.bytes_;
  if (others == 0) return true;  // alone
  if (held_ + bytes > limit_) return false;
  return room.bytes_ + bytes <= limit_ / 2 || others < limit_ / 8;
}

bool BodyBudget::grow(std::shared_ptr<Room>& room, size_t bytes, uint64_t& ticket, std::function<void()> granted) {
  // Kept storage is given up first; only a body that still finds no room then waits.
  for (bool givenUp = false;; givenUp = true) {
    Grants grants;
    std::vector<std::function<void()>> giveUps;
    bool waits = false;
    {
      std::lock_guard lk(mu_);
      if (!room) room = std::make_shared<Room>(shared_from_this());
      if (line_.empty() && fits(*room, bytes)) {
        add(*room, bytes);
        return true;
      }
      giveUps = keptGiveUps();
      if (givenUp || giveUps.empty()) {
        waits = true;
        ticket = ++nextTicket_;
        waitersHold_ += room->bytes_;
        line_.push_back({ticket, room, bytes, std::move(granted)});
        serve(grants);
      }
    }
    for (auto& g : giveUps) g();
    for (auto& g : grants) g.granted();
    if (waits) return false;
  }
}

void BodyBudget::serve(Grants& out) {
  auto grant = [&](std::deque<Waiter>::iterator it) {
    waitersHold_ -= it->room->bytes_;
    add(*it->room, it->bytes);
    out.push_back(std::move(*it));
    line_.erase(it);
  };
  while (!line_.empty() && fits(*line_.front().room, line_.front().bytes)) grant(line_.begin());
  if (line_.empty() || held_ != waitersHold_) return;
  // Only bodies in line hold room, and none of them fits: nothing would ever free any. The
  // one nearest its end goes on.
  auto most = line_.begin();
  for (auto it = line_.begin(); it != line_.end(); ++it)
    if (it->room->bytes_ > most->room->bytes_) most = it;
  grant(most);
}

bool BodyBudget::withdraw(uint64_t ticket) {
  Waiter gone;  // let go of outside the lock: a room may go with it
  Grants grants;
  {
    std::lock_guard lk(mu_);
    auto it = line_.begin();
    while (it != line_.end() && it->ticket != ticket) ++it;
    if (it == line_.end()) return false;
    waitersHold_ -= it->room->bytes_;
    gone = std::move(*it);
    line_.erase(it);
    serve(grants);  // its leaving may let others on
  }
  for (auto& g : grants) g.granted();
  return true;
}

size_t BodyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void BodyBudget::release(Room& room) {
  Grants grants;
  std::function<void()> gone;  // let go of outside the lock
  {
    std::lock_guard lk(mu_);
    held_ -= room.bytes_;
    room.bytes_ = 0;
    kept_.erase(&room);
    gone.swap(room.giveUp_);
    serve(grants);
  }
  for (auto& g : grants) g.granted();
}
