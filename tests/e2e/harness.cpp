#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace telemetry::e2e {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::filesystem::path makeTemporaryDirectory() {
  // mkdtemp writes the chosen name over the six X's in place, hence a mutable string rather than a
  // literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "telemetry-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  return pattern;
}

// The caller owns the returned descriptor. A failed connect gives -1, which the start-up probe
// takes as "not yet"; only a failure to create the socket throws.
int connectTo(bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file that cannot be opened reads as empty, so log() gives "" when standard error was closed or
// sent elsewhere.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

std::optional<std::string> HttpReply::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.first);
  return names;
}

Service::Service(const VersionFile& version_file, const Launch& launch)
    : directory_(makeTemporaryDirectory()) {
  const auto version_path = directory_ / "version.txt";
  if (version_file.kind == VersionFile::kFile) {
    std::ofstream(version_path, std::ios::binary) << version_file.content;
  } else if (version_file.kind == VersionFile::kDirectory) {
    std::filesystem::create_directory(version_path);
  }
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    if (::chdir(directory_.c_str()) != 0) ::_exit(126);
    if (launch.standard_input_output_closed) {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
    }
    if (launch.standard_error == -2) {
      ::close(STDERR_FILENO);
    } else {
      const int err = launch.standard_error >= 0
                          ? launch.standard_error
                          : ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    }
    // The service holds the standard descriptors alone, whatever this process holds open, so
    // that its limit on open files counts from there.
    ::close_range(STDERR_FILENO + 1, ~0u, 0);
    if (launch.open_files) {
      const rlimit limit{*launch.open_files, launch.open_files_hard.value_or(*launch.open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execl(launch.binary, launch.binary, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!launch.wait_until_serving) return;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    if (const int fd = connectTo(false); fd >= 0) {
      ::close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) fail("the service did not start serving");
    std::this_thread::sleep_for(5ms);
  }
}

Service::~Service() {
  // running() reaps a child that has already ended, so the kill cannot hit a reused process id.
  // Waiting after SIGKILL leaves no zombie and makes the log final before it is read, which must
  // itself precede the removal of the directory.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A sanitizer in the service reports on its standard error; any report fails the test.
  const std::string text = log();
  if (text.find("Sanitizer") != std::string::npos ||
      text.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "the service reported:\n" << text.substr(0, 4000);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Service::log() const { return readFile(directory_ / "stderr.log"); }

std::vector<std::string> Service::logLines() const {
  constexpr std::string_view kPrefix = "####/##/## ##:##:## ";
  std::vector<std::string> lines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    // The prefix is 20 characters, so the kept text starts at index 20. A shorter line, even an
    // empty one, fails on length and throws.
    if (!hasShape(std::string_view(line).substr(0, kPrefix.size()), kPrefix)) {
      fail("log line without a time prefix: " + line);
    }
    lines.push_back(line.substr(kPrefix.size()));
  }
  return lines;
}

bool Service::waitForLogLines(std::size_t count) const {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    const std::string text = log();
    // Counting newlines leaves out a last line still being written. The count runs from the start
    // of the log, so the start-up line is included.
    if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= count) return true;
  }
  return false;
}

std::optional<int> Service::waitForExit(std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its id once, when it is reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
  }
  return std::nullopt;
}

// Asking may reap the child and drop its exit status, so a test that needs the status calls
// waitForExit() first.
bool Service::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Service::signal(int signal_number) { return ::kill(pid_, signal_number); }

long Service::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:   1234 kB", substr(6) drops the label, and stol skips the blanks and stops at
    // the unit, giving 1234.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t Service::openDescriptors() const {
  const auto listing = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd");
  return std::size_t(std::distance(begin(listing), end(listing)));
}

std::string Service::descriptorTargets() const {
  std::string targets;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    // A descriptor may close between the listing and this read; the error code then leaves its
    // target empty instead of throwing.
    targets += entry.path().filename().string() + " -> " +
               std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return targets;
}

Client::Client(bool ipv6) : fd_(connectTo(ipv6)) {
  if (fd_ < 0) fail("connect");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) fail("send");
    bytes.remove_prefix(std::size_t(n));
  }
}

std::size_t Client::sendSome(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? std::size_t(n) : 0;
}

// Time-out, close and error all give false; callers cannot tell them apart.
bool Client::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, std::size_t(n));
  return true;
}

HttpReply Client::readReply(bool head) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(10s)) fail("no whole reply header; got: " + pending_);
  }
  HttpReply reply;
  // Taking end + 2 keeps the last field's line end but not the empty line, which would fail the ":
  // " check below.
  std::istringstream header(pending_.substr(0, end + 2));
  std::getline(header, reply.status_line);
  if (!reply.status_line.empty() && reply.status_line.back() == '\r') reply.status_line.pop_back();
  // In "HTTP/1.1 200 OK" the code occupies indexes 9 to 11.
  reply.status = std::stoi(reply.status_line.substr(9, 3));
  for (std::string line; std::getline(header, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(": ");
    if (colon == std::string::npos) fail("bad field line: " + line);
    reply.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  pending_.erase(0, end + 4);
  // A HEAD reply may announce a length without sending a body, so without `head` the loop below
  // would wait for bytes that never come. An interim 100 has no body either; the final reply takes
  // another call.
  const std::size_t length =
      head || reply.status / 100 == 1 ? 0 : std::stoul(reply.field("Content-Length").value_or("0"));
  while (pending_.size() < length) {
    if (!fill(10s)) fail("reply body cut short");
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

std::string Client::readToEnd() {
  while (fill(10s)) {
  }
  return std::exchange(pending_, {});
}

bool Client::closedByPeer() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char byte;
  // Peeking consumes nothing. Only an orderly close with no unread bytes in the socket returns 0;
  // a reset gives -1, hence false.
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

bool Client::silentFor(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A close also makes the socket readable, so only a real time-out counts as silence.
  return ::poll(&p, 1, int(wait.count())) == 0;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  // Lingering for zero seconds makes close discard unsent data and send a reset. Setting fd_ to -1
  // then keeps the destructor from closing a reused number.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

std::string Client::localAddressText() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN];
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a6.sin6_port));
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a4.sin_port));
}

bool connectsAndAnswers(std::chrono::milliseconds wait) {
  const int fd = connectTo(false);
  if (fd < 0) return false;
  const std::string options = request("OPTIONS", "/v1");
  const bool sent =
      ::send(fd, options.data(), options.size(), MSG_NOSIGNAL) == ssize_t(options.size());
  pollfd p{fd, POLLIN, 0};
  // Connecting is not enough: the kernel can queue a connection that a service out of descriptors
  // cannot accept. The reply itself is not read.
  const bool answered = sent && ::poll(&p, 1, int(wait.count())) == 1;
  ::close(fd);
  return answered;
}

std::string request(std::string_view method, std::string_view target, std::string_view extra_fields,
                    std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  text.append(extra_fields);
  // An empty body adds no Content-Length, so callers can pass Transfer-Encoding and append their
  // own chunks.
  if (!body.empty())
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isdigit and isalpha are undefined for negative values, which a plain char above 0x7F may
    // have.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool fits = shape[i] == '#'   ? std::isdigit(c) != 0
                      : shape[i] == '@' ? std::isalpha(c) != 0
                                        : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;
  // XOR before multiplying is what makes this FNV-1a rather than FNV-1; the product wraps modulo
  // 2^32 as the hash requires.
  for (const unsigned char c : text) h = (h ^ c) * 0x01000193u;
  return h;
}

}  // namespace telemetry::e2e
