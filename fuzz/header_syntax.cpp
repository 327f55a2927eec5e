// The header syntax on arbitrary bytes: its verdict, and the byte at which it comes, are the
// same whether the bytes come whole or one at a time; and it refuses no header that the
// parser under it would take whole, folded lines apart, which the service refuses on purpose.

#include "telemetry/http/header_syntax.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"

namespace {

using boost::beast::error_code;
using boost::beast::string_view;

// The parser as it is, keeping nothing.
class PlainParser : public boost::beast::http::basic_parser<true> {
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override { return bytes.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool folds(std::string_view bytes) {
  return bytes.find("\n ") != std::string_view::npos ||
         bytes.find("\n\t") != std::string_view::npos;
}

// Whether the parser takes a whole header from the start of `bytes`.
bool parserTakesAHeader(std::string_view bytes) {
  PlainParser parser;
  parser.header_limit(std::uint32_t(bytes.size() + 1));
  error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return parser.is_header_done() && (!ec || ec == boost::beast::http::error::need_more);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using telemetry::fuzz::require;
  using Verdict = telemetry::http::HeaderSyntax::Verdict;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  telemetry::http::HeaderSyntax whole;
  const Verdict verdict = whole.judge(bytes);
  telemetry::http::HeaderSyntax piecewise;
  Verdict step = Verdict::kSoundSoFar;
  std::size_t at = 0;
  while (at < size && step == Verdict::kSoundSoFar) step = piecewise.judge(bytes.substr(0, ++at));
  require(step == verdict, "the verdict does not depend on how the bytes arrive");
  if (verdict != Verdict::kSoundSoFar) {
    require(at == whole.end(), "the verdict comes at the same byte either way");
  }
  if (verdict == Verdict::kRefused && !folds(bytes) && !bytes.starts_with("\r\n")) {
    require(!parserTakesAHeader(bytes), "a header that the parser takes is not refused");
  }
  return 0;
}
