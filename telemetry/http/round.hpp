#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/http/event_loop.hpp"
#include "telemetry/log.hpp"

namespace telemetry::http {

// The connections that a thread's event loop found readable together, served one after the
// other: the lines of all their requests go out in one write, and then their replies. The
// round ends when the loop runs what was deferred, which it does once it has delivered the
// readiness that it had at hand, so nothing waits for a timer or for bytes still to come; a
// reply waits only for the serving of the requests that arrived beside it.
class Round final : public Watcher {
 public:
  static Round& onThisThread();

  // A batch opened and closed at once makes the thread's log buffer outlive the round, whose
  // batch may still be open when the thread ends.
  Round() { const LogBatch opened(processLogger()); }

  // What a connection that waits for the round does once the round's lines are written: it
  // sends `handed_over`, the replies that it handed over (empty when it kept them), and goes
  // on. Errors of its own it logs itself, or rethrows for a test.
  using AfterLines = void (*)(std::unique_ptr<Watcher> connection, std::string_view handed_over);

  // Opens the round, if need be, before a connection of `loop` serves what it has read, with
  // its lines going to `log`.
  void join(Logger& log, EventLoop& loop);
  // Where a connection that owes nothing else hands over its replies before it awaits the
  // round, so that a round holds no more than the connections in the middle of a request.
  std::string& replies() { return replies_; }
  // Holds `connection` until the round's lines are written, then runs `after` for it.
  void await(std::unique_ptr<Watcher> connection, AfterLines after);
  // Forgets the round of a loop that an error has left.
  void drop();

  // The end of the round, deferred when it opened.
  void onEvents(std::uint32_t) override;

 private:
  // A round ends early once it holds this many connections, so that what it gathers stays small
  // when many connections are ready at once.
  static constexpr std::size_t kMostConnections = 16;

  // A connection whose replies wait for the round's write: those that it handed over end at
  // `replies_end` in the round's replies.
  struct Waiting {
    std::unique_ptr<Watcher> connection;
    AfterLines after;
    std::size_t replies_end;
  };

  void writeAndSend();
  void sendAll();
  void forgetWaiting();

  std::optional<LogBatch> lines_;
  const Logger* logger_ = nullptr;
  std::vector<Waiting> waiting_;
  std::string replies_;  // handed over by the connections in waiting_, one after the other
  bool end_deferred_ = false;
};

}  // namespace telemetry::http
