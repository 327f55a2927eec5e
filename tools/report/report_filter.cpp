/*
 * Turns the times found in logs and the time bounds an operator types into seconds on one scale,
 * so that they can be compared as plain integers. A typed bound becomes either a span or an
 * absolute time, the latter by the same prefix reader that parses log lines; lastRecordTime looks
 * backwards through the mapped inputs for the time such a span is counted from.
 */
#include "tools/report/report_filter.hpp"

#include <charconv>

#include "tools/report/container_line.hpp"

namespace telemetry::log_report {
// Eras of 400 years, each 146097 days, with the year counted from March so that the leap day
// is last.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // Division rounds towards zero, so a negative year is shifted first: -1 gives (-1 - 399) / 400 =
  // -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // Days before the month, with March as month 0: April gives (153 * 1 + 2) / 5 = 31.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

namespace {

std::optional<LogSeconds> readSpan(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  LogSeconds unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::uint32_t count = 0;
  const char* end = text.data() + text.size() - 1;
  // The digits must fill everything before the unit; an unsigned count takes no minus sign, and
  // one past 32 bits is refused. "24h" gives 24 * 3600 = 86400.
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || stop != end) return std::nullopt;
  return LogSeconds{count} * unit;
}

// The time of `line` when it is a record, whatever runtime or tool framed it.
std::optional<LogSeconds> timeOfLine(std::string_view line, DockerScratch& scratch) {
  const ContainerLine unwrapped = unwrapLine(line, scratch);
  LogTime time;
  if (unwrapped.kind == ContainerLine::kMalformed || !readTimePrefix(unwrapped.text, time))
    return std::nullopt;
  return secondsOf(time);
}

}  // namespace

std::optional<LogSeconds> lastTimeIn(std::string_view bytes, int lines, DockerScratch& scratch) {
  for (int i = 0; i < lines && !bytes.empty(); ++i) {
    if (bytes.back() == '\n') bytes.remove_suffix(1);
    const std::size_t feed = bytes.rfind('\n');
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (const std::optional<LogSeconds> time = timeOfLine(bytes.substr(start), scratch)) {
      return time;
    }
    // What stays ends with the newline before this line, which the next turn takes off.
    bytes = bytes.substr(0, start);
  }
  return std::nullopt;
}

LogSeconds secondsOf(const LogTime& time) {
  const std::int64_t days = daysFromCivil(time.year, time.month, time.day);
  return ((days * 24 + time.hour) * 60 + time.minute) * 60 + time.second;
}

std::optional<TimeBound> readTimeBound(std::string_view text) {
  if (const std::optional<LogSeconds> span = readSpan(text)) return TimeBound{std::nullopt, span};
  // The log's own time prefix, completed: "YYYY/MM/DD" is its midnight, "HH:MM" its minute.
  std::string prefix(text);
  if (prefix.find(' ') == std::string::npos) prefix += " 00:00";
  // A blank and "HH:MM" are 6 characters, so the seconds are missing: "2024/05/01" has by now
  // become "2024/05/01 00:00" and gets ":00".
  if (prefix.size() - prefix.find(' ') == 6) prefix += ":00";
  prefix += ' ';
  LogTime time;
  const std::optional<std::size_t> taken = readTimePrefix(prefix, time);
  if (!taken || *taken != prefix.size()) return std::nullopt;
  return TimeBound{secondsOf(time), std::nullopt};
}

std::optional<LogSeconds> lastRecordTime(const std::vector<InputFile>& inputs) {
  constexpr int kLinesLooked = 1000;
  std::optional<LogSeconds> last;
  DockerScratch scratch;
  for (const InputFile& input : inputs) {
    if (!input.mapped()) continue;
    const std::optional<LogSeconds> time =
        lastTimeIn(input.mapped()->bytes(), kLinesLooked, scratch);
    // Inputs may come in any order, so the latest time wins, not the last input's.
    if (time && (!last || *time > *last)) last = time;
  }
  return last;
}

}  // namespace telemetry::log_report
