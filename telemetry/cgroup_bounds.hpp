#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace telemetry {

// Gives the whole content of the file at an absolute path, or nothing when it cannot be read.
using FileContent = std::function<std::optional<std::string>(const std::string& path)>;

// The number of worker threads worth running: the cores of the affinity mask, or fewer when a
// CPU quota of the process's cgroup, or of one of its ancestors, allows fewer; a quota counts
// as its runtime over its period, rounded up. At least 1.
//
// Reads, through `read_file`, "/proc/self/cgroup" and "/proc/self/mountinfo" to find where the
// process's cgroups lie, then "cpu.max" (cgroup v2) or "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" (cgroup v1) in each group from the process's own up to the mount's
// root. A file that is missing or does not hold a valid quota sets no bound. Cannot fail.
unsigned cpuBudget(unsigned affinity_cores, const FileContent& read_file);

// cpuBudget over this process's affinity mask and the real files.
unsigned processCpuBudget();

// The smallest memory limit, in bytes, of the process's cgroup and of its ancestors: "memory.max"
// (cgroup v2) or "memory.limit_in_bytes" (cgroup v1, where a value of 2^62 or more means no
// limit), found as cpuBudget finds its files. Nothing when no group sets one. Cannot fail.
std::optional<std::uint64_t> memoryLimit(const FileContent& read_file);

// memoryLimit over the real files.
std::optional<std::uint64_t> processMemoryLimit();

}  // namespace telemetry
