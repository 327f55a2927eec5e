#include "tools/report/line_scanner.hpp"

#include <cstring>

namespace telemetry::log_report {

void LineScanner::scan(std::string_view block, const BlockPlace& place) {
  std::uint64_t number = place.first_line;
  const char* at = block.data();
  const char* const end = at + block.size();
  while (at < end) {
    // Zero bytes are never the service's (its text rule escapes NUL), so a run of them is where
    // nothing was written: the hole that a writer keeping its offset leaves in a file truncated
    // under it, blocks that a crash left allocated but unwritten, or the pages of a mapping read
    // past its file's cut end. The run is skipped and the line read from where it ends; one
    // that reaches the end of the block holds nothing written, so it is no line, not even a
    // malformed one (the reader's own zeros past a cut would count as such). One that a line
    // feed ends is a line whose text was lost: an empty line. The runs are tallied, so that
    // the operator hears of them.
    if (*at == '\0') {
      const char* const run = at;
      while (at < end && *at == '\0') ++at;
      summary_.addZeroRun(place.input, number, static_cast<std::uint64_t>(at - run));
      if (at == end) break;
    }
    const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* line_end = feed != nullptr ? static_cast<const char*>(feed) : end;
    const bool carriage_return = feed != nullptr && line_end > at && line_end[-1] == '\r';
    readContainerLine(
        std::string_view(at, static_cast<std::size_t>(line_end - at) - (carriage_return ? 1 : 0)),
        place.input, number);
    ++number;
    at = line_end + 1;
  }
  for (Parts& parts : parts_) {
    if (!parts.open) continue;
    summary_.addMalformed({place.input, parts.first_line, "a part of a line whose end is missing"});
    parts.open = false;
  }
  noteLastRecord(block);
}

// Lines come in time order, mostly: the time of the last record of each block, rather than of
// every line, tells the last record read, at no cost a line.
void LineScanner::noteLastRecord(std::string_view block) {
  constexpr int kLinesLooked = 256;
  if (const std::optional<LogSeconds> time = lastTimeIn(block, kLinesLooked, docker_)) {
    summary_.addRecordTime(*time);
  }
}

void LineScanner::readContainerLine(std::string_view line, std::size_t input,
                                    std::uint64_t number) {
  const ContainerLine unwrapped = unwrapLine(line, docker_);
  if (unwrapped.kind == ContainerLine::kMalformed) {
    summary_.addMalformed({input, number, unwrapped.problem});
    return;
  }
  if (unwrapped.format == ContainerLine::kPlain) {
    readLogLine(unwrapped.text, input, number);
    return;
  }
  Parts& parts = partsOf(unwrapped);
  // A line that was never split is read directly, without a copy into parts.text.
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
      if (filter_ != nullptr && !filter_->keeps(read.time, read.client)) {
        ++summary_.left_out;
        if (earlier_ != nullptr && filter_->keepsEarlier(read.time, read.client))
          earlier_->addClient(read.time, read.client);
      } else if (sink_ != nullptr) {
        sink_->summaryFor(read.time).addClient(read.time, read.client);
      } else {
        summary_.addClient(read.time, read.client);
      }
      break;
    case LogLineRead::kOther:
      ++summary_.other_lines;
      break;
    case LogLineRead::kMalformed:
      summary_.addMalformed({input, number, read.problem});
      break;
  }
}

LineScanner::Parts& LineScanner::partsOf(const ContainerLine& line) {
  // Docker stderr gives 2 + 1 = 3, the last place in parts_; noPartOpenAtEnd numbers its bits the
  // same way.
  const std::size_t stream = line.stream == "stderr" ? 1 : 0;
  return parts_[(line.format == ContainerLine::kDocker ? 2 : 0) + stream];
}

namespace {

// Whether no split line is open after the last line of `bytes` (which ends just before a line
// feed): for each format and stream, its last line among the last kPartsLookback is whole.
bool noPartOpenAtEnd(std::string_view bytes, DockerScratch& scratch) {
  unsigned seen = 0;
  std::size_t end = bytes.size();
  for (std::size_t lines = 0; lines < kPartsLookback; ++lines) {
    // With end at 0, end - 1 would wrap round and search all of `bytes` again.
    const std::size_t feed = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = bytes.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const ContainerLine read = unwrapLine(line, scratch);
    if (read.format != ContainerLine::kPlain && read.kind != ContainerLine::kMalformed) {
      const unsigned key =
          (read.format == ContainerLine::kDocker ? 2u : 0u) + (read.stream == "stderr" ? 1u : 0u);
      // Going backwards, the first line met for a key is its last in `bytes`: if that is a part,
      // its end has not come yet. Older lines of the key no longer matter.
      if ((seen & (1u << key)) == 0 && read.kind == ContainerLine::kPart) return false;
      seen |= 1u << key;
      if (seen == 0xF) return true;
    }
    if (start == 0) return true;
    end = start - 1;
  }
  return true;
}

}  // namespace

std::size_t blockEnd(std::string_view bytes) {
  DockerScratch scratch;
  // The last line feed is tried first, so the block comes out as long as it can be.
  for (std::size_t feed = bytes.rfind('\n'); feed != std::string_view::npos;
       feed = feed == 0 ? std::string_view::npos : bytes.rfind('\n', feed - 1)) {
    if (noPartOpenAtEnd(bytes.substr(0, feed), scratch)) return feed + 1;
  }
  return 0;
}

}  // namespace telemetry::log_report
