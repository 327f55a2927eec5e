#include "telemetry/report.hpp"

#include <memory>
#include <optional>

#include "telemetry/http/reply.hpp"
#include "telemetry/http/request.hpp"
#include "telemetry/json_reader.hpp"
#include "telemetry/json_writer.hpp"
#include "telemetry/large_buffers.hpp"
#include "telemetry/log.hpp"
#include "telemetry/process_values.hpp"
#include "telemetry/report_types.hpp"

namespace telemetry {
namespace {

Message outdated(std::string_view reported, std::string_view latest) {
  constexpr std::string_view kBefore =
      "Your version is outdated. Please update your docker containers. Your version: ";
  constexpr std::string_view kBetween = ", latest version: ";
  std::string msg;
  large_buffers::reserve(msg, kBefore.size() + reported.size() + kBetween.size() + latest.size());
  msg.append(kBefore).append(reported).append(kBetween).append(latest);
  return {"Version outdated", std::move(msg)};
}

// The reply to a report: the problems list, with "Version outdated" exactly when the reported
// version differs byte for byte from the latest one.
void answer(http::Reply& w, std::string_view reported) {
  w.set("Content-Type", "application/json");
  w.writeHeader(200);
  telemetryResponse response;
  if (reported != version) response.Problems.push_back(outdated(reported, version));
  // Written where the reply holds its body: a version of a megabyte makes a reply of several,
  // and a copy of it would cost as much again.
  appendJson(w.bodyToAppendTo(), response);
  for (Message& problem : response.Problems) large_buffers::recycle(problem.Msg);
}

// The intake of a report: its body is read by the reading rules as its pieces arrive, and
// once it has ended the "Client" record and the reply follow.
class ReportIntake final : public http::BodyReader {
 public:
  void start() override {
    report_.Version.clear();
    report_.Model.clear();
    reader_.emplace(members_);
  }
  void take(std::string_view piece) override { reader_->feed(piece); }
  void finish(http::Reply& w, http::Request& r, const http::BodyEnd& end) override;
  std::size_t heldBytes() const override {
    const std::size_t reader = reader_ ? reader_->heldBytes() : sizeof(MemberReader);
    return reader + report_.Version.capacity() + report_.Model.capacity();
  }

 private:
  telemetryReqBody report_;
  const StringMember members_[2] = {{"version", &report_.Version}, {"model", &report_.Model}};
  std::optional<MemberReader> reader_;
};

void ReportIntake::finish(http::Reply& w, http::Request& r, const http::BodyEnd& end) {
  Logger& log = r.log();
  if (end.too_large) {
    log.record(kError, "Error reading body", {{"error", ErrorText{"request body too large"}}});
    w.writeHeader(413);
    w.closeConnection();
    return;
  }
  if (end.shed) {
    log.record(kError, "Error reading body",
               {{"error", ErrorText{"body shed: the service is short of memory"}}});
    http::writeShed(w);
    return;
  }
  if (!end.error.empty()) {
    log.record(kError, "Error reading body", {{"error", ErrorText{end.error}}});
  }
  reader_->finish();
  log.record(kInfo, "Client",
             {{"iphash", std::uint64_t{hash(r.peer())}},
              {"version", std::string_view(report_.Version)},
              {"model", std::string_view(report_.Model)}});
  answer(w, report_.Version);
  large_buffers::recycle(report_.Version);
  large_buffers::recycle(report_.Model);
}

std::unique_ptr<http::BodyReader> makeReportIntake() { return std::make_unique<ReportIntake>(); }

}  // namespace

std::uint32_t hash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

void setCorsHeaders(http::Reply& w) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.set("Access-Control-Allow-Headers", "Content-Type");
}

void versionHandler(http::Reply& w, http::Request& r) {
  setCorsHeaders(w);
  if (r.method() == "OPTIONS") {
    w.writeHeader(200);
  } else if (r.method() == "POST") {
    r.readBody(makeReportIntake);
  } else {
    w.writeHeader(405);
  }
}

}  // namespace telemetry
