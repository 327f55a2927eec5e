/*
 * Adds up logs while they grow, until a signal ends the run. follow() polls each file in turn; a
 * poll appends what it read to pending_, cuts off the part that ends cleanly and has
 * scanInPieces() scan it into small summaries, which FollowTotals::fold() merges into the totals.
 * With a window, the scanner is also given the totals as its sink, and summaryFor() hands out one
 * summary per hour. view() joins those hours with the totals for a report.
 */
#include "tools/report/follow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "telemetry/log.hpp"
#include "tools/report/block_reader.hpp"
#include "tools/report/line_scanner.hpp"

namespace telemetry::log_report {

Summary& FollowTotals::summaryFor(const LogTime& time) {
  // Counts even reports whose hour is dropped later, since view() adds this number to the lines.
  ++routed_;
  return hours_.try_emplace(hourOf(time), bound_).first->second;
}

// Reads window_ unchecked, so callers first make sure there is one. Before any record it gives 0.
HourKey FollowTotals::windowStart() const {
  if (!totals_.last_record) return 0;
  return hourKeyOf(*totals_.last_record - *window_);
}

void FollowTotals::fold(Summary&& piece) {
  // Merged first, because windowStart() depends on the last record in the totals.
  totals_.merge(std::move(piece));  // which settles the totals
  if (!window_) return;
  hours_.erase(hours_.begin(), hours_.lower_bound(windowStart()));
  // These were filled through references from summaryFor(), not by the merge above, so they are
  // settled separately.
  for (auto& [hour, summary] : hours_) summary.settle();
}

ReportView FollowTotals::view(const std::vector<std::string>& input_names,
                              const std::optional<std::string>& latest, Period period,
                              bool filtered, std::size_t top, std::size_t adoption) const {
  if (!window_) return makeView(totals_, input_names, latest, period, filtered, top, adoption);
  // A temporary sum, so that publishing leaves the totals and the hours as they were.
  Summary window;
  window.merge(totals_);
  for (auto it = hours_.lower_bound(windowStart()); it != hours_.end(); ++it)
    window.merge(it->second);
  window.settle();
  ReportView view = makeView(window, input_names, latest, period, filtered, top, adoption);
  if (totals_.last_record) {
    // The first second of the window's first hour.
    const LogSeconds from = *totals_.last_record - *window_;
    // Rounds down to the hour, for negative times too: 7250 gives 7200, and -50 gives -3600, where
    // a plain remainder would give 0.
    view.window_start = from - (from % 3600 + 3600) % 3600;
  }
  view.lines = totals_.lines() + routed_;  // those of the reports the window has passed too
  return view;
}

namespace {

// Pieces of the log scanned at once: small, so that what a piece adds up to stays small
// before it is folded into the totals.
constexpr std::size_t kPieceSize = 256 << 10;
// A line still open at the end of what was read waits for its end up to this size.
constexpr std::size_t kMaxPending = 16 << 20;
constexpr std::size_t kReadSize = 1 << 20;
constexpr auto kPoll = std::chrono::milliseconds(200);

// Scans `bytes` piece by piece into `totals`; gives the lines it held.
std::uint64_t scanInPieces(std::string_view bytes, BlockPlace place, const ReportFilter* filter,
                           FollowTotals& totals) {
  std::uint64_t lines = 0;
  while (!bytes.empty()) {
    std::size_t end =
        bytes.size() <= kPieceSize ? bytes.size() : blockEnd(bytes.substr(0, kPieceSize));
    // Without a cut in the first piece, all the bytes are searched, and failing that all are
    // taken; end is then above 0 and the loop always advances.
    if (end == 0) end = blockEnd(bytes);
    if (end == 0) end = bytes.size();
    const std::string_view piece = bytes.substr(0, end);
    Summary summary;
    LineScanner scanner(summary, filter, totals.sink());
    scanner.scan(piece, {place.input, place.first_line + lines});
    totals.fold(std::move(summary));
    // A last line without its line feed counts too: "a\nb" is two lines.
    lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')) +
             (piece.back() == '\n' ? 0 : 1);
    bytes.remove_prefix(end);
  }
  return lines;
}

// A gzip-compressed log among the followed ones: a rotated one, read once.
void readOnce(const std::string& path, std::size_t index, const ReportFilter* filter,
              FollowTotals& totals) {
  InputFile input(path);
  BlockReader reader(input, index);
  Block block;
  while (reader.next(block)) scanInPieces(block.bytes(), block.place, filter, totals);
}

}  // namespace

bool FollowedFile::open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    closeFile();
    return false;
  }
  // Device and inode tell this very file from another one that later takes its name.
  device_ = status.st_dev;
  inode_ = status.st_ino;
  offset_ = 0;
  next_line_ = 1;
  return true;
}

void FollowedFile::poll(const ReportFilter* filter, FollowTotals& totals) {
  struct stat now {};
  // Looked up before reading, so a file found replaced is still read to its end afterwards. If the
  // name is merely gone, the open file goes on being read.
  const bool named = ::stat(path_.c_str(), &now) == 0;
  const bool replaced = named && fd_ >= 0 && (now.st_dev != device_ || now.st_ino != inode_);
  // All that the file held when it was found replaced is read before it is let go: its
  // writer may have written more after the last poll.
  if (fd_ >= 0) readToEnd(filter, totals);
  if (replaced) {
    // Must come before open(), which sets next_line_ back to 1 while the leftover belongs to the
    // old numbering.
    endLine(filter, totals);
    closeFile();
  }
  // Reached both for a file just replaced and for one that did not exist yet; if opening fails,
  // the next poll tries again.
  if (fd_ < 0) {
    if (named && open()) readToEnd(filter, totals);
    return;
  }
  struct stat status {};
  // Smaller than what was already read means truncated: with offset_ at 5000 and a size of 1200,
  // reading restarts at 0.
  if (::fstat(fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < offset_) {
    endLine(filter, totals);
    ::lseek(fd_, 0, SEEK_SET);
    offset_ = 0;
    next_line_ = 1;
    readToEnd(filter, totals);
  }
}

void FollowedFile::readToEnd(const ReportFilter* filter, FollowTotals& totals) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  while (true) {
    const ssize_t got = ::read(fd_, buffer_.get(), kReadSize);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end this round; the next poll reads on from the same
    // position.
    if (got <= 0) return;
    offset_ += static_cast<std::uint64_t>(got);
    pending_.append(buffer_.get(), static_cast<std::size_t>(got));
    // Above 16 MiB everything pending is taken, cut or no cut, so an endless line cannot fill the
    // memory.
    const std::size_t end = pending_.size() > kMaxPending ? pending_.size() : blockEnd(pending_);
    if (end == 0) continue;
    next_line_ += scanInPieces(std::string_view(pending_).substr(0, end), {index_, next_line_},
                               filter, totals);
    // Erased only after the scan, which works on a view of these bytes.
    pending_.erase(0, end);
  }
}

void FollowedFile::endLine(const ReportFilter* filter, FollowTotals& totals) {
  if (!pending_.empty()) next_line_ += scanInPieces(pending_, {index_, next_line_}, filter, totals);
  pending_.clear();
  // Gives back the memory a long unfinished line may have taken.
  pending_.shrink_to_fit();
}

void FollowedFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the file as closed, so that a second call, as from the destructor, does nothing.
  fd_ = -1;
}

namespace {

// A file that cannot be opened or has under two bytes gives false and is then treated as a
// followed one, whose open() reports the failure.
bool startsWithGzipMagic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char magic[2] = {};
  const bool gzip = fd >= 0 && ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (fd >= 0) ::close(fd);
  return gzip;
}

}  // namespace

bool follow(const FollowOptions& options) {
  // Blocked signals stay pending until sigtimedwait() takes them, so neither interrupts a poll or
  // ends the process before the last publish.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  FollowTotals totals(options.bound, options.window);
  std::vector<std::unique_ptr<FollowedFile>> followed;
  for (std::size_t i = 0; i < options.paths.size(); ++i) {
    const std::string& path = options.paths[i];
    try {
      if (startsWithGzipMagic(path)) {
        readOnce(path, i, options.filter, totals);
        continue;
      }
    } catch (const InputError& error) {
      std::fprintf(stderr, "telemetry-report: %s\n", error.text.c_str());
      return false;
    }
    // The number is the place among all paths, compressed ones included, so it matches the input
    // names.
    followed.push_back(std::make_unique<FollowedFile>(path, i));
    if (followed.back()->open()) continue;
    // As tail -F does, a file not made yet is waited for.
    if (errno != ENOENT) {
      std::fprintf(stderr, "telemetry-report: cannot open %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
    std::fprintf(stderr, "telemetry-report: waiting for %s to appear\n", path.c_str());
  }
  auto next_publish = std::chrono::steady_clock::now();
  // The wait goes wholly into the nanoseconds field, so kPoll must stay below one second.
  const timespec wait{0, std::chrono::nanoseconds(kPoll).count()};
  while (true) {
    for (const auto& file : followed) file->poll(options.filter, totals);
    if (std::chrono::steady_clock::now() >= next_publish) {
      options.publish(totals);
      // Counted from the end of publish(), so a slow one is still followed by a full interval.
      next_publish = std::chrono::steady_clock::now() + options.interval;
    }
    // Waits up to kPoll; a timeout gives -1 and the loop goes on, while a signal ends it at once.
    if (::sigtimedwait(&stop, nullptr, &wait) > 0) break;
  }
  // Picks up what was written during the last wait, so the final publish includes it.
  for (const auto& file : followed) file->poll(options.filter, totals);
  options.publish(totals);
  return true;
}

}  // namespace telemetry::log_report
