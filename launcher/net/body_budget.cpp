#include "net/body_budget.hpp"

#include <utility>
#include <vector>

BodyLease BodyBudget::lease(size_t bytes) {
  held_ += bytes;
  // Not null, so that a lease tells whether it holds room.
  return BodyLease(static_cast<void*>(this), [self = shared_from_this(), bytes](void*) { self->release(bytes); });
}

BodyLease BodyBudget::ask(size_t bytes, uint64_t& ticket, std::function<void(BodyLease)> granted) {
  std::lock_guard lk(mu_);
  if (line_.empty() && fits(bytes)) return lease(bytes);
  ticket = ++nextTicket_;
  line_.push_back({ticket, bytes, std::move(granted)});
  return nullptr;
}

bool BodyBudget::withdraw(uint64_t ticket) {
  std::function<void(BodyLease)> dropped;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  for (auto it = line_.begin(); it != line_.end(); ++it)
    if (it->ticket == ticket) {
      dropped = std::move(it->granted);
      line_.erase(it);
      return true;
    }
  return false;
}

size_t BodyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void BodyBudget::release(size_t bytes) {
  // In order of asking: a large body first in line is not passed by smaller ones for ever.
  std::vector<std::pair<std::function<void(BodyLease)>, BodyLease>> grants;
  {
    std::lock_guard lk(mu_);
    held_ -= bytes;
    while (!line_.empty() && fits(line_.front().bytes)) {
      grants.emplace_back(std::move(line_.front().granted), lease(line_.front().bytes));
      line_.pop_front();
    }
  }
  for (auto& [granted, l] : grants) granted(std::move(l));
}
