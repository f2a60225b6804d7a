/*
 * Tests RelayAnswerSockets, a pool of connected sockets. lease gives a Lease that owns one end of
 * a socket, and only when that socket is new does it also fill the caller's UniqueFd with the
 * other end for the page. Dropping a Lease returns its socket to the pool, which keeps at most
 * kKeepIdle idle sockets and closes the rest. discard closes the socket instead of returning it,
 * and close shuts idle sockets at once and lent ones as they come back.
 */
#include "app/relay_answers.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace korrin_desktop::platform {
namespace {

using Lease = RelayAnswerSockets::Lease;

// A failed lease is recorded as a test failure carrying the error text.
Lease lease_of(RelayAnswerSockets& answers, UniqueFd& page_end) {
  auto lease = answers.lease(page_end);
  if (!lease) ADD_FAILURE() << lease.error();
  return std::move(*lease);
}

// What the page writes on its end arrives on the lease's end, and nothing else does.
void expect_connected(int page_end, const Lease& lease) {
  ASSERT_EQ(::send(page_end, "answer", 6, 0), 6);
  char got[16] = {};
  // MSG_DONTWAIT turns a missing message into a failed check instead of a blocked test.
  EXPECT_EQ(::recv(lease.fd(), got, sizeof got, MSG_DONTWAIT), 6);
  EXPECT_STREQ(got, "answer");
}

// Polls with zero timeout and no requested events; POLLHUP is still reported, so this is true once
// the other end has been closed.
bool hung_up(int fd) {
  pollfd ready{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
}

TEST(RelayAnswerSockets, ANewSocketBringsItsPageEndAndComesBackWithoutOne) {
  auto answers = std::make_shared<RelayAnswerSockets>();
  UniqueFd page_end(-1);
  std::uint64_t key = 0;
  {
    Lease first = lease_of(*answers, page_end);
    ASSERT_GE(page_end.get(), 0);
    key = first.key();
    expect_connected(page_end.get(), first);
  }
  // The page keeps its end; the next relay gets the same socket and no end to send.
  UniqueFd none(-1);
  // The returned socket is lent again under the same key, and the untouched UniqueFd shows that no
  // new page end was made.
  Lease again = lease_of(*answers, none);
  EXPECT_EQ(none.get(), -1);
  EXPECT_EQ(again.key(), key);
  expect_connected(page_end.get(), again);
}

TEST(RelayAnswerSockets, RelaysAtOnceGetSocketsOfTheirOwnAndOnlyAFewStayOpen) {
  auto answers = std::make_shared<RelayAnswerSockets>();
  std::vector<UniqueFd> page_ends;
  std::set<std::uint64_t> keys;
  {
    std::vector<Lease> leases;
    // Six leases held together must be six distinct sockets, each with its own page end.
    for (int i = 0; i < 6; ++i) {
      page_ends.emplace_back(-1);
      leases.push_back(lease_of(*answers, page_ends.back()));
      ASSERT_GE(page_ends.back().get(), 0);
      keys.insert(leases.back().key());
    }
    EXPECT_EQ(keys.size(), 6u);
  }
  // Given back together: all but kKeepIdle of them closed, which the page sees as a hang-up.
  std::size_t open = 0;
  // After all six are returned, only kKeepIdle page ends stay open; the others see a hang-up.
  for (const auto& end : page_ends) open += hung_up(end.get()) ? 0 : 1;
  EXPECT_EQ(open, RelayAnswerSockets::kKeepIdle);
}

TEST(RelayAnswerSockets, ADiscardedSocketIsNotLentAgain) {
  auto answers = std::make_shared<RelayAnswerSockets>();
  UniqueFd page_end(-1);
  std::uint64_t key = 0;
  {
    Lease broken = lease_of(*answers, page_end);
    key = broken.key();
    // A discarded socket is closed rather than pooled, so the next lease is a new socket with a
    // new key and a new page end.
    broken.discard();
  }
  EXPECT_TRUE(hung_up(page_end.get()));
  UniqueFd fresh(-1);
  Lease next = lease_of(*answers, fresh);
  EXPECT_GE(fresh.get(), 0);
  EXPECT_NE(next.key(), key);
}

TEST(RelayAnswerSockets, AClosedSetClosesItsIdleSocketsAtOnceAndTheLentOnesWhenTheyComeBack) {
  auto answers = std::make_shared<RelayAnswerSockets>();
  UniqueFd idle_end(-1);
  UniqueFd lent_end(-1);
  std::optional<Lease> idle(lease_of(*answers, idle_end));
  std::optional<Lease> lent(lease_of(*answers, lent_end));
  idle.reset();
  // After close, the idle socket's page end hangs up, but the one still lent stays open and no new
  // lease is given.
  answers->close();
  EXPECT_TRUE(hung_up(idle_end.get()));
  EXPECT_FALSE(hung_up(lent_end.get()));
  UniqueFd none(-1);
  EXPECT_FALSE(answers->lease(none).has_value());
  // Returning the last lease to the closed set closes its socket too.
  lent.reset();
  EXPECT_TRUE(hung_up(lent_end.get()));
}

}  // namespace
}  // namespace korrin_desktop::platform
