#pragma once

// Memory groups for bench/hostile_mix: a child of this process's own group, in the cgroup v1
// memory hierarchy or in the v2 hierarchy, with a limit, for a service to be started in and
// for the group's own figures to be read afterwards. Root only.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace telemetry::bench {

enum class CgroupVersion { kV1, kV2 };

// Where this process's group lies in the hierarchy of `version` that has the memory
// controller. `directory` is empty when there is none; `absent` then says why.
struct OwnGroup {
  std::string directory{};
  std::string absent{};
};
OwnGroup ownMemoryGroup(CgroupVersion version);

// What the kernel counted for a group.
struct GroupFigures {
  std::uint64_t limit_hits = 0;   // v1 memory.failcnt; v2 memory.events "max"
  std::uint64_t peak_bytes = 0;   // v1 memory.max_usage_in_bytes; v2 memory.peak
  std::uint64_t oom_kills = 0;    // "oom_kill" of v1 memory.oom_control or v2 memory.events
  std::uint64_t cache_bytes = 0;  // page cache charged to the group now (the log's pages)
};

class MemoryGroup {
 public:
  // Makes `name` under `parent` (an OwnGroup's directory) with a limit of `limit_bytes`;
  // `made()` tells whether that worked and `failure()` why not.
  MemoryGroup(CgroupVersion version, const std::string& parent, const std::string& name,
              std::size_t limit_bytes);
  // Removes the group, which must hold no process by then.
  ~MemoryGroup();
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  bool made() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The file that a process writes its own id to, to move into the group.
  std::string processesFile() const { return directory_ + "/cgroup.procs"; }
  GroupFigures figures() const;

 private:
  std::string read(const char* name) const;
  bool write(const char* name, const std::string& value) const;

  CgroupVersion version_;
  std::string directory_;
  std::string failure_;
};

}  // namespace telemetry::bench
