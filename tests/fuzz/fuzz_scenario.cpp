// Loading simulated-desktop scenarios. A scenario either loads or is refused
// with one DesktopError line; a desktop that loads writes itself back in
// scenario form, and that form loads as the same desktop.
#include <unistd.h>

#include <cmath>
#include <limits>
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

// Equal, except that two doubles may differ in their last bit: Boost.JSON 1.81
// reads a few long numbers one unit in the last place off (9.184467440737095e22
// comes back as ...097e22), so a written state need not read back bit for bit.
bool sameState(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(x);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!sameState(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const json::object &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& member : p) {
      const json::value* other = q.if_contains(member.key());
      if (other == nullptr || !sameState(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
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
  TORVIX_FUZZ_CHECK(sameState(stateOf(*again), state));
  return 0;
}
