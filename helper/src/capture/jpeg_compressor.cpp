#include "capture/jpeg_compressor.hpp"

#include <turbojpeg.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include "torvix/platform/named_thread.hpp"

namespace torvix::Capture {

// The kept compressor and buffer, whether a lease holds them, and since when
// they lie idle; the releaser thread waits on `changed` to let them go.
struct KeptJpegCompressor::State {
  std::mutex mutex;
  std::condition_variable changed;
  tjhandle handle = nullptr;  // guarded by mutex, as is the rest
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  bool leased = false;
  bool closing = false;
  std::chrono::steady_clock::time_point idleSince;

  ~State() { release(); }

  void release() noexcept {
    if (buffer != nullptr) tjFree(buffer);
    if (handle != nullptr) tjDestroy(handle);
    buffer = nullptr;
    handle = nullptr;
    capacity = 0;
  }

  void giveBack() {
    {
      std::lock_guard lock(mutex);
      leased = false;
      idleSince = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  }

  // The releaser thread's body.
  void releaseWhenIdle() {
    platform::nameCurrentThread("torvix-jpeg");
    std::unique_lock lock(mutex);
    while (!closing) {
      if (handle == nullptr || leased) {
        changed.wait(lock);
        continue;
      }
      const auto due = idleSince + kKeepIdle;
      if (std::chrono::steady_clock::now() >= due) {
        release();
        continue;
      }
      changed.wait_until(lock, due);
    }
  }
};

KeptJpegCompressor::Lease::Lease(Lease&& other) noexcept : state_(std::move(other.state_)) {}

KeptJpegCompressor::Lease& KeptJpegCompressor::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (state_) state_->giveBack();
    state_ = std::move(other.state_);
  }
  return *this;
}

KeptJpegCompressor::Lease::~Lease() {
  if (state_) state_->giveBack();
}

// Read without the lock: while the lease is held nobody else touches them.
void* KeptJpegCompressor::Lease::handle() const noexcept { return state_->handle; }
unsigned char* KeptJpegCompressor::Lease::buffer() const noexcept { return state_->buffer; }
unsigned long KeptJpegCompressor::Lease::capacity() const noexcept { return state_->capacity; }

KeptJpegCompressor::KeptJpegCompressor() : state_(std::make_shared<State>()) {}

KeptJpegCompressor::~KeptJpegCompressor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  if (releaser_.joinable()) releaser_.join();
}

std::optional<KeptJpegCompressor::Lease> KeptJpegCompressor::take(unsigned long capacity) {
  // tjAlloc takes an int.
  if (capacity > static_cast<unsigned long>(std::numeric_limits<int>::max())) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->leased) return std::nullopt;
  if (state_->handle == nullptr) state_->handle = tjInitCompress();
  if (state_->handle == nullptr) return std::nullopt;
  if (state_->capacity < capacity) {
    // The old buffer goes first: both at once could be twice a large frame's worst case.
    if (state_->buffer != nullptr) tjFree(state_->buffer);
    state_->buffer = tjAlloc(static_cast<int>(capacity));
    if (state_->buffer == nullptr) {
      state_->release();  // nothing is kept that no releaser may ever let go
      return std::nullopt;
    }
    state_->capacity = capacity;
  }
  if (!releaser_.joinable()) {
    try {
      releaser_ = std::thread([state = state_] { state->releaseWhenIdle(); });
    } catch (const std::system_error&) {
      // No thread to let them go when idle: keep nothing rather than keep it for good.
      state_->release();
      return std::nullopt;
    }
  }
  state_->leased = true;
  return Lease(state_);
}

bool KeptJpegCompressor::holding() const {
  std::lock_guard lock(state_->mutex);
  return state_->handle != nullptr;
}

}  // namespace torvix::Capture
