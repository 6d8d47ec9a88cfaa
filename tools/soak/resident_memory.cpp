#include "resident_memory.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace torvix::soak {

std::optional<std::int64_t> residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

namespace {

// Resident size per answered request, fitted over the samples.
double slope(const std::vector<MemorySample>& samples) {
  if (samples.size() < 2) return 0;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const MemorySample& s : samples) {
    const auto x = static_cast<double>(s.requests);
    const auto y = static_cast<double>(s.kib) * 1024.0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  return denominator == 0 ? 0 : (n * sxy - sx * sy) / denominator;
}

std::int64_t peak(std::vector<MemorySample>::const_iterator from,
                  std::vector<MemorySample>::const_iterator to) {
  std::int64_t highest = 0;
  for (auto it = from; it != to; ++it) highest = std::max(highest, it->kib);
  return highest;
}

}  // namespace

MemoryVerdict judge(const std::vector<MemorySample>& samples, std::int64_t warmUpRequests) {
  std::vector<MemorySample> warm;
  std::copy_if(samples.begin(), samples.end(), std::back_inserter(warm),
               [&](const MemorySample& s) { return s.requests >= warmUpRequests; });
  MemoryVerdict verdict;
  if (warm.size() < 4) {
    verdict.summary = "too few samples after warm-up to judge";
    return verdict;
  }
  const std::size_t quarter = warm.size() / 4;
  verdict.earlyPeakKib = peak(warm.begin(), warm.begin() + static_cast<std::ptrdiff_t>(quarter));
  verdict.latePeakKib = peak(warm.end() - static_cast<std::ptrdiff_t>(quarter), warm.end());
  verdict.allowanceKib = std::max<std::int64_t>(1024, verdict.earlyPeakKib / 20);
  verdict.bytesPerRequest = slope(warm);
  verdict.flat = verdict.latePeakKib <= verdict.earlyPeakKib + verdict.allowanceKib;
  char text[256];
  std::snprintf(
      text, sizeof text,
      "resident memory after warm-up: peak %lld KiB early, %lld KiB late (allowance %lld KiB), "
      "trend %.2f bytes per request",
      static_cast<long long>(verdict.earlyPeakKib), static_cast<long long>(verdict.latePeakKib),
      static_cast<long long>(verdict.allowanceKib), verdict.bytesPerRequest);
  verdict.summary = text;
  return verdict;
}

}  // namespace torvix::soak
