#include "tools/report/line_scanner.hpp"

#include <cstring>

namespace telemetry::report {

void LineScanner::scan(std::string_view block, const BlockPlace& place) {
  std::uint64_t number = place.first_line;
  const char* at = block.data();
  const char* const end = at + block.size();
  while (at < end) {
    const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* line_end = feed != nullptr ? static_cast<const char*>(feed) : end;
    readContainerLine(std::string_view(at, static_cast<std::size_t>(line_end - at)), place.input,
                      number);
    ++number;
    at = line_end + 1;
  }
  for (Parts& parts : parts_) {
    if (!parts.open) continue;
    summary_.addMalformed({place.input, parts.first_line, "a part of a line whose end is missing"});
    parts.open = false;
  }
}

void LineScanner::readContainerLine(std::string_view line, std::size_t input,
                                    std::uint64_t number) {
  const ContainerLine unwrapped = unwrapLine(line, docker_);
  if (unwrapped.kind == ContainerLine::kMalformed) {
    summary_.addMalformed({input, number, unwrapped.problem});
    return;
  }
  if (!unwrapped.framed) {
    readLogLine(unwrapped.text, input, number);
    return;
  }
  Parts& parts = partsOf(unwrapped.stream);
  if (!parts.open && unwrapped.kind == ContainerLine::kWhole) {
    readLogLine(unwrapped.text, input, number);
    return;
  }
  if (!parts.open) {
    parts.text.clear();
    parts.first_line = number;
    parts.open = true;
  }
  parts.text.append(unwrapped.text);
  if (unwrapped.kind == ContainerLine::kWhole) {
    parts.open = false;
    readLogLine(parts.text, input, parts.first_line);
  }
}

void LineScanner::readLogLine(std::string_view line, std::size_t input, std::uint64_t number) {
  const LogLineRead read = telemetry::readLogLine(line, client_);
  switch (read.kind) {
    case LogLineRead::kClient:
      summary_.addClient(read.time, read.client);
      break;
    case LogLineRead::kOther:
      ++summary_.other_lines;
      break;
    case LogLineRead::kMalformed:
      summary_.addMalformed({input, number, read.problem});
      break;
  }
}

LineScanner::Parts& LineScanner::partsOf(std::string_view stream) {
  return parts_[stream == "stderr" ? 1 : 0];
}

bool mayEndBlockAfter(std::string_view line) {
  DockerScratch scratch;
  return unwrapLine(line, scratch).kind != ContainerLine::kPart;
}

}  // namespace telemetry::report
