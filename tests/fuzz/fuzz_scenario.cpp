// Loading simulated-desktop scenarios. A scenario either loads or is refused
// with one DesktopError line; a desktop that loads writes itself back in
// scenario form, and that form loads as the same desktop.
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "sim/sim_desktop.hpp"

namespace {

using namespace torvix;

std::unique_ptr<platform::sim::SimDesktop> load(std::string_view text) {
  platform::DesktopOptions options;
  options.platform = "sim";
  options.parentPid = ::getppid();
  return platform::sim::SimDesktop::fromText(text, options);
}

json::value stateOf(platform::sim::SimDesktop& desktop) {
  json::object answer = desktop.control(json::object{{"op", "state"}});
  TORVIX_FUZZ_CHECK(answer["ok"] == json::value(true));
  return answer["state"];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<platform::sim::SimDesktop> desktop;
  try {
    desktop = load(fuzz::asText(data, size));
  } catch (const platform::DesktopError& error) {
    const std::string_view message = error.what();
    TORVIX_FUZZ_CHECK(!message.empty() && message.find('\n') == std::string_view::npos);
    return 0;
  }
  const json::value state = stateOf(*desktop);
  std::unique_ptr<platform::sim::SimDesktop> again;
  try {
    again = load(boost::json::serialize(state));
  } catch (const platform::DesktopError& error) {
    std::fprintf(stderr, "the state of a loaded scenario does not load: %s\n", error.what());
    std::abort();
  }
  TORVIX_FUZZ_CHECK(stateOf(*again) == state);
  return 0;
}
