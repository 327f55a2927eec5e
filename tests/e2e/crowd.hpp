#pragma once

// Many clients of the service at once, each stopping at a chosen stage of a request and then
// holding its connection, for measuring what such clients cost the service. Plain sockets and
// no test framework, so that bench/slow_clients shares it with the tests.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::e2e {

using Clock = std::chrono::steady_clock;

// What each client of a crowd does before it holds its connection.
struct Errand {
  std::string bytes;         // sent whole
  bool reads_reply = false;  // then reads one whole reply, which must be a 200
  int receive_buffer = 0;    // SO_RCVBUF set before connecting; 0 keeps the default
};

// One kind of slow client, as the memory tests and bench/slow_clients measure it.
struct SlowClients {
  std::string_view holds;  // what each client holds, for a table
  std::size_t connections;
  Errand errand;
  std::size_t bound_bytes;  // of resident memory per connection
};

enum class Holding {
  kIdleAfterOneRequest,
  kPartOfAHeader,
  kQuarterOfALargeBody,
  kLargeBodyOneByteShort,
  kVersionOfInvalidBytesOneByteShort,
  kUnreadRedirect,
};
inline constexpr Holding kEveryHolding[] = {
    Holding::kIdleAfterOneRequest,
    Holding::kPartOfAHeader,
    Holding::kQuarterOfALargeBody,
    Holding::kLargeBodyOneByteShort,
    Holding::kVersionOfInvalidBytesOneByteShort,
    Holding::kUnreadRedirect,
};

// The clients of one kind; built once, so that their bytes are shared by every connection.
const SlowClients& slowClients(Holding holding);

// A report that the service answers with 200.
const Errand& plainReport();

// Clients on loopback to the service's port, driven by one epoll loop: each connects, runs
// its errand and then holds its connection, reading nothing, until the crowd is dispersed.
class Crowd {
 public:
  Crowd(const Errand& errand, std::size_t count);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Runs the errands until every client holds or has failed; false when the deadline passes
  // first.
  bool gather(Clock::time_point deadline);
  std::size_t holding() const { return settled_ - failed_; }
  std::size_t failed() const { return failed_; }
  // Closes every connection; one with unread input ends with a reset.
  void disperse();

 private:
  struct Client;
  void start(std::size_t index);
  void advance(std::size_t index);
  void send(Client& client, std::size_t index);
  void receive(Client& client);
  void hold(Client& client);
  void fail(Client& client);

  const Errand& errand_;
  std::vector<Client> clients_;
  int epoll_ = -1;
  std::size_t next_ = 0;
  std::size_t settled_ = 0;
  std::size_t failed_ = 0;
};

// How long one new client takes to have a report answered with 200, beside whatever else the
// service is serving; a negative duration when that does not happen within `limit`.
std::chrono::milliseconds timeToServeAReport(std::chrono::milliseconds limit);

// The service's connections on its port in this network namespace, from the kernel's tables.
struct ServiceSockets {
  std::size_t connections = 0;    // accepted and not yet closed by the service
  std::size_t unread_bytes = 0;   // received by the kernel, not yet read by the service
  std::size_t untaken_bytes = 0;  // written by the service, not yet taken by the peer
};
ServiceSockets serviceSockets();

// Waits until the service has read everything sent to it; false when `limit` passes first.
bool awaitEverythingRead(std::chrono::milliseconds limit);
// Waits until the service has closed every connection; false when `limit` passes first.
bool awaitEveryConnectionClosed(std::chrono::milliseconds limit);

// Raises this process's limit on open files (both, as far as the hard limit or the privilege
// allows) to at least `count`; returns whether it is there now.
bool raiseOpenFileLimit(std::size_t count);

// The resident memory of process `pid`, in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid);

}  // namespace telemetry::e2e
