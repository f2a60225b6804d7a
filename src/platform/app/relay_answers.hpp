#pragma once
// The sockets on which one page's process answers relayed control messages straight to the
// request threads that wait for them. Each is a SOCK_SEQPACKET pair: the page's process gets one
// end once, with the first relay that uses it, and keeps it for the page's life; the shell keeps
// the other end and lends it to one relay at a time. A relay that finds an idle socket therefore
// makes no socket pair and passes no descriptor, which cost some 20 µs a relay here.
//
//   UniqueFd page_end(-1);
//   auto lease = answers->lease(page_end);         // page_end is set only for a new socket
//   if (!lease) return fail(lease.error());
//   send the relay with lease->key() (and page_end, when set); wait on lease->fd()
//   // the lease goes back when it goes out of scope; discard() first when the socket broke
//
// The page's process may answer an old relay late on a socket that is lent to a newer one: every
// answer names its relay, and the waiting thread reads past answers of others. When the page goes,
// its channel closes the set: the idle sockets close at once, the lent ones when they come back,
// so a process that kept an end holds a socket that nobody reads.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

class RelayAnswerSockets : public std::enable_shared_from_this<RelayAnswerSockets> {
 public:
  // Idle sockets kept beyond this many are closed as they come back. An assistant sends one
  // request after the other, so one or two serve it; a burst of many relays at once makes and
  // closes pairs beyond these, and leaves no more descriptors open in either process afterwards.
  static constexpr std::size_t kKeepIdle = 2;

  class Lease {
   public:
    Lease(std::shared_ptr<RelayAnswerSockets> owner, std::uint64_t key, UniqueFd own)
        : owner_(std::move(owner)), key_(key), own_(std::move(own)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // The shell's end: non-blocking, read by the relay's own thread only.
    [[nodiscard]] int fd() const { return own_.get(); }
    // Names the socket to the page's process, which keeps its end under this key.
    [[nodiscard]] std::uint64_t key() const { return key_; }
    // The socket failed or closed: it is not lent again.
    void discard() { (void)own_.close(); }

   private:
    std::shared_ptr<RelayAnswerSockets> owner_;
    std::uint64_t key_;
    UniqueFd own_;
  };

  // A socket for one relay: an idle one, or a new pair, whose page end is then put in `page_end`
  // to travel with the relay. Any thread.
  [[nodiscard]] std::expected<Lease, std::string> lease(UniqueFd& page_end);
  // The page has gone: no socket is lent or kept from now on. Any thread.
  void close();

 private:
  struct Idle {
    std::uint64_t key;
    UniqueFd own;
  };
  void give_back(std::uint64_t key, UniqueFd own);

  std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
};

}  // namespace korrin_desktop::platform
