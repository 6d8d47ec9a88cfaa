// The signed helper's peer check through the real binary, on simulated
// desktops that play code signing: the test process is the parent, and each
// scenario says how the parent's code is signed and where it lives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/helper_process.hpp"

namespace torvix {
namespace {

using testing::HelperProcess;
using testing::LineClient;
using testing::TempDir;

const std::string runtime = "/Applications/Torvix.app/Contents/Resources/bundle/jre/bin/java";

std::string scenario(const std::string& bundle, const std::string& peers) {
  return R"({"signing": {"team": "ABCDE12345", "bundle": )" + bundle + R"(, "peers": [)" + peers +
         "]}}";
}

std::string parentPeer(const std::string& team, bool valid, const std::string& path) {
  return R"({"pid": "parent", "team": ")" + team +
         R"(", "identifier": "net.torvix.desktop.java", "valid": )" + (valid ? "true" : "false") +
         R"(, "path": ")" + path + R"("})";
}

TEST(HelperSignedPeerTest, OnlyTheBundledRuntimeSignedByTheTeamGetsIn) {
  struct Case {
    const char* name;
    std::string scenario;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"bundled runtime",
       scenario(R"("/Applications/Torvix.app")", parentPeer("ABCDE12345", true, runtime)), nullptr},
      {"path needing standardising",
       scenario(
           R"("/Applications/Torvix.app")",
           parentPeer("ABCDE12345", true,
                      "/Applications/Torvix.app/Contents/./Resources/x/../bundle/jre/bin/java")),
       nullptr},
      {"another team",
       scenario(R"("/Applications/Torvix.app")", parentPeer("ZZZZZ99999", true, runtime)),
       "Peer is not Torvix's signed Java runtime"},
      {"invalid signature",
       scenario(R"("/Applications/Torvix.app")", parentPeer("ABCDE12345", false, runtime)),
       "Peer is not Torvix's signed Java runtime"},
      {"runtime elsewhere",
       scenario(R"("/Applications/Torvix.app")", parentPeer("ABCDE12345", true, "/tmp/java")),
       "Peer is not the Java runtime inside this Torvix application"},
      {"helper outside a bundle", scenario("null", parentPeer("ABCDE12345", true, runtime)),
       "Peer path is unavailable"},
      {"no code for the parent", scenario(R"("/Applications/Torvix.app")", ""),
       "Peer code is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("scenario.json");
    std::ofstream(file) << c.scenario;
    HelperProcess helper(HelperProcess::standardArguments(dir.file("h.sock")),
                         {{"TORVIX_AUTOMATION_PLATFORM", "sim:" + file}});
    ASSERT_TRUE(helper.waitForSocket(dir.file("h.sock"))) << helper.stderrText();
    LineClient client(dir.file("h.sock"));
    if (c.refusal == nullptr) {
      EXPECT_EQ(client.call("health").at("ok"), true);
      EXPECT_EQ(helper.stderrText().find("Rejected"), std::string::npos);
    } else {
      const json::object line = client.readObject();
      EXPECT_EQ(line,
                (json::object{{"id", nullptr},
                              {"ok", false},
                              {"error", {{"code", "unauthorized"}, {"message", c.refusal}}}}));
      EXPECT_TRUE(client.waitForClose());
      EXPECT_TRUE(helper.waitForStderr("error: Rejected a connection: unauthorized\n"));
    }
  }
}

}  // namespace
}  // namespace torvix
