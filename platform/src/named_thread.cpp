#include "torvix/platform/named_thread.hpp"

#include <pthread.h>

#include <utility>

namespace torvix::platform {

void nameCurrentThread(std::string_view name) {
  const std::string cut(name.substr(0, maxThreadNameBytes));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::thread startNamedThread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    nameCurrentThread(name);
    // An exception leaving a thread ends the process; the thread's own code
    // reports what it can, and the thread ends here instead.
    try {
      body();
    } catch (...) {
    }
  });
}

}  // namespace torvix::platform
