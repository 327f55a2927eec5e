/*
 * Tallies texts and 32-bit values in memory that stops growing at a bound. A text passes through
 * keptPart() and index_ to its place in entries_, while heap_ orders those same places with the
 * least count in front, ready to be replaced. The three must change together, so merge() builds a
 * new list and has rebuild() derive the other two. DistinctCount keeps a set until it is too
 * large, then turns it into registers and does not go back.
 */
#include "tools/report/bounded_counts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "telemetry/utf8.hpp"

namespace telemetry::log_report {

TopCounts::TopCounts(std::size_t capacity) : capacity_(capacity) {
  // Short strings may hold their bytes inside the entry itself, so a reallocation would leave the
  // views in index_ dangling.
  entries_.reserve(capacity);
  heap_.reserve(capacity);
  index_.reserve(capacity);
}

std::string_view TopCounts::keptPart(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // Steps back at most three bytes, enough for a four-byte character. With a three-byte character
  // at 1023, start goes from 1024 to 1023, and 1023 + 3 > 1024 cuts the text there; invalid bytes
  // are cut at 1024.
  std::size_t start = kMaxTextBytes;
  while (start + 3 > kMaxTextBytes && start > 0 && continuation(start)) --start;
  const utf8::Decoded decoded = utf8::decode(text.substr(start));
  const bool split =
      decoded.valid && start < kMaxTextBytes && start + decoded.length > kMaxTextBytes;
  return text.substr(0, split ? start : kMaxTextBytes);
}

void TopCounts::add(std::string_view text, std::uint64_t count) {
  const bool cut = text.size() > kMaxTextBytes;
  text = keptPart(text);
  if (const auto found = index_.find(text); found != index_.end()) {
    entries_[found->second].count += count;
    // A count only grows, so the entry can only move away from the front.
    siftDown(entries_[found->second].heap_at);
    return;
  }
  if (entries_.size() < capacity_) {
    // After a merge there may be room although floor_ is above 0; the text may then have been
    // dropped before, so it starts from that bound.
    entries_.push_back({std::string(text), floor_ + count, floor_, heap_.size(), cut});
    heap_.push_back(entries_.size() - 1);
    index_.emplace(entries_.back().text, entries_.size() - 1);
    siftUp(heap_.size() - 1);
    return;
  }
  const std::size_t least = heap_.front();
  Entry& entry = entries_[least];
  // The key is a view of entry.text, so it goes before the text is overwritten.
  index_.erase(entry.text);
  floor_ = std::max(floor_, entry.count);
  // With a least count of 5, a new text added once gets error 5 and count 6, and floor_ becomes at
  // least 5.
  entry.error = entry.count;
  entry.count += count;
  entry.text.assign(text);
  entry.cut = cut;
  index_.emplace(entry.text, least);
  siftDown(0);
}

void TopCounts::merge(const TopCounts& other) {
  std::vector<Entry> both;
  both.reserve(entries_.size() + other.entries_.size());
  for (const Entry& entry : entries_) {
    const auto found = other.index_.find(entry.text);
    const bool shared = found != other.index_.end();
    const Entry* theirs = shared ? &other.entries_[found->second] : nullptr;
    both.push_back({entry.text, entry.count + (shared ? theirs->count : other.floor_),
                    entry.error + (shared ? theirs->error : other.floor_), 0,
                    entry.cut || (shared && theirs->cut)});
  }
  for (const Entry& entry : other.entries_) {
    // index_ still describes the entries from before the merge, so texts already paired above are
    // skipped.
    if (index_.contains(entry.text)) continue;
    both.push_back({entry.text, entry.count + floor_, entry.error + floor_, 0, entry.cut});
  }
  // Raised only now, as the loop above needs this side's old bound.
  floor_ += other.floor_;
  if (both.size() > capacity_) {
    std::nth_element(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(capacity_),
                     both.end(), [](const Entry& a, const Entry& b) { return a.count > b.count; });
    // A dropped text may have had this count, so the bound must cover it.
    for (std::size_t i = capacity_; i < both.size(); ++i) floor_ = std::max(floor_, both[i].count);
    both.resize(capacity_);
  }
  entries_ = std::move(both);
  entries_.reserve(capacity_);
  rebuild();
}

void TopCounts::rebuild() {
  index_.clear();
  heap_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_.emplace(entries_[i].text, i);
    entries_[i].heap_at = heap_.size();
    heap_.push_back(i);
    siftUp(heap_.size() - 1);
  }
}

std::uint64_t TopCounts::countOf(std::string_view text) const {
  const auto found = index_.find(keptPart(text));
  return found == index_.end() ? 0 : entries_[found->second].count;
}

void TopCounts::swapHeap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  entries_[heap_[a]].heap_at = a;
  entries_[heap_[b]].heap_at = b;
}

void TopCounts::siftUp(std::size_t at) {
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    // Equal counts stay put, which spares swaps.
    if (entries_[heap_[parent]].count <= entries_[heap_[at]].count) return;
    swapHeap(parent, at);
    at = parent;
  }
}

void TopCounts::siftDown(std::size_t at) {
  while (true) {
    std::size_t least = at;
    for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
      if (child < heap_.size() && entries_[heap_[child]].count < entries_[heap_[least]].count)
        least = child;
    }
    if (least == at) return;
    swapHeap(at, least);
    at = least;
  }
}

void DistinctCount::add(std::uint32_t value) {
  if (estimating_) {
    addToRegisters(value);
    return;
  }
  exact_.insert(value);
  // The 20,001st distinct value causes the switch, and the whole set is replayed into the
  // registers.
  if (exact_.size() <= kExactBound) return;
  estimating_ = true;
  registers_.assign(std::size_t{1} << kPrecision, 0);
  for (const std::uint32_t seen : exact_) addToRegisters(seen);
  // Swapping with an empty set gives the buckets back too, which clear() need not do.
  std::unordered_set<std::uint32_t>().swap(exact_);
}

void DistinctCount::merge(const DistinctCount& other) {
  if (!other.estimating_) {
    for (const std::uint32_t value : other.exact_) add(value);
    return;
  }
  if (!estimating_) {
    estimating_ = true;
    registers_.assign(std::size_t{1} << kPrecision, 0);
    for (const std::uint32_t seen : exact_) addToRegisters(seen);
    std::unordered_set<std::uint32_t>().swap(exact_);
  }
  // The larger rank is what one counter fed both inputs would hold, so values seen by both count
  // once.
  for (std::size_t i = 0; i < registers_.size(); ++i)
    registers_[i] = std::max(registers_[i], other.registers_[i]);
}

// The register is picked by the hash's top bits; it keeps the most leading zeros (plus one)
// seen in the rest.
void DistinctCount::addToRegisters(std::uint32_t value) {
  std::uint64_t hash = value + 0x9E3779B97F4A7C15u;  // splitmix64's finaliser
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9u;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBu;
  hash ^= hash >> 31;
  const std::size_t at = hash >> (64 - kPrecision);
  // The bit set below the 50 remaining hash bits ends the run of zeros, so the rank is at most 51.
  const std::uint64_t rest = (hash << kPrecision) | (std::uint64_t{1} << (kPrecision - 1));
  const auto rank = static_cast<std::uint8_t>(std::countl_zero(rest) + 1);
  if (rank > registers_[at]) registers_[at] = rank;
}

std::uint64_t DistinctCount::count() const {
  if (!estimating_) return exact_.size();
  const double registers = static_cast<double>(registers_.size());
  double sum = 0;
  std::size_t zeros = 0;
  for (const std::uint8_t rank : registers_) {
    // The rank is promoted to int before the minus, so it does go negative; an empty register adds
    // 1.
    sum += std::ldexp(1.0, -rank);
    zeros += rank == 0 ? 1 : 0;
  }
  const double alpha = 0.7213 / (1 + 1.079 / registers);
  double estimate = alpha * registers * registers / sum;
  // Few values for the registers: count the empty ones instead (linear counting).
  if (estimate <= 2.5 * registers && zeros > 0)
    estimate = registers * std::log(registers / static_cast<double>(zeros));
  return static_cast<std::uint64_t>(std::llround(estimate));
}

}  // namespace telemetry::log_report
