// How window.owned relates windows by the window server's links (X11's
// WM_TRANSIENT_FOR, client leader, window types), on a simulated application
// without accessibility whose window server reports links of a fixed list:
//
//   100  normal   570  leader 100          the window given
//   101  dialog   570  transient for 100   modal
//   102  dialog   570  transient for 101   a dialog of the dialog
//   103  pop-up   --   leader 100          no process: joined by its leader
//   104  utility  570  transient for its group
//   105  dialog   --   transient for 101   no process: joined by its owner
//   200  normal   999  transient for 100   another process: not Term's
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apps/window_owned.hpp"
#include "context/helper_context.hpp"
#include "helper/helper_test_support.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "torvix/core/params.hpp"

namespace torvix::testing {
namespace {

using platform::WindowKind;
using platform::WindowLinks;

// The simulated window server with links of its own.
class LinkedWindowServer final : public ForwardingWindowServer {
 public:
  LinkedWindowServer(platform::WindowServer& inner, std::vector<WindowLinks> links)
      : ForwardingWindowServer(inner), links_(std::move(links)) {}
  std::optional<std::vector<WindowLinks>> copyWindowLinks() override { return links_; }
  std::optional<platform::WindowState> windowState(platform::WindowId) override {
    return std::nullopt;
  }
  bool requestWindowState(platform::WindowId, platform::WindowState) override { return false; }
  bool requestWindowClose(platform::WindowId) override { return false; }

 private:
  std::vector<WindowLinks> links_;
};

WindowLinks link(std::int64_t number, std::optional<std::int64_t> pid, WindowKind kind,
                 std::string name) {
  WindowLinks l;
  l.number = number;
  l.ownerPid = pid;
  l.kind = kind;
  l.name = std::move(name);
  l.onScreen = true;
  l.bounds = platform::Rect::make(static_cast<double>(number), 10, 200, 100);
  return l;
}

std::vector<WindowLinks> termLinks() {
  WindowLinks main = link(100, 570, WindowKind::normal, "main");
  main.leader = 100;
  main.focused = true;
  WindowLinks dialog = link(101, 570, WindowKind::dialog, "find");
  dialog.transientFor = 100;
  dialog.modal = true;
  WindowLinks nested = link(102, 570, WindowKind::dialog, "confirm");
  nested.transientFor = 101;
  WindowLinks popUp = link(103, std::nullopt, WindowKind::popup, "");
  popUp.leader = 100;
  popUp.managed = false;
  WindowLinks palette = link(104, 570, WindowKind::utility, "palette");
  palette.transientForGroup = true;
  WindowLinks orphan = link(105, std::nullopt, WindowKind::dialog, "orphan");
  orphan.transientFor = 101;
  WindowLinks other = link(200, 999, WindowKind::normal, "elsewhere");
  other.transientFor = 100;
  return {popUp, main, dialog, nested, palette, orphan, other};
}

class OwnedByLinks : public ::testing::Test {
 protected:
  OwnedByLinks()
      : sim_(platform::sim::SimDesktop::fromText(
            R"({"applications": [{"pid": 570, "bundleId": "com.example.term", "name": "Term",
                "accessible": false}]})",
            platform::DesktopOptions{})),
        server_(sim_->desktop().windowServer, termLinks()), log_(sim_->desktop().system, false),
        context_(withWindowServer(sim_->desktop(), server_), log_) {}

  // relation and kind of each owned window, by window number.
  std::map<std::string, std::string> owned(json::object selector) {
    const json::object result =
        Apps::windowOwned(context_, Params(json::object{{"selector", std::move(selector)}}));
    std::map<std::string, std::string> out;
    for (const json::value& entry : result.at("owned").as_array()) {
      out[std::string(entry.at("windowId").as_string())] =
          std::string(entry.at("relation").as_string()) + " " +
          std::string(entry.at("kind").as_string());
    }
    given_ = result.at("window").as_object();
    return out;
  }

  std::unique_ptr<platform::sim::SimDesktop> sim_;
  LinkedWindowServer server_;
  Log log_;
  HelperContext context_;
  json::object given_;
};

TEST_F(OwnedByLinks, RelationsFollowTransienceTheGroupAndTheLeader) {
  EXPECT_EQ(owned(json::object{{"bundleId", "com.example.term"}}),
            (std::map<std::string, std::string>{{"101", "child dialog"},
                                                {"102", "child dialog"},
                                                {"103", "sibling popup"},
                                                {"104", "child utility"},
                                                {"105", "child dialog"}}));
  // The focused window is the one given; a pop-up is never chosen.
  EXPECT_EQ(given_.at("windowId"), "100");
  EXPECT_EQ(given_.at("subrole"), "AXStandardWindow");

  // From the dialog of the dialog: both above it are its parents; the group's
  // palette belongs to windows that are transient for nothing.
  EXPECT_EQ(owned(json::object{{"bundleId", "com.example.term"},
                               {"window", {{"role", "AXWindow"}, {"title", "confirm"}}}}),
            (std::map<std::string, std::string>{{"100", "parent window"},
                                                {"101", "parent dialog"},
                                                {"103", "sibling popup"},
                                                {"104", "sibling utility"},
                                                {"105", "sibling dialog"}}));
  EXPECT_EQ(given_.at("subrole"), "AXDialog");
  EXPECT_EQ(given_.at("focused"), false);
}

TEST_F(OwnedByLinks, OwnerWindowAndModalityComeFromTheLinks) {
  const json::object result = Apps::windowOwned(
      context_, Params(json::object{{"selector", {{"bundleId", "com.example.term"}}}}));
  const json::object& dialog = result.at("owned").at(0).as_object();
  EXPECT_EQ(dialog.at("windowId"), "101");
  EXPECT_EQ(dialog.at("ownerWindowId"), "100");
  EXPECT_EQ(dialog.at("modal"), true);
  EXPECT_EQ(dialog.at("sources"), json::array{"windowServer"});
  EXPECT_EQ(dialog.at("window").at("source"), "windowServer");
}

}  // namespace
}  // namespace torvix::testing
