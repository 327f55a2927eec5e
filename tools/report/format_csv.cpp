#include <string_view>

#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::report {
namespace {

// Whether a spreadsheet would take a cell that begins with this byte for a formula.
bool startsFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// A field as RFC 4180 has it: its bytes, quoted with inner quotes doubled when it holds a comma,
// a quote or a line break. The texts come from clients, so one that a spreadsheet would
// evaluate as a formula gets a leading ' that makes it plain text.
void appendField(std::string& out, std::string_view field) {
  const std::string_view guard = startsFormula(field) ? "'" : "";
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += guard;
    out += field;
    return;
  }
  out += '"';
  out += guard;
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendRow(std::string& out, std::string_view section, std::string_view value,
               std::uint64_t reports, std::string_view share = {}) {
  appendField(out, section);
  out += ',';
  appendField(out, value);
  out += ',';
  out += std::to_string(reports);
  out += ',';
  out += share;
  out += "\r\n";
}

}  // namespace

std::string formatCsv(const ReportView& view) {
  std::string out = "section,value,reports,share\r\n";
  appendRow(out, "reports", "", view.reports);
  appendRow(out, "connections", "", view.connections);
  if (view.outdated) {
    appendRow(out, "outdated", view.outdated->latest, view.outdated->reports,
              fractionText(view.outdated->share));
  }
  appendRow(out, "lines", "", view.lines);
  appendRow(out, "other lines", "", view.other_lines);
  appendRow(out, "malformed lines", "", view.malformed);
  for (const TextShare& version : view.versions) {
    appendRow(out, "version", version.bytes, version.reports, fractionText(version.share));
  }
  for (const TextShare& model : view.models) {
    appendRow(out, "model", model.bytes, model.reports, fractionText(model.share));
  }
  const std::string_view period = view.period == Period::kDay ? "day" : "hour";
  for (const PeriodCount& count : view.periods) appendRow(out, period, count.label, count.reports);
  return out;
}

}  // namespace telemetry::report
