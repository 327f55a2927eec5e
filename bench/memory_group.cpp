#include "bench/memory_group.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace telemetry::bench {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> fieldsOf(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

bool holdsWord(const std::string& text, std::string_view word, char separator) {
  for (const std::string& field : fieldsOf(text, separator)) {
    if (field == word) return true;
  }
  return false;
}

// The value of `key` in a file of "KEY VALUE" lines (memory.stat, memory.events,
// memory.oom_control); 0 when absent.
std::uint64_t keyedValue(const std::string& content, std::string_view key) {
  std::stringstream in(content);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(0, space) == key) {
      return std::stoull(line.substr(space + 1));
    }
  }
  return 0;
}

std::uint64_t numberIn(const std::string& content) {
  return content.empty() || content[0] < '0' || content[0] > '9' ? 0 : std::stoull(content);
}

// This process's path in the hierarchy: "/proc/self/cgroup" has "ID:CONTROLLERS:PATH" per
// hierarchy, "0::PATH" for v2.
std::string ownPath(CgroupVersion version) {
  std::stringstream in(contentOf("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = version == CgroupVersion::kV2 ? id == "0" && controllers.empty()
                                                      : holdsWord(controllers, "memory", ',');
    if (wanted) return line.substr(second + 1);
  }
  return {};
}

// Where the hierarchy is mounted and which of its groups is the mount's root, from
// "/proc/self/mountinfo": "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS... - TYPE SOURCE SUPER".
struct Mount {
  std::string root, point;
};
Mount mountOf(CgroupVersion version) {
  std::stringstream in(contentOf("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = fieldsOf(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 3 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const bool wanted = version == CgroupVersion::kV2
                            ? type == "cgroup2"
                            : type == "cgroup" && holdsWord(fields[dash + 3], "memory", ',');
    if (wanted) return {fields[3], fields[4]};
  }
  return {};
}

}  // namespace

OwnGroup ownMemoryGroup(CgroupVersion version) {
  const char* name = version == CgroupVersion::kV2 ? "v2" : "v1 memory";
  const Mount mount = mountOf(version);
  std::string path = ownPath(version);
  if (mount.point.empty() || path.empty()) {
    return {.absent = std::string("no cgroup ") + name + " hierarchy is mounted"};
  }
  if (mount.root != "/" && path.starts_with(mount.root)) path.erase(0, mount.root.size());
  std::string directory = mount.point + path;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (version == CgroupVersion::kV2) {
    std::string offered = contentOf(directory + "/cgroup.controllers");
    if (!offered.empty() && offered.back() == '\n') offered.pop_back();
    if (!holdsWord(offered, "memory", ' ')) {
      return {.absent = "the cgroup v2 hierarchy at " + mount.point +
                        " has no memory controller (it offers: " +
                        (offered.empty() ? "nothing" : offered) + ")"};
    }
  }
  return {.directory = directory};
}

MemoryGroup::MemoryGroup(CgroupVersion version, const std::string& parent, const std::string& name,
                         std::size_t limit_bytes)
    : version_(version), directory_(parent + "/" + name) {
  const std::string subtree = parent + "/cgroup.subtree_control";
  if (version == CgroupVersion::kV2 && !holdsWord(contentOf(subtree), "memory", ' ')) {
    std::ofstream(subtree) << "+memory";
    if (!holdsWord(contentOf(subtree), "memory", ' ')) {
      failure_ = "cannot give the memory controller to the children of " + parent +
                 " (a v2 group that holds processes cannot)";
      return;
    }
  }
  if (::mkdir(directory_.c_str(), 0755) != 0) {
    failure_ = "cannot make " + directory_ + ": " + std::strerror(errno);
    directory_.clear();
    return;
  }
  const bool limited = version == CgroupVersion::kV2
                           ? write("memory.max", std::to_string(limit_bytes))
                           : write("memory.limit_in_bytes", std::to_string(limit_bytes));
  if (!limited) failure_ = "cannot set the limit of " + directory_;
  // Where the machine swaps, the limit would otherwise push the service to swap rather than
  // be felt; neither file need exist.
  if (version == CgroupVersion::kV2) {
    write("memory.swap.max", "0");
  } else {
    write("memory.swappiness", "0");
  }
}

MemoryGroup::~MemoryGroup() {
  using namespace std::chrono_literals;
  if (directory_.empty()) return;
  for (int tries = 0; tries < 50 && ::rmdir(directory_.c_str()) != 0 && errno == EBUSY; ++tries) {
    std::this_thread::sleep_for(100ms);
  }
}

GroupFigures MemoryGroup::figures() const {
  if (version_ == CgroupVersion::kV2) {
    const std::string events = read("memory.events");
    return {.limit_hits = keyedValue(events, "max"),
            .peak_bytes = numberIn(read("memory.peak")),
            .oom_kills = keyedValue(events, "oom_kill"),
            .cache_bytes = keyedValue(read("memory.stat"), "file")};
  }
  return {.limit_hits = numberIn(read("memory.failcnt")),
          .peak_bytes = numberIn(read("memory.max_usage_in_bytes")),
          .oom_kills = keyedValue(read("memory.oom_control"), "oom_kill"),
          .cache_bytes = keyedValue(read("memory.stat"), "cache")};
}

std::string MemoryGroup::read(const char* name) const { return contentOf(directory_ + "/" + name); }

bool MemoryGroup::write(const char* name, const std::string& value) const {
  std::ofstream file(directory_ + "/" + name);
  file << value;
  file.close();
  return bool(file);
}

}  // namespace telemetry::bench
