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
// The members of one period's object, as formatJson writes it: its start and end, its reports,
// and those of each version in it.
void appendPeriod(std::string& out, const ReportView& view, const PeriodCount& period);
// One self-contained HTML page with inline SVG charts: no scripts, no fonts, no other files.
std::string formatHtml(const ReportView& view);
// The Prometheus text exposition format, for a node exporter's textfile collector.
std::string formatPrometheus(const ReportView& view);

}  // namespace telemetry::log_report
