#include "telemetry/http/exchange.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <ctime>
#include <vector>

#include "telemetry/large_buffers.hpp"

namespace telemetry::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::beast::error_code;

// Replies waiting for a pipelining client are sent together once this much has gathered, or
// when no further request is complete in the input.
constexpr std::size_t kOutputBatch = 64 * 1024;

// Room for a reply's status line and fields beside its body, made with the room for the body.
constexpr std::size_t kReplyHeadRoom = 1024;

// What a body's reader may hold and still be read on with no room set aside: far more than a
// small report needs.
constexpr std::size_t kSmallHolding = 32 * 1024;

// The framing rules that the parser leaves to its user. Only a lone "chunked" is taken as a
// transfer coding, and never beside a Content-Length, so that no intermediary can read the
// body's extent differently from us.
bool headerIsSound(const RequestParser& parser) {
  if (!hostIsSound(parser.host, parser.version, parser.target)) return false;
  if (parser.transfer_encodings == 0) return true;
  return parser.transfer_encodings == 1 && parser.chunked_alone && !parser.content_length();
}

// The reply to a request whose header has been read: a refusal of a header that we do not
// take, else the router's.
void route(const Service& service, const RequestParser& parser, Reply& reply, Request& request) {
  if (!headerIsSound(parser)) {
    writeRefusal(reply, 400);
  } else if (parser.expect_other) {
    reply.writeHeader(417);
    reply.closeConnection();
  } else {
    service.router.serve(reply, request);
  }
}

}  // namespace

std::size_t Exchange::readLimit() const {
  return std::min(kReadChunk, kHeaderBound - std::min(in_.size(), kHeaderBound - 1));
}

void Exchange::receive(std::string_view bytes) { in_.receive(bytes); }

void Exchange::inputEnded(std::string_view failure) {
  if (readsBody()) finishBody(BodyEnd{.error = failure});
  stopServing(true);
}

bool Exchange::readsBody() const { return std::holds_alternative<ReadingBody>(stage_); }

Exchange::~Exchange() {
  large_buffers::recycle(out_);
  large_buffers::recycle(reply_body_);
}

Exchange::Stop Exchange::serve(const Service& service, std::string_view peer) {
  while (!closing()) {
    if (out_.size() >= kOutputBatch) return Stop::kOutputFull;
    const bool went_on =
        std::holds_alternative<ReadingHeader>(stage_) ? takeHeader(service, peer) : takeBody();
    if (!went_on) return Stop::kNeedBytes;
  }
  return Stop::kClosing;
}

// serve() stops for a full batch only with a batch owed, and for bytes only with less.
Exchange::Stop Exchange::stopped() const {
  if (closing()) return Stop::kClosing;
  return out_.size() >= kOutputBatch ? Stop::kOutputFull : Stop::kNeedBytes;
}

void Exchange::copyLeftOver() {
  in_.copyLeftOver();
  if (isBetweenRequests()) return;
  if (out_.empty() && out_.capacity() > kReadChunk) large_buffers::recycle(out_);
  if (reply_body_.capacity() > kReadChunk && !readsBody()) large_buffers::recycle(reply_body_);
}

Holding Exchange::holding() const {
  const std::size_t bytes = sizeof(Exchange) + heldBytes();
  if (const ReadingBody* body = std::get_if<ReadingBody>(&stage_)) {
    return {Phase::kBody, std::max(bytes, body->room_aside)};
  }
  if (std::holds_alternative<DiscardingBody>(stage_)) return {Phase::kBody, bytes};
  if (closing()) return {Phase::kReplying, bytes};
  if (!isBetweenRequests()) return {Phase::kHeader, bytes};
  return {out_.empty() ? Phase::kIdle : Phase::kReplying, bytes};
}

// A body leads to several copies of itself: the texts taken from it, the reply, which may
// write each byte of the reported version as six, the record, and the buffers between them;
// at most about sixteen times the body, as measured on the costliest shapes.
std::size_t Exchange::roomWanted() const {
  constexpr std::uint64_t kBodyAndWhatItLeadsToPerByte = 16;
  const ReadingBody* body = std::get_if<ReadingBody>(&stage_);
  if (!body || body->room_aside > 0 || reader_->heldBytes() <= kSmallHolding) return 0;
  const std::uint64_t announced = parser_->content_length().value_or(kBodyBound);
  return std::size_t(kBodyAndWhatItLeadsToPerByte * std::min(announced, kBodyBound));
}

void Exchange::setRoomAside(std::size_t bytes) { std::get<ReadingBody>(stage_).room_aside = bytes; }

void Exchange::shed() {
  if (readsBody()) return finishBody(BodyEnd{.shed = true});
  if (std::holds_alternative<ReadingHeader>(stage_) && !isBetweenRequests()) {
    refuse(431);
    return;
  }
  stopServing();
}

void Exchange::sendFailed() {
  out_.clear();
  stopServing(true);
}

bool Exchange::leavesInputUnread() const {
  const Closing* closing = std::get_if<Closing>(&stage_);
  return closing && closing->input_unread;
}

bool Exchange::handOverReplies(std::string& into) {
  if (closing() || out_.empty() || out_.size() > kReadChunk || !isBetweenRequests()) return false;
  into.append(out_);
  out_.clear();
  return true;
}

std::size_t Exchange::heldBytes() const {
  const std::size_t parsed = parser_ ? parser_->method.capacity() + parser_->target.capacity() : 0;
  return in_.capacity() + out_.capacity() + reply_body_.capacity() + parsed +
         (reader_ ? reader_->heldBytes() : 0);
}

void Exchange::clear() {
  in_.clear();
  reply_body_.clear();
  out_.clear();
  endRequest();
  share_.leave();
}

// No request is under way and no byte of the next one has come.
bool Exchange::isBetweenRequests() const {
  return std::holds_alternative<ReadingHeader>(stage_) && !parser_ && in_.size() == 0;
}

// Gives the next request's header to the parser, which takes it once it has ended, and then
// starts the request; returns false when it needs more bytes.
bool Exchange::takeHeader(const Service& service, std::string_view peer) {
  if (in_.size() == 0) return false;
  if (!parser_) parser_.emplace();
  error_code ec;
  const std::size_t used = parser_->putHeader(in_.bytes(), ec);
  if (ec == beast_http::error::need_more) {
    if (in_.size() >= kHeaderBound) return refuse(431);
    return false;
  }
  in_.consume(used);
  if (ec == beast_http::error::header_limit) return refuse(431);
  if (ec || !parser_->is_header_done()) return refuse(400);
  startRequest(service, peer);
  return true;
}

// Routes a request whose header is whole, and sets out how its body is read.
void Exchange::startRequest(const Service& service, std::string_view peer) {
  RequestParser& parser = *parser_;
  Reply reply(reply_body_);
  Request request(parser.method, parser.target, peer, service.log);
  route(service, parser, reply, request);
  if (const MakeBodyReader make = request.bodyReaderMaker()) {
    return startBody(make, std::move(request), std::move(reply));
  }
  if (parser.is_done()) {
    if (appendReply(reply, Outcome::kBodyRead)) endRequest();
    return;
  }
  // The body was left unread: it is read and dropped after the reply, unless the connection
  // closes after it.
  if (!appendReply(reply, Outcome::kBodyUnread)) return;
  parser.eager(true);
  stage_ = DiscardingBody{};
}

void Exchange::startBody(MakeBodyReader make, Request&& request, Reply&& reply) {
  RequestParser& parser = *parser_;
  if (!reader_ || reader_made_by_ != make) {
    reader_ = make();
    reader_made_by_ = make;
  }
  reader_->start();
  stage_.emplace<ReadingBody>(std::move(request), std::move(reply));
  if (parser.content_length().value_or(0) > kBodyBound) {
    return finishBody(BodyEnd{.too_large = true});
  }
  if (parser.is_done()) return finishBody(BodyEnd{});
  // The client waits for this before it sends the body; a failed write shows in the read.
  if (parser.expect_continue) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
  parser.body = reader_.get();
  parser.eager(true);
}

// Gives body bytes to the parser; returns false when it needs more. A chunk line or the
// trailer must end within the header bound, or it is broken framing: the parser holds such a
// line whole, and it could otherwise grow without bound.
bool Exchange::takeBody() {
  if (in_.size() == 0) return false;
  RequestParser& parser = *parser_;
  error_code ec;
  in_.consume(parser.putBody(asio::buffer(in_.bytes()), ec));
  if (parser.is_done()) return bodyEnded({});
  if (parser.too_large) return bodyEnded("request body too large");
  if ((ec && ec != beast_http::error::need_more) || in_.size() >= kHeaderBound) {
    return bodyEnded("malformed chunked encoding");
  }
  return false;
}

// The body has ended, whole when `failure` is empty.
bool Exchange::bodyEnded(std::string_view failure) {
  if (std::holds_alternative<DiscardingBody>(stage_)) {
    if (failure.empty()) {
      endRequest();
    } else {
      stopServing();
    }
    return true;
  }
  finishBody(parser_->too_large ? BodyEnd{.too_large = true} : BodyEnd{.error = failure});
  return true;
}

void Exchange::finishBody(const BodyEnd& end) {
  ReadingBody& body = std::get<ReadingBody>(stage_);
  reader_->finish(body.reply, body.request, end);
  const bool whole = end.error.empty() && !end.too_large && !end.shed;
  if (appendReply(body.reply, whole ? Outcome::kBodyRead : Outcome::kBodyFailed)) endRequest();
}

// Answers a request whose header could not be taken; the connection then ends.
bool Exchange::refuse(int status) {
  Reply reply(reply_body_);
  writeRefusal(reply, status);
  appendReply(reply, Outcome::kHeaderRefused);
  return true;
}

// How the reply goes on the wire, and whether the connection stays open after it: the one
// place where that is decided.
//
//   the request                                          the connection after the reply
//   its header refused                                   closes (HTTP/1.1 framing)
//   HTTP/1.0 without "keep-alive", or "close" asked for  closes
//   HTTP/1.0 with a Transfer-Encoding                    closes
//   the reply asks to close (a refusal, 413, 417)        closes
//   its body failed: cut short, malformed, too large,
//     or shed for want of memory                         closes
//   its body left unread, and the client waits for
//     "100 Continue" or announced more than the bound    closes
//   otherwise                                            stays open
Framing Exchange::framing(const Reply& reply, Outcome outcome) const {
  if (outcome == Outcome::kHeaderRefused)
    return {.version = 11, .head = false, .keep_alive = false};
  const RequestParser& parser = *parser_;
  bool keep_alive = parser.keep_alive() && !reply.closesConnection();
  // A hop that speaks only HTTP/1.0 may have read the body's extent otherwise.
  if (parser.version < 11 && parser.transfer_encodings > 0) keep_alive = false;
  if (outcome == Outcome::kBodyFailed) keep_alive = false;
  if (outcome == Outcome::kBodyUnread) {
    keep_alive =
        keep_alive && !parser.expect_continue && parser.content_length().value_or(0) <= kBodyBound;
  }
  return {.version = parser.version, .head = parser.method == "HEAD", .keep_alive = keep_alive};
}

// Appends the reply to the request under way; returns whether the connection stays open after
// it. When it does not, the exchange is closing, and the request's phase is gone.
bool Exchange::appendReply(const Reply& reply, Outcome outcome) {
  const Framing wire_framing = framing(reply, outcome);
  large_buffers::reserve(out_, out_.size() + reply.body().size() + kReplyHeadRoom);
  appendWire(out_, reply, wire_framing, std::time(nullptr));
  // The body is in the replies owed now; a large one's buffer is not held while they wait.
  if (reply_body_.capacity() > kReadChunk) large_buffers::recycle(reply_body_);
  if (!wire_framing.keep_alive) stopServing();
  return wire_framing.keep_alive;
}

void Exchange::endRequest() {
  stage_ = ReadingHeader{};
  parser_.reset();
}

// `input_ended`: no byte more can come, or none is to be read.
void Exchange::stopServing(bool input_ended) {
  const bool request_unread = parser_ && !parser_->is_done();
  stage_ = Closing{.input_unread = !input_ended && (request_unread || in_.size() > 0)};
  parser_.reset();
  in_.release();
}

namespace {

std::vector<std::unique_ptr<Exchange>>& reserve() {
  thread_local std::vector<std::unique_ptr<Exchange>> exchanges;
  return exchanges;
}

}  // namespace

std::unique_ptr<Exchange> ExchangeReserve::take() {
  std::vector<std::unique_ptr<Exchange>>& exchanges = reserve();
  if (exchanges.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(exchanges.back());
  exchanges.pop_back();
  return exchange;
}

void ExchangeReserve::giveBack(std::unique_ptr<Exchange> exchange) {
  constexpr std::size_t kKept = 16 * 1024;
  constexpr std::size_t kReserve = 4;
  std::vector<std::unique_ptr<Exchange>>& exchanges = reserve();
  const std::size_t held = exchange->heldBytes();
  if (exchanges.size() < kReserve && held <= kKept) {
    exchange->clear();
    exchanges.push_back(std::move(exchange));
    return;
  }
  exchange.reset();
  large_buffers::noteFreed(held + sizeof(Exchange));
}

void Exchange::Input::receive(std::string_view bytes) {
  if (!lent_.empty()) copyLeftOver();
  if (own_.size() == 0) {
    lent_ = bytes;
    return;
  }
  own_.commit(asio::buffer_copy(own_.prepare(bytes.size()), asio::buffer(bytes)));
}

std::string_view Exchange::Input::bytes() const {
  if (!lent_.empty()) return lent_;
  return {static_cast<const char*>(own_.data().data()), own_.size()};
}

void Exchange::Input::consume(std::size_t count) {
  if (lent_.empty()) return own_.consume(count);
  lent_.remove_prefix(count);
}

void Exchange::Input::copyLeftOver() {
  constexpr std::size_t kSlack = 1024;
  if (!lent_.empty()) {
    own_.commit(asio::buffer_copy(own_.prepare(lent_.size()), asio::buffer(lent_)));
    lent_ = {};
  }
  if (own_.capacity() > 2 * own_.size() + kSlack) own_.shrink_to_fit();
}

void Exchange::Input::clear() {
  lent_ = {};
  own_.clear();
}

void Exchange::Input::release() {
  lent_ = {};
  own_ = boost::beast::flat_buffer();
}

}  // namespace telemetry::http
