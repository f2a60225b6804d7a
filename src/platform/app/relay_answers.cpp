#include "app/relay_answers.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace korrin_desktop::platform {
namespace {

// Keys are never used twice in a run, so a page's process never mistakes a new socket for one
// of another page's that it might still hold.
std::atomic<std::uint64_t> g_last_key{0};

}  // namespace

RelayAnswerSockets::Lease::~Lease() {
  if (owner_ != nullptr && own_.get() >= 0) owner_->give_back(key_, std::move(own_));
}

std::expected<RelayAnswerSockets::Lease, std::string> RelayAnswerSockets::lease(UniqueFd& page_end) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return std::unexpected(std::string("the page has gone"));
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), idle.key, std::move(idle.own));
    }
  }
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair.data()) != 0)
    return std::unexpected(std::string("no socket for the answer: ") + std::strerror(errno));
  page_end = UniqueFd(pair[1]);
  return Lease(shared_from_this(), g_last_key.fetch_add(1) + 1, UniqueFd(pair[0]));
}

void RelayAnswerSockets::close() {
  std::vector<Idle> dropped;
  std::scoped_lock lock(mutex_);
  closed_ = true;
  dropped.swap(idle_);
}

void RelayAnswerSockets::give_back(std::uint64_t key, UniqueFd own) {
  std::scoped_lock lock(mutex_);
  if (closed_ || idle_.size() >= kKeepIdle) return;  // `own` closes here
  idle_.push_back({key, std::move(own)});
}

}  // namespace korrin_desktop::platform
