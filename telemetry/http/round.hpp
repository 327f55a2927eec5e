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

// A connection that has served what it read in a round, and whose replies wait for the
// round's lines to be written.
class RoundMember {
 public:
  virtual ~RoundMember() = default;

  // Moves the replies owed to the end of `into` when the member can hand them over whole;
  // false when it keeps them to send itself.
  virtual bool handOverReplies(std::string& into) = 0;
  // The round's lines are written: `self`, this member, sends `handed_over`, the replies it
  // handed over (empty when it kept them), and goes on. Errors of its own it logs itself, or
  // rethrows for a test.
  virtual void afterLines(std::unique_ptr<RoundMember> self, std::string_view handed_over) = 0;
};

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

  // Opens the round, if need be, before a connection of `loop` serves what it has read, with
  // its lines going to `log`.
  void join(Logger& log, EventLoop& loop);
  // Holds `member` until the round's lines are written. A member that owes nothing else hands
  // its replies over, so that a round holds no more than the connections that are in the
  // middle of a request.
  void await(std::unique_ptr<RoundMember> member);
  // Forgets the round of a loop that an error has left.
  void drop();

  // The end of the round, deferred when it opened.
  void onEvents(std::uint32_t) override;

 private:
  // A round ends early once it holds this many connections, so that what it gathers stays small
  // when many connections are ready at once.
  static constexpr std::size_t kMostMembers = 16;

  // A member whose replies wait for the round's write: those that it handed over end at
  // `replies_end` in the round's replies.
  struct Waiting {
    std::unique_ptr<RoundMember> member;
    std::size_t replies_end;
  };

  void writeAndSend();
  void sendAll();
  void forgetWaiting();

  std::optional<LogBatch> lines_;
  const Logger* logger_ = nullptr;
  std::vector<Waiting> waiting_;
  std::string replies_;  // handed over by the members in waiting_, one after the other
  bool end_deferred_ = false;
};

}  // namespace telemetry::http
