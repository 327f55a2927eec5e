/*
 * Counts reports by version, model, iphash value and hour in exact tables, and moves the large
 * ones into a bounded form when the memory budget calls for it. addClient fills the exact tables
 * and looks at the budget last. A table that has moved goes on as a small buffer that later spills
 * empty again, so its counts are complete only after settle. Version numbers belong to one
 * summary, so merge translates them before it adds the cells of another.
 */
#include "tools/report/summary.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace telemetry::log_report {
namespace {

// A table moved into bounded form goes on as a buffer of this many bytes at most.
constexpr std::uint64_t kBufferBytes = 1 << 20;
// What a node of Summary::version_cells takes, about.
constexpr std::uint64_t kCellNodeBytes = 64;
// Past the bound, the tables that hold more than this many texts or values move.
constexpr std::size_t kLargeTable = 4 * BoundedCounts::kTextsKept;

}  // namespace

// Packs the time into decimal digits, so that keys sort in time order: 9 o'clock on 2026/12/21
// gives 2026122109.
HourKey hourOf(const LogTime& time) {
  return ((HourKey{time.year} * 100 + time.month) * 100 + time.day) * 100 + time.hour;
}

// The hour goes in as its raw bytes, of fixed length, so that cellOf can split the key without a
// separator, whatever bytes the version holds.
std::string BoundedCounts::cellKey(HourKey hour, std::string_view version) {
  std::string key(sizeof hour, '\0');
  std::memcpy(key.data(), &hour, sizeof hour);
  key += version;
  return key;
}

// The key must come from cellKey, or be at least as long as an hour. The version returned points
// into `key` and lives no longer than its bytes.
std::pair<HourKey, std::string_view> BoundedCounts::cellOf(std::string_view key) {
  HourKey hour = 0;
  std::memcpy(&hour, key.data(), sizeof hour);
  return {hour, key.substr(sizeof hour)};
}

void BoundedCounts::merge(const BoundedCounts& other) {
  versions.merge(other.versions);
  models.merge(other.models);
  cells.merge(other.cells);
  iphashes.merge(other.iphashes);
  // A table that moved on either side counts as moved in the result, so that the next settle moves
  // what is still exact here.
  versions_moved |= other.versions_moved;
  models_moved |= other.models_moved;
  iphashes_moved |= other.iphashes_moved;
}

Summary::Summary(MemoryBound* bound)
    : budget_(std::make_shared<Budget>()), versions(budget_), models(budget_), iphashes(budget_) {
  budget_->bound = bound;
}

// Low version numbers index a vector in the hour; the others get a map node each, so that one high
// number does not stretch the vector. The budget is charged for capacity, not size: growth from 4
// to 8 slots takes 64 - 32 = 32 bytes. The reference may dangle once the hour's vector grows
// again.
std::uint64_t& Summary::cell(HourCounts& hour, HourKey key, std::uint32_t version) {
  if (version >= kDenseVersions) {
    const auto [at, added] = version_cells.try_emplace({key, version}, 0);
    if (added) budget_->take(kCellNodeBytes);
    return at->second;
  }
  if (version >= hour.versions.size()) {
    const std::size_t before = hour.versions.capacity();
    hour.versions.resize(version + 1);
    budget_->take((hour.versions.capacity() - before) * sizeof(std::uint64_t));
  }
  return hour.versions[version];
}

void Summary::addClient(const LogTime& time, const ClientFields& client) {
  ++reports;
  const std::uint32_t version = versions.add(client.version);
  models.add(client.model);
  iphashes.insert(client.iphash);
  const HourKey hour = hourOf(time);
  // Reports in the same hour as the one before skip the lookup in `hours`.
  if (last_hour_counts_ == nullptr || hour != last_hour_) {
    last_hour_ = hour;
    last_hour_counts_ = &hours[hour];
  }
  ++last_hour_counts_->reports;
  std::vector<std::uint64_t>& by_version = last_hour_counts_->versions;
  if (version < by_version.size()) [[likely]] {
    ++by_version[version];
  } else {
    ++cell(*last_hour_counts_, hour, version);
  }
  // Must come last: a spill may empty the version table, after which the number in `version` means
  // nothing.
  if (budget_->due) [[unlikely]]
    spill();
}

void Summary::moveVersions() {
  if (!bounded) bounded = std::make_unique<BoundedCounts>();
  bounded->versions_moved = true;
  for (const TextCounts::Entry& entry : versions.entries())
    bounded->versions.add(entry.text(), entry.count);
  // Cells know their version by number only, so their texts are looked up before the version table
  // is replaced below.
  forEachExactCell([&](HourKey hour, std::string_view version, std::uint64_t count) {
    bounded->cells.add(BoundedCounts::cellKey(hour, version), count);
  });
  for (auto& [key, hour] : hours) {
    budget_->give(hour.versions.capacity() * sizeof(std::uint64_t));
    // The swap frees the storage, which clear() would keep. The hour's own total of reports stays
    // exact.
    std::vector<std::uint64_t>().swap(hour.versions);
  }
  budget_->give(version_cells.size() * kCellNodeBytes);
  version_cells.clear();
  versions = TextCounts(budget_);
}

void Summary::moveModels() {
  if (!bounded) bounded = std::make_unique<BoundedCounts>();
  bounded->models_moved = true;
  for (const TextCounts::Entry& entry : models.entries())
    bounded->models.add(entry.text(), entry.count);
  models = TextCounts(budget_);
}

void Summary::moveIphashes() {
  if (!bounded) bounded = std::make_unique<BoundedCounts>();
  bounded->iphashes_moved = true;
  iphashes.forEach([this](std::uint32_t value) { bounded->iphashes.add(value); });
  iphashes = IphashSet(budget_);
}

// Empties the buffers of tables that moved before; only when memory was refused do further tables
// move, those above kLargeTable first.
void Summary::spill() {
  const bool refused = budget_->refused;
  budget_->due = budget_->refused = false;
  const auto large = [&](std::size_t size, bool moved) {
    return moved || (refused && size > kLargeTable);
  };
  if (large(versions.size(), bounded && bounded->versions_moved)) moveVersions();
  if (large(models.size(), bounded && bounded->models_moved)) moveModels();
  if (large(iphashes.size(), bounded && bounded->iphashes_moved)) moveIphashes();
  // A bound too small for even the small tables: they all move.
  if (refused && bounded == nullptr) {
    moveVersions();
    moveModels();
    moveIphashes();
  }
  budget_->own_limit = budget_->bytes + kBufferBytes;
}

// Does nothing while all counts are exact.
void Summary::settle() {
  if (bounded == nullptr) return;
  if (bounded->versions_moved) moveVersions();
  if (bounded->models_moved) moveModels();
  if (bounded->iphashes_moved) moveIphashes();
  budget_->own_limit = budget_->bytes + kBufferBytes;
}

void Summary::merge(Summary&& other) {
  merge(static_cast<const Summary&>(other));
  other = Summary();
}

void Summary::merge(const Summary& other) {
  reports += other.reports;
  other_lines += other.other_lines;
  malformed += other.malformed;
  left_out += other.left_out;
  // An empty optional compares less than any time, so a side without records never wins.
  last_record = std::max(last_record, other.last_record);
  // Maps the other's version numbers to those here: if its number 0 is number 3 here,
  // version_here[0] is 3.
  const std::vector<std::uint32_t> version_here = versions.merge(other.versions);
  models.merge(other.models);
  iphashes.merge(other.iphashes);
  last_hour_counts_ = nullptr;
  for (const auto& [key, hour] : other.hours) {
    HourCounts& here = hours[key];
    here.reports += hour.reports;
    for (std::size_t i = 0; i < hour.versions.size(); ++i) {
      // Zeros are skipped, as cell would make room for them.
      if (hour.versions[i] > 0) cell(here, key, version_here[i]) += hour.versions[i];
    }
  }
  for (const auto& [key, count] : other.version_cells)
    cell(hours[key.first], key.first, version_here[key.second]) += count;
  if (other.bounded) {
    if (!bounded) bounded = std::make_unique<BoundedCounts>();
    bounded->merge(*other.bounded);
  }
  // What one of them holds in bounded form, both do.
  if (bounded) settle();
  malformed_lines.insert(malformed_lines.end(), other.malformed_lines.begin(),
                         other.malformed_lines.end());
  keepFirstListed();
  for (const auto& [input, runs] : other.zero_runs) addZeroRun(input, runs.first_line, runs.bytes);
  if (budget_->due) spill();
}

// Trimming loses no line that belongs in the final list, since each one dropped has kMaxListed
// earlier ones before it. `malformed` still counts them all.
void Summary::addMalformed(const MalformedLine& line) {
  ++malformed;
  malformed_lines.push_back(line);
  // Blocks are read in any order, so the first lines are known only once sorted; trimming at
  // twice the limit keeps that rare.
  if (malformed_lines.size() >= 2 * kMaxListed) keepFirstListed();
}

void Summary::addZeroRun(std::size_t input, std::uint64_t line, std::uint64_t bytes) {
  ZeroRuns& runs = zero_runs[input];
  runs.first_line = runs.bytes == 0 ? line : std::min(runs.first_line, line);
  runs.bytes += bytes;
}

void Summary::keepFirstListed() {
  std::sort(malformed_lines.begin(), malformed_lines.end(),
            [](const MalformedLine& a, const MalformedLine& b) {
              return std::tie(a.input, a.line) < std::tie(b.input, b.line);
            });
  if (malformed_lines.size() > kMaxListed) malformed_lines.resize(kMaxListed);
}

}  // namespace telemetry::log_report
