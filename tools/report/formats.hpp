#pragma once

#include <string>

#include "tools/report/report_view.hpp"

// The outputs of a report. Texts from the log are shown as the log writes them (one line of
// valid UTF-8) in the table and the page, and as their bytes where the format can carry them.
namespace telemetry::log_report {

// Aligned columns for a terminal.
std::string formatTable(const ReportView& view);
// One table with the columns section, value, reports, share (RFC 4180).
std::string formatCsv(const ReportView& view);
// One JSON object.
std::string formatJson(const ReportView& view);
// JSON Lines, for log stacks: one object a line, its "row" telling what it is: "totals" first,
// then a "version" and a "model" each with its reports in all, a "period" with its start and
// end, and a "period_version" for each version with reports in it ("others" for the rest).
std::string formatJsonLines(const ReportView& view);
// One self-contained HTML page with inline SVG charts: no scripts, no fonts, no other files.
std::string formatHtml(const ReportView& view);
// The Prometheus text exposition format, for a node exporter's textfile collector.
std::string formatPrometheus(const ReportView& view);

}  // namespace telemetry::log_report
