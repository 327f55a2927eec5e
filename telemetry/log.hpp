#pragma once

#include <atomic>
#include <cstddef>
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

// A text value of many kilobytes is quoted a slice of about this many bytes at a time, in
// room made for the slice at its longest, rather than in room for the whole text at once.
inline constexpr std::size_t kLogTextSlice = 16 * 1024;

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
// with one write(2) under one lock, so lines of concurrent writers never interleave, and a line
// that a failed write cut short is never continued by the next one. Write failures are ignored:
// the line is lost and the writer carries on.
class Logger {
 public:
  // A regular file that already ends part-way through a line, left so by an earlier process,
  // gets a line feed before the first line, so that the fragment stays a line of its own.
  explicit Logger(int fd);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes a record; records below kInfo are dropped. Inside a LogBatch for this logger on
  // this thread, the line is gathered and written when the batch is.
  void record(int level, std::string_view message, std::initializer_list<Attr> attrs = {});
  // Writes a plain line: the time prefix, `text`, and a line feed unless `text` ends in one.
  // Gathered like a record inside a LogBatch.
  void line(std::string_view text);

 private:
  friend class LogBatch;

  // Appends the time prefix, the text that `build_text` appends and a line feed to this
  // thread's lines, and writes them unless a batch for this logger gathers them.
  template <typename BuildText>
  void addLine(BuildText build_text);
  // Writes `lines`, whole lines, in one write under the lock and empties `lines`.
  void writePending(std::string& lines);

  int fd_;
  LineLock mutex_;
  // The destination ends part-way through a line, cut short by a failed write or found so at
  // the start, so the next write begins with a line feed. Guarded by mutex_.
  bool mid_line_ = false;
};

// Gathers the lines that this thread writes through one logger while it is open, and writes
// them together, whole and in order, in one write under the logger's lock: when it closes,
// when flush() is called, or early once they reach 64 KiB. Nothing waits for more lines: the
// batch is what the thread writes in between.
//
// A connection opens one on its thread before it serves the requests that are whole in its
// input, and flushes or closes it before it sends any of their replies, so that each line is in
// the kernel before its request's reply goes out. One that stays open while other connections
// are served on the thread gathers their lines too, so none of them may send a reply until it
// is closed. Batches nest; an inner one writes the outer one's lines first, and closing it
// writes its own.
class LogBatch {
 public:
  explicit LogBatch(Logger& logger);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Writes the lines gathered so far; the batch stays open.
  void flush();

 private:
  Logger* outer_ = nullptr;  // the logger of the batch open before this one, if any
};

// The process-wide logger, on standard error.
Logger& processLogger();

}  // namespace telemetry
