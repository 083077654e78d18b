// Storage kept for a later body counts in the body budget until a body needs its room.
#include "net/body_budget.hpp"

#include <gtest/gtest.h>

namespace {
// Kept storage as a connection's store holds it: its room, freed by giveUp.
struct Kept {
  std::shared_ptr<BodyBudget::Room> room;
  int givenUp = 0;
  bool keep(size_t bytes) {
    return room->keep(bytes, [this] {
      ++givenUp;
      room.reset();
    });
  }
};
}  // namespace

TEST(BodyBudget, KeptStorageCountsUntilABodyNeedsItsRoom) {
  auto budget = std::make_shared<BodyBudget>(100);
  uint64_t ticket = 0;
  Kept a, b;
  ASSERT_TRUE(budget->grow(a.room, 40, ticket, [] {}));
  ASSERT_TRUE(a.keep(45));  // counted at the storage's own size
  ASSERT_TRUE(budget->grow(b.room, 30, ticket, [] {}));
  ASSERT_TRUE(b.keep(30));
  EXPECT_EQ(budget->held(), 75u);

  // Fits beside the kept storage: nothing is given up.
  std::shared_ptr<BodyBudget::Room> small;
  EXPECT_TRUE(budget->grow(small, 20, ticket, [] {}));
  EXPECT_EQ(a.givenUp + b.givenUp, 0);
  // Does not fit: the kept storage goes, and the body has its room at once.
  std::shared_ptr<BodyBudget::Room> large;
  EXPECT_TRUE(budget->grow(large, 50, ticket, [] {}));
  EXPECT_EQ(a.givenUp, 1);
  EXPECT_EQ(b.givenUp, 1);
  EXPECT_EQ(budget->held(), 70u);

  // Storage taken again for a body is no longer given up; while a body waits, none is kept.
  Kept c;
  ASSERT_TRUE(budget->grow(c.room, 10, ticket, [] {}));
  ASSERT_TRUE(c.keep(10));
  EXPECT_EQ(c.room->reuse(), 10u);
  bool granted = false;
  std::shared_ptr<BodyBudget::Room> waits;
  EXPECT_FALSE(budget->grow(waits, 45, ticket, [&] { granted = true; }));
  EXPECT_EQ(c.givenUp, 0);
  Kept d{std::make_shared<BodyBudget::Room>(budget)};
  EXPECT_FALSE(d.keep(5));
  large.reset();
  EXPECT_TRUE(granted);
}
