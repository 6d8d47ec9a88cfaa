#pragma once
// The demo's walk through the helper, one entry per step. To show a new
// method, add a function and a line to the table in demo_steps.cpp; a step
// whose method has not landed says so and the demo goes on.
#include <string_view>
#include <vector>

namespace torvix::ctl {

class DemoRun;

struct DemoStep {
  std::string_view title;
  void (*run)(DemoRun& demo);
};

[[nodiscard]] const std::vector<DemoStep>& demoSteps();

}  // namespace torvix::ctl
