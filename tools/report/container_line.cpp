#include "tools/report/container_line.hpp"

#include "telemetry/json_reader.hpp"

namespace telemetry::report {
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
  if (line.starts_with('{')) return unwrapDocker(line, scratch);
  if (startsLikeCri(line)) return unwrapCri(line);
  ContainerLine read;
  read.kind = ContainerLine::kWhole;
  read.text = line;
  return read;
}

}  // namespace telemetry::report
