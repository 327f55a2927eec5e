#include "tools/report/container_line.hpp"

#include "telemetry/json_reader.hpp"

namespace telemetry::log_report {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `line` starts like a CRI line: the date of its RFC 3339 time, "YYYY-MM-DDT". The
// service's own lines start "YYYY/", so the two never meet.
bool startsLikeCri(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-ddT";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(line[i]) : line[i] != kShape[i]) return false;
  }
  return true;
}

// Whether `line` starts as the service's own lines do, "YYYY/".
bool startsLikeServiceLine(std::string_view line) {
  return line.size() > 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
         isDigit(line[3]) && line[4] == '/';
}

// The length of "[pod/NAME/CONTAINER] ", as `kubectl logs --prefix` writes it; 0 when absent.
std::size_t kubectlPrefix(std::string_view line) {
  if (!line.starts_with("[pod/")) return 0;
  const std::size_t end = line.find("] ");
  return end == std::string_view::npos ? 0 : end + 2;
}

// The length of an RFC 3339 time and a blank before the service's line, as
// `kubectl logs --timestamps` writes it; 0 when absent.
std::size_t timestampPrefix(std::string_view line) {
  if (!startsLikeCri(line)) return 0;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  return startsLikeServiceLine(line.substr(blank + 1)) ? blank + 1 : 0;
}

// The length of "NAME  | ", as Docker Compose writes it before each line; 0 when absent.
std::size_t composePrefix(std::string_view line) {
  std::size_t at = 0;
  const auto isNameByte = [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  };
  while (at < line.size() && isNameByte(line[at])) ++at;
  if (at == 0 || at == line.size() || line[at] != ' ') return 0;
  while (at < line.size() && line[at] == ' ') ++at;
  return line.substr(at).starts_with("| ") ? at + 2 : 0;
}

// The length of the journal's "HOST IDENT[PID]: " starting `from` bytes into `line`, up to the
// line's own text; 0 when absent.
std::size_t hostAndIdent(std::string_view line, std::size_t from) {
  const std::size_t host_end = line.find(' ', from);
  if (host_end == std::string_view::npos || host_end == from) return 0;
  const std::size_t ident_end = line.find(": ", host_end + 1);
  if (ident_end == std::string_view::npos) return 0;
  const std::string_view ident = line.substr(host_end + 1, ident_end - host_end - 1);
  return ident.empty() || ident.find(' ') != std::string_view::npos ? 0 : ident_end + 2;
}

// The length of the journal's short prefix "Mon DD HH:MM:SS HOST IDENT[PID]: "; 0 when absent.
std::size_t journalPrefix(std::string_view line) {
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr std::string_view kShape = "Mmm dd dd:dd:dd ";
  if (line.size() <= kShape.size()) return 0;
  const std::size_t month = kMonths.find(line.substr(0, 3));
  if (month == std::string_view::npos || month % 3 != 0) return 0;
  for (std::size_t i = 3; i < kShape.size(); ++i) {
    const char c = line[i];
    const bool fits = kShape[i] == 'd' ? isDigit(c) || (i == 4 && c == ' ') : c == kShape[i];
    if (!fits) return 0;
  }
  return hostAndIdent(line, kShape.size());
}

// The length of the journal's ISO prefix "YYYY-MM-DDTHH:MM:SS[.ffffff]+ZZZZ HOST IDENT[PID]: "
// (journalctl -o short-iso or short-iso-precise) for a line that starts like a CRI line; 0
// when absent, as for a CRI line, whose stream follows the time.
std::size_t journalIsoPrefix(std::string_view line) {
  const std::size_t time_end = line.find(' ');
  if (time_end == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(time_end + 1);
  if (rest.starts_with("stdout ") || rest.starts_with("stderr ")) return 0;
  return hostAndIdent(line, time_end + 1);
}

bool startsWithTimestamp(std::string_view line) { return timestampPrefix(line) > 0; }

// The service's line within what an operator's tool prefixed it with: kubectl's pod prefix and
// its time, Docker Compose's service name, or the journal's short prefix; `line` itself when
// it has none of these.
std::string_view withoutPrefixes(std::string_view line) {
  line.remove_prefix(kubectlPrefix(line));
  line.remove_prefix(timestampPrefix(line));
  if (startsLikeServiceLine(line)) return line;
  const std::size_t compose = composePrefix(line);
  if (compose > 0) return line.substr(compose);
  return line.substr(journalPrefix(line));
}

ContainerLine malformed(const char* problem) {
  ContainerLine read;
  read.problem = problem;
  return read;
}

// "<time> <stream> <tag> <text>": the tag "F" ends a line, "P" is a part of one.
ContainerLine unwrapCri(std::string_view line) {
  const std::size_t time_end = line.find(' ');
  if (time_end == std::string_view::npos) return malformed("CRI line without a stream");
  std::string_view rest = line.substr(time_end + 1);
  ContainerLine read;
  read.format = ContainerLine::kCri;
  if (rest.starts_with("stderr ") || rest.starts_with("stdout ")) {
    read.stream = rest.substr(0, 6);
  } else {
    return malformed("CRI line whose stream is neither stdout nor stderr");
  }
  rest.remove_prefix(7);
  if (rest.starts_with("F ")) {
    read.kind = ContainerLine::kWhole;
  } else if (rest.starts_with("P ")) {
    read.kind = ContainerLine::kPart;
  } else {
    return malformed("CRI line whose tag is neither F nor P");
  }
  read.text = rest.substr(2);
  return read;
}

// A JSON object whose string members "log" and "stream" are taken; others are skipped.
ContainerLine unwrapDocker(std::string_view line, DockerScratch& scratch) {
  scratch.log.clear();
  scratch.stream.clear();
  const StringMember members[] = {{"log", &scratch.log}, {"stream", &scratch.stream}};
  if (!readStringMembers(line, members)) return malformed("Docker line that is not JSON");
  if (scratch.log.empty()) return malformed("Docker line without \"log\"");
  ContainerLine read;
  read.format = ContainerLine::kDocker;
  read.stream = scratch.stream;
  read.text = scratch.log;
  if (read.text.ends_with('\n')) {
    read.kind = ContainerLine::kWhole;
    read.text.remove_suffix(read.text.ends_with("\r\n") ? 2 : 1);
  } else {
    read.kind = ContainerLine::kPart;
  }
  return read;
}

}  // namespace

ContainerLine unwrapLine(std::string_view line, DockerScratch& scratch) {
  ContainerLine read;
  read.kind = ContainerLine::kWhole;
  read.text = line;
  if (startsLikeServiceLine(line)) return read;
  if (line.starts_with('{')) return unwrapDocker(line, scratch);
  if (startsLikeCri(line) && !startsWithTimestamp(line)) {
    const std::size_t journal = journalIsoPrefix(line);
    if (journal == 0) return unwrapCri(line);
    read.text = line.substr(journal);
    return read;
  }
  read.text = withoutPrefixes(line);
  return read;
}

}  // namespace telemetry::log_report
