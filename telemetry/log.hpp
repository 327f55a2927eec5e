#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace telemetry {

// Levels of the log; the service writes only kInfo and kError.
enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// An error value: the failure's message text.
struct ErrorText {
  std::string_view text;
};

// One attribute of a record: a key and a text, an unsigned integer or an error value.
struct Attr {
  std::string_view key;
  std::variant<std::string_view, std::uint64_t, ErrorText> value;
};

// Appends `text` by the log's text rule: bare as its bytes, or quoted and escaped when it is
// empty or holds a control byte, a blank, '"', '=', invalid UTF-8, U+FFFD, or a non-ASCII
// character that is white space or not printable. Cannot fail.
void appendLogText(std::string& out, std::string_view text);

// Appends a record's text: level name, blank, message as is, then " key=value" per attribute.
// No time prefix and no line feed. Cannot fail.
void renderRecord(std::string& out, int level, std::string_view message,
                  std::span<const Attr> attrs);

// Appends the time prefix "YYYY/MM/DD hh:mm:ss " for `now` in the local time zone.
void appendTimePrefix(std::string& out, std::time_t now);

// The one lock around each line's write. A writer that finds it held spins for up to 20 us
// before it sleeps: the write it waits for takes about a microsecond, far less than a sleep
// and a wake, which would cost two more system calls per line; a holder that has lost its
// processor, though, is better slept through than spun on.
class LineLock {
 public:
  void lock();
  void unlock();

 private:
  bool tryLock();

  // 0: free; 1: held; 2: held, and a writer may be asleep on it.
  std::atomic<int> state_{0};
};

// Writes whole lines to one file descriptor: each line is built in memory first and written
// with one write(2) under one lock, so lines of concurrent writers never interleave. Write
// failures are ignored: the line is lost and the writer carries on.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes a record; records below kInfo are dropped.
  void record(int level, std::string_view message, std::initializer_list<Attr> attrs = {});
  // Writes a plain line: the time prefix, `text`, and a line feed unless `text` ends in one.
  void line(std::string_view text);

 private:
  // Ends `line` with a line feed unless it has one and writes it whole under the lock.
  void writeLine(std::string& line);

  int fd_;
  LineLock mutex_;
};

// The process-wide logger, on standard error.
Logger& processLogger();

}  // namespace telemetry
