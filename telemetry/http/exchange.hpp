#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/http/request_parser.hpp"
#include "telemetry/http/router.hpp"
#include "telemetry/log.hpp"
#include "telemetry/memory_budget.hpp"

namespace telemetry::http {

// The most that one read brings.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// What the connections of one listener are served with: its routes, and the log that the
// handlers and the connections write. It must outlive every connection served with it.
struct Service {
  const Router& router;
  Logger& log;
  MemoryBudget& budget;   // what the connections hold, counted for the whole process
  bool rethrows = false;  // an internal error leaves the event loop (tests) rather than logged
};

// The requests of one connection, read and answered one after the other by one state machine
// over bytes: it is given what the peer sent and appends what is owed to the peer, and knows
// no socket. Whatever bytes have arrived, whole requests or a byte at a time, go through the
// same steps, so every framing rule is written once. The lines of the requests it serves go
// to the service's log as they are served; the caller decides when they are written.
class Exchange {
 public:
  Exchange() = default;
  // Its reply buffers, when large, are kept for the thread's next large reply.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Why serving stopped.
  enum class Stop {
    kNeedBytes,   // what the input holds is not a whole step: the peer's next bytes
    kOutputFull,  // the replies owed fill a batch: send them before serving more
    kClosing,     // the last reply owed ends the connection
  };

  // How much the next read may bring: a chunk, and never past the header bound, which bounds
  // a header and a chunk line alike. At least one byte.
  std::size_t readLimit() const;

  // Takes bytes that the peer sent. They are used where they lie until keepLeftOver(), which
  // copies what is left of them, so `bytes` must stay valid until then.
  void receive(std::string_view bytes);
  // The peer has shut its sending side or the read failed, with `failure` as the text of the
  // record of a body that it cuts short. No byte is served after it.
  void inputEnded(std::string_view failure);
  // Whether a body is being read for a handler, so that the end of input is a failure to log.
  bool readsBody() const;

  // Serves the requests that the input holds, appending their replies to what is owed, until
  // one needs bytes that have not come, the replies fill a batch, or the connection is to end.
  // `peer` is the connection's peer address text; it must outlive the exchange's request.
  Stop serve(const Service& service, std::string_view peer);

  // Before the connection waits: what is left of the bytes lent to receive() is copied, the
  // input buffer shrinks to what it holds when it has grown far past it, and what the exchange
  // holds is counted in the budget.
  void keepLeftOver();
  // Before the connection waits for bytes in the middle of a request: the reply buffers, empty
  // then, give back what a large reply made them hold.
  void shrinkWhileWaiting();

  // Whether the connection should read nothing more for now. A body whose reader has come to
  // hold more than a small report needs is read on only once what it may lead to (its texts,
  // its reply, its record), counted from its announced length, fits in the process's budget;
  // from then on that much stays counted for it until its reply is made, so that every body
  // let on can be finished. A header that would pass the budget is refused instead, with 431.
  bool waitsForMemory();

  // The replies owed, in order, and what the socket took of them.
  std::string_view owed() const { return out_; }
  void sent(std::size_t count) { out_.erase(0, count); }
  // A write failed: the replies owed are dropped, and the connection ends.
  void sendFailed();
  // Whether the connection ends once the replies owed are out.
  bool closing() const { return std::holds_alternative<Closing>(phase_); }
  // Whether, closing, it leaves request bytes unread that the peer may still be sending: the
  // connection then reads and drops them, after its sending side is shut, before it closes,
  // so that the peer's unread bytes do not make the close a reset that destroys the reply.
  bool leavesInputUnread() const;
  // Counts `count` bytes dropped so; false once they pass the bound on what is dropped.
  bool dropUnread(std::size_t count);

  // Between requests, with nothing owed: the connection can give the exchange back.
  bool isIdle() const { return isBetweenRequests() && out_.empty(); }
  // Moves the replies owed to the end of `into` when they are all that the exchange holds, the
  // connection waits for its next request once they are out, and they are no larger than a
  // read; false otherwise. A larger reply is sent from where it is, rather than copied.
  bool handOverReplies(std::string& into);
  // Takes on `replies`, the part of replies handed over that the socket did not take.
  void owe(std::string_view replies) { out_.assign(replies); }

  // The memory that it holds, so that an exchange grown large is not kept.
  std::size_t heldBytes() const;
  // Empties it for another connection; the body reader and the buffers' room are kept.
  void clear();

 private:
  // Where the request under way stands. The parser, `parser_`, is there from a request's first
  // byte to its end.
  struct ReadingHeader {};  // a request line and header fields
  struct ReadingBody {      // the body that the handler asked for
    ReadingBody(Request&& request, Reply&& reply)
        : request(std::move(request)), reply(std::move(reply)) {}
    Request request;
    Reply reply;
    std::size_t counted = 0;  // what the budget counts for the body once it may be read
  };
  struct DiscardingBody {};  // the body that the handler left unread; its reply is owed already
  struct Closing {           // the last reply owed ends the connection; no byte more is served
    bool input_unread = false;
    std::size_t dropped = 0;  // of the bytes that the peer sent after
  };
  using Phase = std::variant<ReadingHeader, ReadingBody, DiscardingBody, Closing>;

  // How the request under way stands when its reply goes out.
  enum class Outcome {
    kHeaderRefused,  // its header could not be taken
    kBodyRead,       // its body, if any, was read whole
    kBodyFailed,     // reading its body failed or passed the bound
    kBodyUnread,     // the handler left its body unread
  };

  bool isBetweenRequests() const;
  bool headerPassesBudget(const MemoryBudget& budget) const;
  void countShare();
  bool takeHeader(const Service& service, std::string_view peer);
  void startRequest(const Service& service, std::string_view peer);
  void startBody(MakeBodyReader make, Request&& request, Reply&& reply);
  bool takeBody();
  bool bodyEnded(std::string_view failure);
  void finishBody(const BodyEnd& end);
  bool refuse(int status);
  Framing framing(const Reply& reply, Outcome outcome) const;
  bool appendReply(const Reply& reply, Outcome outcome);
  void endRequest();
  void close(bool input_ended = false);

  // The bytes received and not yet taken: lent by the caller while it serves them, and only
  // what is left over when the connection must wait, such as the start of a header, copied
  // into the exchange's own buffer. So a request that arrives whole is never copied, and a
  // connection in the middle of a request holds no read-sized buffer.
  class Input {
   public:
    void receive(std::string_view bytes);
    std::string_view bytes() const;
    std::size_t size() const { return lent_.empty() ? own_.size() : lent_.size(); }
    void consume(std::size_t count);
    void keepLeftOver();
    std::size_t capacity() const { return own_.capacity(); }
    void clear();
    // Drops what it holds and gives its memory back.
    void release();

   private:
    std::string_view lent_;
    boost::beast::flat_buffer own_;
  };

  Input in_;
  std::string out_;         // replies owed, in order
  std::string reply_body_;  // the body of the reply under way, reused from request to request
  Phase phase_;
  std::optional<RequestParser> parser_;  // of the request under way
  MemoryBudget::Share share_;
  std::unique_ptr<BodyReader> reader_;  // kept from body to body
  MakeBodyReader reader_made_by_ = nullptr;
};

}  // namespace telemetry::http
