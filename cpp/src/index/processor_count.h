// How many processors this process may use: the default thread count of batches and of the
// binding's thread pool. A process pinned to a few processors (taskset, a container's cpuset)
// or held to a CPU quota (a container's --cpus) gains nothing from more threads than that and
// loses to the switching between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quiver {

// The processors of the calling thread's affinity mask, bounded by the CPU quota of the
// process's control group rounded up to whole processors; at least 1. Where the system
// tells neither (other than Linux), the processor count it reports. The mask is read on
// every call, the quota on the first only. Thread-safe.
std::uint64_t processorCount();

// The CPU quota, in processors (1.5 for 150 ms of CPU time per 100 ms), that the control
// groups mounted at `root` ("/sys/fs/cgroup") set for a process whose /proc/self/cgroup reads
// `membership`: the smallest quota of its group and of every group above it, for cgroup v2
// (cpu.max, "max" or "{quota} {period}", at `root` or at `root`/unified) and v1 (the
// controller "cpu": cpu.cfs_quota_us over cpu.cfs_period_us, -1 for none, in the controller's
// folder). Groups whose folder is missing (the path of a group seen from inside a container)
// and unreadable or malformed files count as no quota. Nothing when no group sets one.
std::optional<double> cgroupCpuQuota(const std::string& root, const std::string& membership);

}  // namespace quiver
