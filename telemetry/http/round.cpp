/*
 * Gathers the log lines and replies of connections served together on one thread. Opening a round
 * defers its end to the loop. That event, a full queue or a change of logger closes the log batch,
 * then runs the waiting callbacks in order.
 */
#include "telemetry/http/round.hpp"

#include <utility>

namespace telemetry::http {

Round& Round::onThisThread() {
  thread_local Round round;
  return round;
}

void Round::join(Logger& log, EventLoop& loop) {
  if (lines_ && logger_ != &log) writeAndSend();  // a round gathers one logger's lines
  if (!lines_) {
    lines_.emplace(log);
    logger_ = &log;
  }
  // A round that ended early leaves its deferral pending, and the next round shares it.
  if (end_deferred_) return;
  end_deferred_ = true;
  loop.defer(*this);
}

void Round::await(std::unique_ptr<Watcher> connection, AfterLines after) {
  waiting_.push_back({std::move(connection), after, replies_.size()});
  if (waiting_.size() >= kMostConnections) writeAndSend();
}

void Round::drop() {
  forgetWaiting();
  lines_.reset();
  end_deferred_ = false;
}

void Round::onEvents(std::uint32_t) {
  end_deferred_ = false;
  writeAndSend();
}

void Round::writeAndSend() {
  lines_.reset();
  try {
    sendAll();
  } catch (...) {
    // An error that leaves the loop leaves no connection behind, to be gone on with twice.
    forgetWaiting();
    throw;
  }
  forgetWaiting();
}

void Round::sendAll() {
  std::size_t begin = 0;
  for (Waiting& waiting : waiting_) {
    // With ends at 100, 100 and 150, the second connection gets an empty view and the third bytes
    // 100 to 149.
    const std::string_view replies(replies_.data() + begin, waiting.replies_end - begin);
    begin = waiting.replies_end;
    waiting.after(std::move(waiting.connection), replies);
  }
}

void Round::forgetWaiting() {
  constexpr std::size_t kKeptReplies = 64 * 1024;
  waiting_.clear();
  replies_.clear();
  if (replies_.capacity() > kKeptReplies) std::string().swap(replies_);
}

}  // namespace telemetry::http
