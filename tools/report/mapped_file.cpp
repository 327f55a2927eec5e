#include "tools/report/mapped_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace telemetry::log_report {

// One mapping the SIGBUS handler knows of. Nodes form a list that only grows, pushed at its
// head, so that the handler can walk it at any moment without a lock; a node of a mapping
// that is gone has an empty range and is never freed.
struct MappedFile::Guarded {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  Guarded* next = nullptr;
};

namespace {

std::atomic<MappedFile::Guarded*> guarded_head{nullptr};
struct sigaction previous_handler {};

// The same bytes as before the fault for the pages not yet cut, and zeros from the faulting
// page on: the load that faulted then reads a zero and goes on.
void onBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (MappedFile::Guarded* node = guarded_head.load(); node != nullptr; node = node->next) {
    const std::uintptr_t start = node->start.load();
    const std::uintptr_t end = node->end.load();
    if (address < start || address >= end) continue;
    const std::uintptr_t from = address & ~(page - 1);
    if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      break;
    }
    node->cut.store(true);
    return;
  }
  // Not one of ours: as if this handler were not there.
  ::sigaction(signal, &previous_handler, nullptr);
  ::raise(signal);
  (void)context;
}

void installHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_handler);
  });
}

}  // namespace

std::optional<MappedFile> MappedFile::map(int fd, std::uint64_t offset, std::uint64_t size) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t aligned = offset & ~(page - 1);
  const std::size_t length = size + (offset - aligned);
  if (size == 0) return std::nullopt;
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return std::nullopt;
  ::madvise(base, length, MADV_SEQUENTIAL);
  installHandler();
  auto* guarded = new Guarded;
  guarded->start = reinterpret_cast<std::uintptr_t>(base);
  guarded->end = reinterpret_cast<std::uintptr_t>(base) + length;
  guarded->next = guarded_head.load();
  while (!guarded_head.compare_exchange_weak(guarded->next, guarded)) {
  }
  const std::string_view bytes(static_cast<const char*>(base) + (offset - aligned), size);
  return MappedFile(guarded, base, length, bytes);
}

MappedFile::~MappedFile() {
  if (guarded_ == nullptr) return;
  guarded_->start = 0;
  guarded_->end = 0;
  ::munmap(base_, length_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : guarded_(std::exchange(other.guarded_, nullptr)),
      base_(other.base_),
      length_(other.length_),
      bytes_(other.bytes_) {}

// The pages that `part` shares with the blocks on either side go too: a page is read again
// from the file if one of them still needs it, whereas a page kept maps the whole of a large
// folio of the page cache.
void MappedFile::forget(std::string_view part) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(part.data()) & ~(page - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(part.data()) + part.size() + page - 1) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

bool MappedFile::cut() const { return guarded_ != nullptr && guarded_->cut.load(); }

}  // namespace telemetry::log_report
