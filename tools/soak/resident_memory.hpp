#pragma once
// The helper's resident memory over a run, and whether it stayed flat once
// warmed up.
#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvix::soak {

// VmRSS of a process in KiB; nothing when it cannot be read.
[[nodiscard]] std::optional<std::int64_t> residentKib(pid_t pid);

struct MemorySample {
  std::int64_t requests = 0;  // answered so far
  std::int64_t kib = 0;
};

// The samples after warm-up, judged: the highest resident size of the last
// quarter of the run may exceed the highest one of the quarter after warm-up
// by no more than the allowance (allocator and page-cache noise). A leak of
// a few bytes a request over a million requests exceeds it.
struct MemoryVerdict {
  bool flat = true;
  std::int64_t earlyPeakKib = 0;
  std::int64_t latePeakKib = 0;
  std::int64_t allowanceKib = 0;
  double bytesPerRequest = 0;  // least-squares slope after warm-up
  std::string summary;
};

[[nodiscard]] MemoryVerdict judge(const std::vector<MemorySample>& samples,
                                  std::int64_t warmUpRequests);

}  // namespace torvix::soak
