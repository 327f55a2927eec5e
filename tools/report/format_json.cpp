/*
 * Writes a report view as JSON in two shapes: formatJsonLines gives one object a line, each with a
 * "row" member that tells its kind, and formatJson gives a single document. Both append to one
 * string by hand, without a tree, so commas depend on the order of calls. In the document,
 * top-level members end with their own comma and the last list is told to omit it. The helpers for
 * shares, alerts and the earlier totals serve both shapes, which keeps their member names alike.
 * Texts from the view go through appendJsonString, which supplies the quotes, while names and keys
 * are written as they stand.
 */
#include <string_view>

#include "telemetry/json_writer.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/number_text.hpp"

namespace telemetry::log_report {
namespace {

// Writes a line such as "lines": 12, with the comma included, so it cannot be the last member of
// the document. The name is not escaped and must be plain text.
void appendMember(std::string& out, std::string_view name, std::uint64_t value) {
  out += "  \"";
  out += name;
  out += "\": ";
  out += std::to_string(value);
  out += ",\n";
}

// A list of objects, one a line: `each` writes an object's members.
template <typename Item, typename Each>
void appendList(std::string& out, std::string_view name, const std::vector<Item>& items, Each each,
                bool last = false) {
  out += "  \"";
  out += name;
  out += "\": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so none trails after the last. An empty
    // list closes on the same line as [].
    out += i == 0 ? "\n    {" : ",\n    {";
    each(items[i]);
    out += '}';
  }
  out += items.empty() ? "]" : "\n  ]";
  // JSON allows no comma after the last member, so exactly the call that ends the document passes
  // `last`.
  out += last ? "\n" : ",\n";
}

// The member that says whose reports a row counts: the text under `key`, or the number of
// the other texts.
void appendTextOrOthers(std::string& out, std::string_view key, const TextShare& share) {
  // A row for 5 or more other versions gives "others": 5, "at_least": true. Such a row has no text
  // member, so a reader tells the two kinds apart by which member is present.
  if (share.other_texts > 0) {
    out += "\"others\": " + std::to_string(share.other_texts);
    if (share.at_least) out += ", \"at_least\": true";
    return;
  }
  out += '"';
  out += key;
  out += "\": ";
  appendJsonString(out, share.bytes);
  // The shortening is told in a member of its own, so no mark is mixed into the text.
  if (share.cut) out += ", \"cut\": true";
}

// A row's members: whose reports it counts, how many, and their share.
void appendShareMembers(std::string& out, std::string_view key, const TextShare& share) {
  appendTextOrOthers(out, key, share);
  out += ", \"reports\": " + std::to_string(share.reports);
  out += ", \"share\": " + fractionText(share.share);
}

// `name` is the list's member in the document and `key` the member inside each row, as in
// "versions" and "version".
void appendShares(std::string& out, std::string_view name, std::string_view key,
                  const std::vector<TextShare>& shares) {
  appendList(out, name, shares,
             [&](const TextShare& share) { appendShareMembers(out, key, share); });
}

// Has no guard for a period without reports, so it is for use only once the period is known to
// have some; appendPeriod returns early for that reason.
std::string periodShare(std::uint64_t part, const PeriodCount& period) {
  return fractionText(shareOf(part, period.reports));
}

// A range of time's members, each when known.
void appendRange(std::string& out, const std::optional<LogSeconds>& start,
                 const std::optional<LogSeconds>& end) {
  // Both members are always there, with null for an end that is unknown. The caller writes the
  // braces and any further members.
  out += "\"start\": ";
  out += start ? "\"" + isoTimeOf(*start) + "\"" : "null";
  out += ", \"end\": ";
  out += end ? "\"" + isoTimeOf(*end) + "\"" : "null";
}

// The objects of a text's reports, on one line.
void appendInline(std::string& out, std::string_view key, const std::vector<TextShare>& shares) {
  // The same rows as appendShares writes, but without line breaks or a trailing comma, so that
  // they can nest inside the earlier object.
  out += '[';
  for (std::size_t i = 0; i < shares.size(); ++i) {
    out += i == 0 ? "{" : ", {";
    appendShareMembers(out, key, shares[i]);
    out += '}';
  }
  out += ']';
}

// The range counted beside: its start and end, and its totals.
void appendEarlierTotals(std::string& out, const ReportView& earlier) {
  // Starts without a comma and leaves the object open: appendEarlier goes on with the lists, while
  // formatJsonLines closes it at once and writes the lists as rows. The outdated members are left
  // out when unknown, not set to null.
  appendRange(out, earlier.range_start, earlier.range_end);
  out += ", \"reports\": " + std::to_string(earlier.reports) +
         ", \"connections\": " + std::to_string(earlier.connections);
  if (earlier.outdated) {
    out += ", \"outdated\": " + std::to_string(earlier.outdated->reports) +
           ", \"outdated_share\": " + fractionText(earlier.outdated->share);
  }
}

// The range counted beside, as one object.
void appendEarlier(std::string& out, const ReportView& earlier) {
  out += "  \"earlier\": {";
  appendEarlierTotals(out, earlier);
  out += ",\n    \"versions\": ";
  appendInline(out, "version", earlier.versions);
  out += ",\n    \"models\": ";
  appendInline(out, "model", earlier.models);
  out += "},\n";
}

// The members of one period's object: its start and end, its reports, and those of each
// version in it.
void appendPeriod(std::string& out, const ReportView& view, const PeriodCount& period) {
  out += "\"start\": \"" + isoTimeOf(period.start) + "\", \"end\": \"" + isoTimeOf(period.end) +
         "\", \"reports\": " + std::to_string(period.reports);
  if (period.empty_periods > 0)
    out += ", \"empty_periods\": " + std::to_string(period.empty_periods);
  // A period without reports has just its times, its count and perhaps empty_periods; readers must
  // not expect "versions" in it. Returning here also keeps the shares below from dividing by zero.
  if (period.reports == 0) return;
  if (view.outdated) {
    out += ", \"outdated\": " + std::to_string(period.outdated) +
           ", \"outdated_share\": " + periodShare(period.outdated, period);
  }
  out += ", \"versions\": [";
  // The index cannot decide the comma because versions without reports are skipped: with counts 0
  // and 4, the item at index 1 is the first one written.
  bool first = true;
  for (std::size_t i = 0; i < view.adoption.size(); ++i) {
    if (period.versions[i] == 0) continue;
    out += first ? "{\"version\": " : ", {\"version\": ";
    first = false;
    appendJsonString(out, view.adoption[i].bytes);
    out += ", \"reports\": " + std::to_string(period.versions[i]) +
           ", \"share\": " + periodShare(period.versions[i], period) + "}";
  }
  out += "], \"other_versions\": " + std::to_string(period.other_versions);
}

// Lists alerts whether they fire or not, each with its text. No alerts give [], which
// formatJsonLines writes and formatJson avoids by leaving the member out.
void appendAlerts(std::string& out, const std::vector<Alert>& alerts) {
  out += '[';
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    out += i == 0 ? "{\"alert\": " : ", {\"alert\": ";
    appendJsonString(out, alerts[i].name);
    out += alerts[i].fires ? ", \"fires\": true, \"text\": " : ", \"fires\": false, \"text\": ";
    appendJsonString(out, alerts[i].text);
    out += '}';
  }
  out += ']';
}

// The members of a row of a text's reports in all: the text, or the number of others.
void appendShareRow(std::string& out, std::string_view row, std::string_view key,
                    const TextShare& share) {
  // `row` and `key` differ for the earlier range: a row of kind "earlier_version" still has its
  // text under "version", so a reader can handle both kinds alike.
  out += "{\"row\": \"";
  out += row;
  out += "\", ";
  appendShareMembers(out, key, share);
  out += "}\n";
}

}  // namespace

// Rows come in a fixed order: totals, versions, models, the earlier range with its own rows, then
// each period followed by its versions. No line depends on a comma after it, so the output can be
// read or split line by line.
std::string formatJsonLines(const ReportView& view) {
  std::string out = "{\"row\": \"totals\", \"reports\": " + std::to_string(view.reports) +
                    ", \"connections\": " + std::to_string(view.connections);
  // Without a latest version these three members are missing, whereas formatJson writes
  // "outdated": null.
  if (view.outdated) {
    out += ", \"latest\": ";
    appendJsonString(out, view.outdated->latest);
    out += ", \"outdated\": " + std::to_string(view.outdated->reports) +
           ", \"outdated_share\": " + fractionText(view.outdated->share);
  }
  out += ", \"lines\": " + std::to_string(view.lines) +
         ", \"other_lines\": " + std::to_string(view.other_lines) +
         ", \"malformed_lines\": " + std::to_string(view.malformed);
  if (view.filtered) out += ", \"left_out_reports\": " + std::to_string(view.left_out);
  if (view.count_error > 0) out += ", \"count_error\": " + std::to_string(view.count_error);
  if (view.connections_estimated) out += ", \"connections_estimated\": true";
  out += ", \"last_record\": ";
  out += view.last_record ? "\"" + isoTimeOf(*view.last_record) + "\"" : "null";
  out += ", \"by\": ";
  out += view.period == Period::kDay ? "\"day\"" : "\"hour\"";
  out += ", \"alerts\": ";
  appendAlerts(out, view.alerts);
  out += "}\n";
  for (const TextShare& share : view.versions) appendShareRow(out, "version", "version", share);
  for (const TextShare& share : view.models) appendShareRow(out, "model", "model", share);
  if (const ReportView* earlier = view.earlier.get()) {
    out += "{\"row\": \"earlier\", ";
    appendEarlierTotals(out, *earlier);
    out += "}\n";
    for (const TextShare& share : earlier->versions)
      appendShareRow(out, "earlier_version", "version", share);
    for (const TextShare& share : earlier->models)
      appendShareRow(out, "earlier_model", "model", share);
  }
  for (const PeriodCount& period : view.periods) {
    // Kept as a string because each version row of the period repeats the start and end, which
    // lets such a row be used without its period row.
    const std::string times = "\"start\": \"" + isoTimeOf(period.start) + "\", \"end\": \"" +
                              isoTimeOf(period.end) + "\"";
    out += "{\"row\": \"period\", " + times + ", \"reports\": " + std::to_string(period.reports);
    if (period.empty_periods > 0)
      out += ", \"empty_periods\": " + std::to_string(period.empty_periods);
    if (period.reports > 0 && view.outdated) {
      out += ", \"outdated\": " + std::to_string(period.outdated) +
             ", \"outdated_share\": " + periodShare(period.outdated, period);
    }
    out += "}\n";
    // The test on reports sits in the loop's condition, so a period without any gets its own row
    // and no version rows.
    for (std::size_t i = 0; i < view.adoption.size() && period.reports > 0; ++i) {
      if (period.versions[i] == 0) continue;
      out += "{\"row\": \"period_version\", " + times + ", \"version\": ";
      appendJsonString(out, view.adoption[i].bytes);
      out += ", \"reports\": " + std::to_string(period.versions[i]) +
             ", \"share\": " + periodShare(period.versions[i], period) + "}\n";
    }
    if (period.other_versions > 0) {
      // Here "others" is true, not a number as in the version rows: a period holds how many
      // reports the other versions made, not how many such versions there were.
      out += "{\"row\": \"period_version\", " + times +
             ", \"others\": true, \"reports\": " + std::to_string(period.other_versions) +
             ", \"share\": " + periodShare(period.other_versions, period) + "}\n";
    }
  }
  return out;
}

// Builds the document member by member, each ending in a comma, up to the malformed list, which
// closes it. A new member has to go before that list.
std::string formatJson(const ReportView& view) {
  std::string out = "{\n";
  appendMember(out, "reports", view.reports);
  appendMember(out, "connections", view.connections);
  out += "  \"outdated\": ";
  if (view.outdated) {
    out += "{\"latest\": ";
    appendJsonString(out, view.outdated->latest);
    out += ", \"reports\": " + std::to_string(view.outdated->reports);
    out += ", \"share\": " + fractionText(view.outdated->share) + "},\n";
  } else {
    out += "null,\n";
  }
  appendMember(out, "lines", view.lines);
  appendMember(out, "other_lines", view.other_lines);
  appendMember(out, "malformed_lines", view.malformed);
  if (view.filtered) appendMember(out, "left_out_reports", view.left_out);
  // Written only when the counts carry an error, so its absence means a count error of zero.
  if (view.count_error > 0) appendMember(out, "count_error", view.count_error);
  if (view.connections_estimated) out += "  \"connections_estimated\": true,\n";
  out += "  \"last_record\": ";
  out += view.last_record ? "\"" + isoTimeOf(*view.last_record) + "\",\n" : "null,\n";
  if (view.window_start) out += "  \"window_start\": \"" + isoTimeOf(*view.window_start) + "\",\n";
  // Alerts, like the range and the earlier object below, are left out when there are none, while
  // "outdated" and "last_record" are always present and may be null.
  if (!view.alerts.empty()) {
    out += "  \"alerts\": ";
    appendAlerts(out, view.alerts);
    out += ",\n";
  }
  if (view.range_start || view.range_end) {
    out += "  \"range\": {";
    appendRange(out, view.range_start, view.range_end);
    out += "},\n";
  }
  if (view.earlier) appendEarlier(out, *view.earlier);
  appendShares(out, "versions", "version", view.versions);
  appendShares(out, "models", "model", view.models);
  out += "  \"by\": ";
  out += view.period == Period::kDay ? "\"day\",\n" : "\"hour\",\n";
  appendList(out, "periods", view.periods,
             [&](const PeriodCount& period) { appendPeriod(out, view, period); });
  // Passes true for `last`, so no comma follows and the closing brace is valid. With no malformed
  // lines the member is still written, as an empty list.
  appendList(
      out, "malformed", view.malformed_lines,
      [&](const ListedMalformed& line) {
        out += "\"input\": ";
        appendJsonString(out, line.input);
        out += ", \"line\": " + std::to_string(line.line);
        out += ", \"problem\": ";
        appendJsonString(out, line.problem);
      },
      true);
  out += "}\n";
  return out;
}

}  // namespace telemetry::log_report
