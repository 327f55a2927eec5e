#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"
#include "telemetry/report.hpp"

namespace telemetry::testing_support {

// Holds a copy of some bytes in a heap block of exactly their size, so that AddressSanitizer
// reports any read past their end, such as one while looking at a cut-short sequence.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view bytes)
      : size_(bytes.size()), data_(std::make_unique<char[]>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

using FieldList = std::vector<std::pair<std::string_view, std::string_view>>;

// A reply's fields, in the order they were set.
inline FieldList fieldsOf(const http::Reply& reply) {
  FieldList list;
  for (const http::Reply::Field& f : reply.fields()) list.emplace_back(f.name, f.value);
  return list;
}

// A router with the service's one route, as start-up fills the process-wide one.
inline const http::Router& reportRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.handle("/v1", versionHandler);
    return r;
  }();
  return router;
}

// Whether `line` begins with a time prefix such as "2006/01/02 15:04:05 ".
inline bool hasTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = "####/##/## ##:##:## ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '#' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// A log in a file in memory, read back line by line.
class MemoryLog {
 public:
  MemoryLog() : fd_(::memfd_create("log", MFD_CLOEXEC)), logger_(fd_) { EXPECT_GE(fd_, 0); }
  ~MemoryLog() { ::close(fd_); }
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;

  Logger& logger() { return logger_; }

  // The lines written since the last call, each checked for its time prefix and given without
  // it; a line cut short counts as a failure.
  std::vector<std::string> takeLines() {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::pread(fd_, chunk, sizeof chunk, off_t(read_ + text.size()))) > 0;) {
      text.append(chunk, std::size_t(n));
    }
    read_ += text.size();
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string_view line = std::string_view(text).substr(start, end - start);
      EXPECT_TRUE(hasTimePrefix(line)) << line;
      lines.emplace_back(line.substr(std::min(line.size(), std::size_t{20})));
    }
    return lines;
  }

 private:
  int fd_;
  Logger logger_;
  std::size_t read_ = 0;
};

// A TCP connection on the loopback, for what only TCP does, such as a reset: the accepted end,
// non-blocking, and the client's. Neither is closed when it goes.
struct TcpPair {
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(service, 0);
    ::close(listener);
  }
  int service = -1;
  int client = -1;
};

}  // namespace telemetry::testing_support
