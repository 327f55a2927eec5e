#include "telemetry/cgroup_bounds.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace telemetry {
namespace {

// Splits `text` at every `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> all = split(text, '\n');
  std::erase_if(all, [](std::string_view line) { return line.empty(); });
  return all;
}

bool contains(const std::vector<std::string_view>& pieces, std::string_view wanted) {
  return std::find(pieces.begin(), pieces.end(), wanted) != pieces.end();
}

// A whole decimal number, with no sign unless the type has one, and nothing around it.
template <typename Number>
std::optional<Number> numberOf(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string_view withoutFinalLineFeed(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Whole CPUs that `runtime` in every `period` amounts to, rounded up; nothing when either is
// not positive.
std::optional<std::uint64_t> cpusOf(std::int64_t runtime, std::int64_t period) {
  if (runtime <= 0 || period <= 0) return std::nullopt;
  const auto r = std::uint64_t(runtime), p = std::uint64_t(period);
  return r / p + (r % p != 0);
}

// cgroup v2 "cpu.max": "max PERIOD" (no quota) or "RUNTIME PERIOD".
std::optional<std::uint64_t> cpusOfCpuMax(std::string_view content) {
  const std::vector<std::string_view> fields = split(withoutFinalLineFeed(content), ' ');
  if (fields.size() != 2) return std::nullopt;
  const std::optional<std::int64_t> runtime = numberOf<std::int64_t>(fields[0]);
  const std::optional<std::int64_t> period = numberOf<std::int64_t>(fields[1]);
  if (!runtime || !period) return std::nullopt;
  return cpusOf(*runtime, *period);
}

// cgroup v1: "cpu.cfs_quota_us" is -1 when there is no quota.
std::optional<std::uint64_t> cpusOfCfs(std::string_view quota, std::string_view period) {
  const std::optional<std::int64_t> q = numberOf<std::int64_t>(withoutFinalLineFeed(quota));
  const std::optional<std::int64_t> p = numberOf<std::int64_t>(withoutFinalLineFeed(period));
  if (!q || !p) return std::nullopt;
  return cpusOf(*q, *p);
}

enum class Version { kV1, kV2 };

// What a cgroup controller bounds: the name of the v1 hierarchy that holds it, and the bound
// that the files of one group set, if any.
struct Controller {
  std::string_view v1_name;
  std::optional<std::uint64_t> (*bound)(const std::string& directory, Version version,
                                        const FileContent& read_file);
};

// A mounted cgroup hierarchy: the group at its root and where it is mounted.
struct Mount {
  std::string_view root;
  std::string_view point;
};

// The mount of the hierarchy that holds the controller, from "/proc/self/mountinfo":
// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS".
std::optional<Mount> mountOf(std::string_view mountinfo, Version version,
                             std::string_view v1_name) {
  for (std::string_view line : lines(mountinfo)) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool wanted = version == Version::kV2
                            ? type == "cgroup2"
                            : type == "cgroup" && contains(split(dash[3], ','), v1_name);
    if (wanted) return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

// The directory of `group` under `mount`, when the group lies inside the mounted part.
std::optional<std::string> directoryOf(std::string_view group, const Mount& mount) {
  std::string_view root = mount.root == "/" ? std::string_view() : mount.root;
  if (!group.starts_with(root)) return std::nullopt;
  group.remove_prefix(root.size());
  if (!group.empty() && group.front() != '/') return std::nullopt;
  std::string directory(mount.point);
  directory.append(group);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

std::optional<std::uint64_t> cpusOfGroup(const std::string& directory, Version version,
                                         const FileContent& read_file) {
  if (version == Version::kV2) {
    const std::optional<std::string> max = read_file(directory + "/cpu.max");
    return max ? cpusOfCpuMax(*max) : std::nullopt;
  }
  const std::optional<std::string> quota = read_file(directory + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read_file(directory + "/cpu.cfs_period_us");
  return quota && period ? cpusOfCfs(*quota, *period) : std::nullopt;
}

// cgroup v2 "memory.max" is "max" or a number of bytes; cgroup v1 "memory.limit_in_bytes" is a
// number, one of 2^62 or more (the page-rounded largest value) meaning no limit.
std::optional<std::uint64_t> bytesOfGroup(const std::string& directory, Version version,
                                          const FileContent& read_file) {
  constexpr std::uint64_t kNoV1Limit = std::uint64_t{1} << 62;
  const std::optional<std::string> content =
      read_file(directory + (version == Version::kV2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (!content) return std::nullopt;
  const std::optional<std::uint64_t> bytes =
      numberOf<std::uint64_t>(withoutFinalLineFeed(*content));
  if (!bytes || (version == Version::kV1 && *bytes >= kNoV1Limit)) return std::nullopt;
  return bytes;
}

constexpr Controller kCpu{"cpu", cpusOfGroup};
constexpr Controller kMemory{"memory", bytesOfGroup};

// The smallest bound of the group at `directory` and of its ancestors up to `point`, the
// mount point; a parent's bound bounds all of its children.
std::optional<std::uint64_t> smallestBound(std::string directory, std::string_view point,
                                           Version version, const Controller& controller,
                                           const FileContent& read_file) {
  std::optional<std::uint64_t> smallest;
  for (;;) {
    if (const std::optional<std::uint64_t> bound =
            controller.bound(directory, version, read_file)) {
      smallest = std::min(smallest.value_or(*bound), *bound);
    }
    if (directory.size() <= point.size()) return smallest;
    directory.resize(directory.rfind('/'));
  }
}

// "/proc/self/cgroup" has a line "ID:CONTROLLERS:PATH" per hierarchy; cgroup v2's is "0::PATH".
std::optional<std::uint64_t> boundOf(std::string_view cgroup_line, std::string_view mountinfo,
                                     const Controller& controller, const FileContent& read_file) {
  const std::vector<std::string_view> fields = split(cgroup_line, ':');
  if (fields.size() < 3) return std::nullopt;
  const std::string_view controllers = fields[1];
  // A path may hold colons of its own.
  const std::string_view group = cgroup_line.substr(fields[0].size() + controllers.size() + 2);
  Version version;
  if (fields[0] == "0" && controllers.empty()) {
    version = Version::kV2;
  } else if (contains(split(controllers, ','), controller.v1_name)) {
    version = Version::kV1;
  } else {
    return std::nullopt;
  }
  const std::optional<Mount> mount = mountOf(mountinfo, version, controller.v1_name);
  if (!mount) return std::nullopt;
  const std::optional<std::string> directory = directoryOf(group, *mount);
  if (!directory) return std::nullopt;
  return smallestBound(*directory, mount->point, version, controller, read_file);
}

// The smallest bound that the controller sets over all the process's hierarchies.
std::optional<std::uint64_t> processBound(const Controller& controller,
                                          const FileContent& read_file) {
  const std::optional<std::string> cgroup = read_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_file("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  std::optional<std::uint64_t> smallest;
  for (std::string_view line : lines(*cgroup)) {
    if (const std::optional<std::uint64_t> bound =
            boundOf(line, *mountinfo, controller, read_file)) {
      smallest = std::min(smallest.value_or(*bound), *bound);
    }
  }
  return smallest;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, std::size_t(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return content;
}

unsigned affinityCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned cpuBudget(unsigned affinity_cores, const FileContent& read_file) {
  const std::uint64_t affinity = std::max(1u, affinity_cores);
  const std::optional<std::uint64_t> quota = processBound(kCpu, read_file);
  return unsigned(std::max<std::uint64_t>(1, std::min(affinity, quota.value_or(affinity))));
}

unsigned processCpuBudget() { return cpuBudget(affinityCores(), readWholeFile); }

std::optional<std::uint64_t> memoryLimit(const FileContent& read_file) {
  return processBound(kMemory, read_file);
}

std::optional<std::uint64_t> processMemoryLimit() { return memoryLimit(readWholeFile); }

}  // namespace telemetry
