#include "bench/hostile_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace telemetry::bench {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Handshakes under way at once: well under the listen backlog, so that none waits for a
// retransmission while the service still accepts.
constexpr std::size_t kConnectingAtOnce = 64;
// Source addresses 127.0.0.2 and on, each with its own range of ephemeral ports; the prober
// keeps 127.0.0.1.
constexpr unsigned kSourceAddresses = 8;
// An attacker's send buffer, so that what attackers push and the service does not read stays
// small in the kernel.
constexpr int kSendBuffer = 32 * 1024;
// How often an attacker process looks for an order, and how long it may take to carry one out.
constexpr auto kOrderLook = 20ms;
constexpr auto kOrderLimit = 10s;
// No movement for this long ends the gathering: the service reads no more and accepts no more.
constexpr auto kStill = 1s;

sockaddr_in loopback(unsigned last_byte, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl((127u << 24) | last_byte);
  return address;
}

// A non-blocking socket connecting to the service from 127.0.0.`source`; -1 when that fails
// at once.
int connectFrom(unsigned source, int receive_buffer, int send_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  const int on = 1;
  // The port is then picked at connect, per destination, rather than at bind for all.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  const sockaddr_in from = loopback(source, 0);
  const sockaddr_in to = loopback(1, kPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool changeWatch(int epoll, int fd, unsigned events, std::size_t index) {
  epoll_event event{.events = events, .data = {.u64 = index}};
  return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

// The prober's sockets are known by their descriptor.
bool watchInput(int epoll, int fd) {
  epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
  return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

// Whether `reply` holds one whole reply: its head, and its body by Content-Length (none
// without one). Sets `status` once it does.
bool replyComplete(std::string_view reply, int& status) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = reply.find(kLength);
  std::size_t length = 0;
  if (at != std::string_view::npos && at < head_end) {
    length = std::strtoul(reply.data() + at + kLength.size(), nullptr, 10);
  }
  if (reply.size() < head_end + 4 + length) return false;
  status = reply.starts_with("HTTP/1.") && reply.size() > 12
               ? std::atoi(std::string(reply.substr(9, 3)).c_str())
               : 0;
  return true;
}

const std::string& freshReport() {
  static const std::string request = [] {
    constexpr std::string_view kBody = R"({"version":"1.4.2","model":"probe"})";
    return "POST /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  }();
  return request;
}

// One fresh report on a blocking socket; whether it was answered with 200 within `limit`.
bool answered(std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval wait{.tv_sec = limit.count() / 1000, .tv_usec = limit.count() % 1000 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const sockaddr_in to = loopback(1, kPort);
  const std::string& request = freshReport();
  std::string reply;
  int status = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char chunk[4096];
    for (ssize_t n;
         !replyComplete(reply, status) && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      reply.append(chunk, std::size_t(n));
    }
  }
  ::close(fd);
  return status == 200;
}

// The groups in the order of connecting: wave by wave, and in a wave each group's clients
// spread evenly, so that a mix builds up as a mix: the j-th client of a group of n comes at
// (j + 0.5) / n of the way through its wave.
std::vector<unsigned> interleave(const std::vector<Group>& groups) {
  struct Place {
    unsigned wave;
    double way;
    unsigned group;
  };
  std::vector<Place> places;
  for (unsigned g = 0; g < groups.size(); ++g) {
    for (std::size_t j = 0; j < groups[g].count; ++j) {
      places.push_back({groups[g].wave, (double(j) + 0.5) / double(groups[g].count), g});
    }
  }
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.wave != b.wave ? a.wave < b.wave : a.way < b.way;
  });
  std::vector<unsigned> order;
  order.reserve(places.size());
  for (const Place& place : places) order.push_back(place.group);
  return order;
}

}  // namespace

std::string Tally::text() const {
  std::string text = std::to_string(connected) + " of " + std::to_string(clients) + " connected, " +
                     std::to_string(done) + " ran their errand";
  for (const auto& [status, count] : statuses) {
    if (count > 0) text += ", " + std::to_string(count) + " read " + std::to_string(status);
  }
  if (fins > 0) text += ", " + std::to_string(fins) + " saw a FIN";
  if (resets > 0) text += ", " + std::to_string(resets) + " were reset";
  if (failed > 0) text += ", " + std::to_string(failed) + " failed to connect";
  return text;
}

void Tally::add(const Tally& other) {
  clients += other.clients;
  connected += other.connected;
  failed += other.failed;
  done += other.done;
  fins += other.fins;
  resets += other.resets;
  for (const auto& [status, count] : other.statuses) {
    if (count > 0) countStatus(status, count);
  }
}

void Tally::countStatus(int status, std::size_t count) {
  for (StatusCount& slot : statuses) {
    if (slot.count == 0 || slot.status == status) {
      slot.status = status;
      slot.count += count;
      return;
    }
  }
  statuses.back().count += count;  // more codes than slots: the last one takes the rest
}

Attackers::Attackers(std::vector<Group> groups, double connects_per_second)
    : groups_(std::move(groups)),
      tallies_(groups_.size()),
      connects_per_second_(connects_per_second),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  for (const unsigned group : interleave(groups_)) clients_.push_back({.group = group});
  for (std::size_t g = 0; g < groups_.size(); ++g) tallies_[g].clients = groups_[g].count;
  unsettled_ = clients_.size();
}

Attackers::~Attackers() {
  disperse();
  ::close(epoll_);
}

void Attackers::runFor(std::chrono::milliseconds period) {
  const auto until = Clock::now() + period;
  if (began_ == Clock::time_point{}) began_ = Clock::now();
  trickle();
  epoll_event events[512];
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    const auto due = std::size_t(Seconds(now - began_).count() * connects_per_second_) + 1;
    while (next_ < std::min(clients_.size(), due) && connecting_ < kConnectingAtOnce) {
      start(next_++);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const int n = ::epoll_wait(epoll_, events, int(std::size(events)), int(left.count()));
    for (int i = 0; i < n; ++i) advance(events[i].data.u64, events[i].events);
  }
}

bool Attackers::settled() const { return unsettled_ == 0 || Clock::now() - last_move_ > kStill; }

bool Attackers::hasMidwayLeavers() const {
  return std::any_of(groups_.begin(), groups_.end(),
                     [](const Group& g) { return g.leaving != Leaving::kAtEnd; });
}

void Attackers::leaveMidway() {
  for (Client& c : clients_) {
    const Leaving leaving = groups_[c.group].leaving;
    if (leaving == Leaving::kAtEnd || c.fd < 0) continue;
    if (leaving == Leaving::kResetMidway) {
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(c);
  }
}

void Attackers::disperse() {
  next_ = clients_.size();
  for (Client& c : clients_) close(c);
}

Tally Attackers::tally() const {
  Tally all;
  for (const Tally& t : tallies_) all.add(t);
  return all;
}

void Attackers::start(std::size_t index) {
  Client& c = clients_[index];
  const Errand& errand = groups_[c.group].errand;
  c.fd = connectFrom(2 + index % kSourceAddresses, errand.receive_buffer, kSendBuffer);
  c.stage = Stage::kConnecting;
  ++connecting_;
  c.watched = EPOLLOUT;
  epoll_event event{.events = c.watched, .data = {.u64 = index}};
  if (c.fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) fail(c);
}

void Attackers::advance(std::size_t index, unsigned events) {
  Client& c = clients_[index];
  // An event of a batch may come after its client was closed by an earlier one.
  if (c.stage == Stage::kGone) return;
  if (c.stage == Stage::kConnecting) {
    connected(c);
  } else if (events & (EPOLLERR | EPOLLHUP)) {
    reset(c);
  } else {
    if (events & EPOLLRDHUP) sawFin(c);
    if (c.stage == Stage::kSending && (events & EPOLLOUT)) send(c);
    if (c.stage == Stage::kReading && (events & EPOLLIN)) receive(c);
  }
  if (c.stage != Stage::kGone) watch(c, index);
}

void Attackers::connected(Client& c) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return fail(c);
  --connecting_;
  ++tallies_[c.group].connected;
  c.stage = Stage::kSending;
  moved();
  send(c);
}

void Attackers::send(Client& c) {
  const Errand& errand = groups_[c.group].errand;
  while (c.sent < errand.bytes.size()) {
    const std::string_view rest = std::string_view(errand.bytes).substr(c.sent);
    const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) return reset(c);
    c.sent += std::size_t(n);
    moved();
  }
  if (!errand.reads_reply) return hold(c);
  c.stage = Stage::kReading;
}

void Attackers::receive(Client& c) {
  char chunk[4096];
  const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) return reset(c);
  moved();
  if (n == 0) {
    // The reply was cut short by the service's close.
    sawFin(c);
    return hold(c);
  }
  c.reply.append(chunk, std::size_t(n));
  int status = 0;
  if (!replyComplete(c.reply, status)) return;
  tallies_[c.group].countStatus(status);
  c.reply = std::string();
  hold(c);
}

void Attackers::hold(Client& c) {
  c.stage = Stage::kHolding;
  --unsettled_;
  ++tallies_[c.group].done;
  c.next_trickle = Clock::now() + groups_[c.group].errand.trickle;
}

void Attackers::trickle() {
  const auto now = Clock::now();
  for (Client& c : clients_) {
    const Errand& errand = groups_[c.group].errand;
    if (c.stage != Stage::kHolding || errand.trickle == 0ms || now < c.next_trickle) continue;
    c.next_trickle += errand.trickle;
    if (::send(c.fd, &errand.trickle_byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) reset(c);
  }
}

// Asks only for what the stage waits on, and for the service's FIN until it has come, so that
// input left unread and a FIN already seen wake nothing; errors and resets always wake.
void Attackers::watch(Client& c, std::size_t index) {
  const unsigned wanted = (c.stage == Stage::kSending ? EPOLLOUT : 0u) |
                          (c.stage == Stage::kReading ? EPOLLIN : 0u) |
                          (c.saw_fin ? 0u : unsigned(EPOLLRDHUP));
  if (wanted == c.watched) return;
  c.watched = wanted;
  if (!changeWatch(epoll_, c.fd, wanted, index)) reset(c);
}

void Attackers::sawFin(Client& c) {
  if (c.saw_fin) return;
  c.saw_fin = true;
  ++tallies_[c.group].fins;
  moved();
}

void Attackers::fail(Client& c) {
  ++tallies_[c.group].failed;
  close(c);
}

void Attackers::reset(Client& c) {
  ++tallies_[c.group].resets;
  close(c);
  moved();
}

void Attackers::close(Client& c) {
  if (c.stage == Stage::kGone) return;
  if (c.stage == Stage::kConnecting) --connecting_;
  if (c.stage != Stage::kHolding) --unsettled_;
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.stage = Stage::kGone;
}

// What the driver and one attacker process share: the orders given and carried out, counted,
// and what the process last reported. The tally is written before the order is marked
// carried out, and read after.
struct AttackerProcesses::Board {
  std::atomic<unsigned> given{0};
  std::atomic<unsigned> done{0};
  std::atomic<Order> order{Order::kGo};
  std::atomic<bool> settled{false};
  Tally tally;
};

AttackerProcesses::AttackerProcesses(const std::vector<Group>& groups, double connects_per_second) {
  for (const Group& g : groups) has_midway_leavers_ |= g.leaving != Leaving::kAtEnd;
  void* shared = ::mmap(nullptr, sizeof(Board) * kAttackerProcesses, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::abort();
  boards_ = static_cast<Board*>(shared);
  for (unsigned p = 0; p < kAttackerProcesses; ++p) {
    Board& board = *new (&boards_[p]) Board;
    std::vector<Group> share = groups;
    for (Group& g : share) {
      g.count = g.count / kAttackerProcesses + (p < g.count % kAttackerProcesses);
    }
    const pid_t pid = ::fork();
    if (pid == 0) attackOnOrder(board, std::move(share), connects_per_second / kAttackerProcesses);
    processes_.push_back(pid);
  }
}

AttackerProcesses::~AttackerProcesses() {
  if (!dispersed_) disperse();
  for (const pid_t pid : processes_) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::munmap(boards_, sizeof(Board) * kAttackerProcesses);
}

void AttackerProcesses::attackOnOrder(Board& board, std::vector<Group> share,
                                      double connects_per_second) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGINT, SIG_IGN);  // the driver ends the attack
  ::signal(SIGTERM, SIG_IGN);
  while (board.given.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(1ms);
  Attackers attackers(std::move(share), connects_per_second);
  for (unsigned done = 0;;) {
    const unsigned given = board.given.load(std::memory_order_acquire);
    if (given != done) {
      done = given;
      const Order order = board.order;
      if (order == Order::kLeaveMidway) attackers.leaveMidway();
      if (order == Order::kDisperse) attackers.disperse();
      board.tally = attackers.tally();
      board.done.store(done, std::memory_order_release);
      if (order == Order::kDisperse) ::_exit(0);
    }
    attackers.runFor(kOrderLook);
    board.settled = attackers.settled();
  }
}

void AttackerProcesses::go() { give(Order::kGo); }

void AttackerProcesses::leaveMidway() { give(Order::kLeaveMidway); }

Tally AttackerProcesses::disperse() {
  dispersed_ = true;
  return give(Order::kDisperse);
}

Tally AttackerProcesses::tally() { return give(Order::kTally); }

bool AttackerProcesses::settled() const {
  for (unsigned p = 0; p < processes_.size(); ++p) {
    if (processes_[p] > 0 && !boards_[p].settled) return false;
  }
  return true;
}

bool AttackerProcesses::runs(unsigned p) {
  if (processes_[p] > 0 && ::waitpid(processes_[p], nullptr, WNOHANG) == processes_[p]) {
    processes_[p] = -1;
  }
  return processes_[p] > 0;
}

// Gives the order to every process, waits until each has carried it out (or has gone) and
// sums their tallies.
Tally AttackerProcesses::give(Order order) {
  for (unsigned p = 0; p < processes_.size(); ++p) {
    boards_[p].order = order;
    boards_[p].given.fetch_add(1, std::memory_order_release);
  }
  Tally all;
  for (unsigned p = 0; p < processes_.size(); ++p) {
    const Board& board = boards_[p];
    const auto deadline = Clock::now() + kOrderLimit;
    while (board.done.load(std::memory_order_acquire) != board.given.load() &&
           Clock::now() < deadline && runs(p)) {
      std::this_thread::sleep_for(200us);
    }
    all.add(board.tally);
  }
  return all;
}

Prober::Prober(double rate, std::chrono::milliseconds timeout)
    : interval_(std::chrono::nanoseconds(std::int64_t(1e9 / rate))),
      timeout_(timeout),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Prober::~Prober() { finish(); }

std::vector<Probe> Prober::finish() {
  if (!thread_.joinable()) return {};
  thread_.request_stop();
  thread_.join();
  return std::move(probes_);
}

void Prober::run(std::stop_token stop) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  auto next_start = Clock::now();
  while (!stop.stop_requested() || !flying_.empty()) {
    const auto now = Clock::now();
    for (; !stop.stop_requested() && next_start <= now; next_start += interval_) {
      startProbe();
    }
    for (std::size_t at = flying_.size(); at-- > 0;) {
      if (now - probes_[flying_[at].probe].start > timeout_) end(at, false);
    }
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, 5);
    for (int i = 0; i < n; ++i) advance(events[i].data.fd);
  }
  ::close(epoll_);
}

void Prober::startProbe() {
  const auto start = Clock::now();
  probes_.push_back({.start = start});
  const int fd = connectFrom(1, 0, 0);
  epoll_event event{.events = EPOLLOUT, .data = {.fd = fd}};
  if (fd >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
    flying_.push_back({.fd = fd, .probe = probes_.size() - 1});
    return;
  }
  if (fd >= 0) ::close(fd);
  probes_.back().took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

void Prober::advance(int fd) {
  const auto found =
      std::find_if(flying_.begin(), flying_.end(), [fd](const InFlight& f) { return f.fd == fd; });
  if (found == flying_.end()) return;
  const auto at = std::size_t(found - flying_.begin());
  InFlight& f = *found;
  if (!f.sent) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    const std::string& request = freshReport();
    // The request is far smaller than any socket buffer: one send takes it whole.
    f.sent =
        error == 0 &&
        ::send(f.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
        watchInput(epoll_, f.fd);
    if (!f.sent) end(at, false);
    return;
  }
  char chunk[4096];
  const ssize_t n = ::recv(f.fd, chunk, sizeof chunk, 0);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) return end(at, false);
  f.reply.append(chunk, std::size_t(n));
  int status = 0;
  if (replyComplete(f.reply, status)) end(at, status == 200);
}

void Prober::end(std::size_t at, bool ok) {
  Probe& probe = probes_[flying_[at].probe];
  probe.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - probe.start);
  probe.ok = ok;
  ::close(flying_[at].fd);
  flying_[at] = std::move(flying_.back());
  flying_.pop_back();
}

bool awaitServing(std::chrono::milliseconds limit) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (answered(1s)) return true;
  }
  return false;
}

}  // namespace telemetry::bench
