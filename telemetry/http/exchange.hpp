#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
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
  // How long a connection whose last reply has gone out goes on reading and dropping what its
  // peer still sends: at most `most` in all, and at most `silence` without a byte.
  struct Lingering {
    std::chrono::milliseconds most{30'000};
    std::chrono::milliseconds silence{5'000};
  };

  const Router& router;
  Logger& log;
  MemoryBudget& budget;   // what the connections hold, counted for the whole process
  bool rethrows = false;  // an internal error leaves the event loop (tests) rather than logged
  Lingering lingering = {};
};

// The requests of one connection, read and answered one after the other by one state machine
// over bytes: it is given what the peer sent and appends what is owed to the peer, and knows
// no socket. Whatever bytes have arrived, whole requests or a byte at a time, go through the
// same steps, so every framing rule is written once. The lines of the requests it serves go
// to the service's log as they are served; the caller decides when they are written.
class Exchange {
 public:
  Exchange() = default;
  // Its reply buffers, when large, are recycled for the thread's next large reply.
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

  // Takes bytes that the peer sent. They are used where they lie until copyLeftOver(), which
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
  // Why serving last stopped, as long as nothing has been sent since.
  Stop stopped() const;

  // Before the connection waits: what is left of the bytes lent to receive() is copied, and
  // the input buffer shrinks to what it holds when it has grown far past it; in the middle of
  // a request, the reply buffers, empty then, give back what a large reply made them hold.
  void copyLeftOver();

  // What the exchange holds as its connection waits: the phase of the request under way and
  // the bytes of the exchange, its buffers and its body reader, or, for a body that has room
  // set aside, that room if it is more.
  Holding holding() const;
  // The room that the body under way must have set aside before it is read on, or 0 when it
  // needs none: a body whose reader has come to hold more than a small report needs may lead
  // to its texts, its reply, which may write each byte of the version as six, and its record,
  // so it is read on only once that room, counted from its announced length, is set aside.
  std::size_t roomWanted() const;
  // That room is set aside, and stays counted in holding() until the body's reply is made.
  void setRoomAside(std::size_t bytes);
  // Sheds the request under way for want of memory: a header in progress is refused with 431,
  // a body with 503, "Retry-After" and a record of the body's failure; the connection then
  // ends. Between requests, or with the request's reply already owed, it only ends.
  void shed();

  // The replies owed, in order, and what the socket took of them.
  std::string_view owed() const { return out_; }
  void sent(std::size_t count) { out_.erase(0, count); }
  // A write failed: the replies owed are dropped, and the connection ends.
  void sendFailed();
  // Whether the connection ends once the replies owed are out.
  bool closing() const { return std::holds_alternative<Closing>(stage_); }
  // Whether, closing, it leaves request bytes unread that the peer may still be sending: the
  // connection then reads and drops them, after its sending side is shut, before it closes,
  // so that the peer's unread bytes do not make the close a reset that destroys the reply.
  bool leavesInputUnread() const;

  // Between requests, with nothing owed: the connection can give the exchange back.
  bool isIdle() const { return isBetweenRequests() && out_.empty(); }
  // Moves the replies owed to the end of `into` when they are all that the exchange holds, the
  // connection waits for its next request once they are out, and they are no larger than a
  // read; false otherwise. A larger reply is sent from where it is, rather than copied.
  bool handOverReplies(std::string& into);
  // Takes on `replies`, the part of replies handed over that the socket did not take.
  void owe(std::string_view replies) { out_.assign(replies); }

  // The memory that it holds beside its own size, so that an exchange grown large is not
  // kept for another connection.
  std::size_t heldBytes() const;
  // What its connection holds, counted in the budget while the connection waits with it.
  MemoryBudget::Share& share() { return share_; }
  const MemoryBudget::Share& share() const { return share_; }
  // Empties it for another connection, out of the budget; the body reader and the buffers'
  // room are kept.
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
    std::size_t room_aside = 0;  // what the budget counts for the body once it may be read
  };
  struct DiscardingBody {};  // the body that the handler left unread; its reply is owed already
  struct Closing {           // the last reply owed ends the connection; no byte more is served
    bool input_unread = false;
  };
  using Stage = std::variant<ReadingHeader, ReadingBody, DiscardingBody, Closing>;

  // How the request under way stands when its reply goes out.
  enum class Outcome {
    kHeaderRefused,  // its header could not be taken
    kBodyRead,       // its body, if any, was read whole
    kBodyFailed,     // reading its body failed, passed the bound or was shed
    kBodyUnread,     // the handler left its body unread
  };

  bool isBetweenRequests() const;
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
  void stopServing(bool input_ended = false);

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
    void copyLeftOver();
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
  Stage stage_;
  MemoryBudget::Share share_;
  std::optional<RequestParser> parser_;  // of the request under way
  std::unique_ptr<BodyReader> reader_;   // kept from body to body
  MakeBodyReader reader_made_by_ = nullptr;
};

// The exchanges that each thread keeps in reserve, so that serving a request reuses their
// buffers rather than allocating.
class ExchangeReserve {
 public:
  // One from this thread's reserve, or a new one.
  static std::unique_ptr<Exchange> take();
  // Keeps `exchange` in reserve, emptied, unless the reserve is full or its buffers have grown
  // past what an ordinary request needs; else it is freed.
  static void giveBack(std::unique_ptr<Exchange> exchange);
};

}  // namespace telemetry::http
