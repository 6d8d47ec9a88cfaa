// torvixctl driving the real helper binary: exit statuses, what it prints,
// and that it leaves no helper process and no files behind.
#include "e2e/torvixctl_harness.hpp"

#include <regex>

namespace {

using namespace torvixctl_test;

TEST(TorvixctlCall, HealthPrintsTheAnswerAndLeavesNothingBehind) {
  ScratchDir scratch;
  Finished run = runCtl({"call", "health"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 1u) << run.out;
  auto answer = parseObject(out[0]);
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_TRUE(answer.at("id").is_string());
  const auto& result = answer.at("result").as_object();
  EXPECT_EQ(result.at("service"), "torvix-macos-automation-provider");
  EXPECT_TRUE(processGone(result.at("pid").as_int64())) << "the helper outlived torvixctl";
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlCall, UnknownMethodExitsOneWithTheHelpersOwnAnswer) {
  ScratchDir scratch;
  Finished run = runCtl({"call", "nosuch.method", "{}"}, scratch);
  EXPECT_EQ(run.status, 1) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 1u) << run.out;
  auto answer = parseObject(out[0]);
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(errorCode(answer), "method_not_found");
  EXPECT_EQ(answer.at("error").at("message"), "Unknown method nosuch.method");
}

TEST(TorvixctlCall, SimOptionOverridesThePlatformVariable) {
  ScratchDir scratch;
  Finished run =
      runCtl({"--sim", "call", "health"}, scratch, {{"TORVIX_AUTOMATION_PLATFORM", "bogus"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parseObject(lines(run.out).at(0)).at("ok"), true);
}

// Numbers as every peer prints them (1440, 0.5), never Boost.JSON's 1.44E3;
// a typed number beyond the double range is refused, not sent on.
TEST(TorvixctlCall, NumbersAreWrittenAsPeersPrintThem) {
  ScratchDir scratch;
  Finished run =
      runCtl({"--sim", "call", "capture.targets", "{\"includePreview\":false}"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"width\":1440"), std::string::npos) << run.out;
  EXPECT_FALSE(std::regex_search(run.out, std::regex(R"([:,\[]-?[0-9]+(\.[0-9]+)?E)"))) << run.out;

  ScratchDir refused;
  Finished huge = runCtl({"--sim", "call", "health", "{\"a\":1e400}"}, refused);
  EXPECT_EQ(huge.status, 2);
  EXPECT_NE(huge.err.find("is not valid JSON: a number is too large for a double"),
            std::string::npos)
      << huge.err;
  EXPECT_TRUE(refused.leftovers().empty()) << "a helper was started";
}

TEST(TorvixctlUsage, BadCommandLinesExitTwoBeforeAnyHelperStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
    // A fault inside the params is shown alone, where the usage would bury it.
    bool usage = true;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"call"}, "call needs a METHOD"},
      {{"call", "health", "[1]"}, "must be a JSON object", false},
      {{"call", "health", "{\"a\":"}, "is not valid JSON", false},
      {{"call", "health", "{}", "{}"}, "at most one JSON object"},
      {{"repl", "extra"}, "repl takes no arguments"},
      {{"--timeout", "0", "call", "health"}, "--timeout needs"},
      {{"--timeout", "5s", "call", "health"}, "--timeout needs"},
      {{"call", "health", "--timeout"}, "--timeout needs"},
      {{"--sim-control"}, "--sim-control needs"},
      {{"--bogus", "call", "health"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    Finished run = runCtl(c.args, scratch);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << "\n" << run.err;
    EXPECT_EQ(run.err.find("Usage: torvixctl") != std::string::npos, c.usage) << shown;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_TRUE(scratch.leftovers().empty()) << shown << ": a helper was started";
  }
}

TEST(TorvixctlStartFailure, HelperThatCannotStartShowsWhy) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {{"call", "health"},
       {{"TORVIX_AUTOMATION_PLATFORM", "bogus"}},
       {"exited with status 70 before it was ready", "bogus"}},
      {{"--sim", "/nonexistent.json", "call", "health"},
       {},
       {"exited with status 70", "/nonexistent.json"}},
      {{"call", "health"},
       {{"TORVIX_AUTOMATION_BINARY", "/nonexistent/TorvixAutomation"}},
       {"TORVIX_AUTOMATION_BINARY is /nonexistent/TorvixAutomation"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    Finished run = runCtl(c.args, scratch, c.env);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 2) << shown;
    for (const auto& text : c.says)
      EXPECT_NE(run.err.find(text), std::string::npos) << shown << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_TRUE(scratch.leftovers().empty()) << shown;
  }
}

TEST(TorvixctlStartFailure, HelperThatTurnsTorvixctlAwaySaysWhy) {
  // A signed helper whose parent is signed by another team.
  ScratchDir fixtures;
  const auto scenario = (fixtures.path() / "foreign-parent.json").string();
  std::ofstream(scenario)
      << R"({"signing": {"team": "ABCDE12345", "bundle": "/Applications/Torvix.app",
      "peers": [{"pid": "parent", "team": "ZZZZZ99999", "identifier": "net.torvix.desktop.java",
                 "valid": true, "path": "/tmp/java"}]}})";
  for (const char* command : {"call", "repl"}) {
    ScratchDir scratch;
    std::vector<std::string> args{"--sim", scenario, command};
    if (std::string(command) == "call") args.push_back("health");
    Finished run = runCtl(args, scratch, {}, "health\n");
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_NE(run.err.find("turned this client away: unauthorized: Peer is not Torvix's signed"),
              std::string::npos)
        << command << "\n"
        << run.err;
    EXPECT_TRUE(scratch.leftovers().empty()) << command;
  }
}

TEST(TorvixctlRepl, AnswersEachRequestInOrderAndSkipsBadLines) {
  ScratchDir scratch;
  Finished run = runCtl({"repl"}, scratch, {},
                        "health\n"
                        "\n"
                        "nosuch.method {}\n"
                        "health [1]\n"
                        "{\"id\":\"mine\",\"method\":\"capabilities\"}\r\n");
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 3u) << run.out;

  auto health = parseObject(out[0]);
  EXPECT_EQ(health.at("result").at("service"), "torvix-macos-automation-provider");
  auto missing = parseObject(out[1]);
  EXPECT_EQ(errorCode(missing), "method_not_found");
  EXPECT_NE(health.at("id"), missing.at("id"));
  auto capabilities = parseObject(out[2]);
  EXPECT_EQ(capabilities.at("id"), "mine");
  EXPECT_EQ(capabilities.at("result").at("protocol").at("name"), "torvix.macos.jsonl");

  EXPECT_NE(run.err.find("line 4"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing sent"), std::string::npos) << run.err;
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlRepl, ShowsTheHelpersAnswerToALineItCannotRead) {
  ScratchDir scratch;
  Finished run = runCtl({"repl"}, scratch, {}, "{\"method\":\"health\"}\n{not json\n");
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 2u) << run.out;
  EXPECT_EQ(errorCode(parseObject(out[0])), "invalid_request");
  EXPECT_EQ(errorCode(parseObject(out[1])), "invalid_json");
}

TEST(TorvixctlRepl, ShutdownTypedByTheUserEndsQuietly) {
  ScratchDir scratch;
  Ctl ctl({"repl"}, scratch);
  ctl.write("shutdown\n");
  auto answer = ctl.readLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(parseObject(*answer).at("result").at("shuttingDown"), true);
  // Standard input stays open: torvixctl must notice the helper going away.
  Finished run = ctl.finish(/*closeInput=*/false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlDemo, WalksEveryStepOnTheBuiltInDesktopWithoutAFailure) {
  ScratchDir scratch;
  // The demo picks the simulated desktop whatever the environment says.
  Finished run = runCtl({"demo"}, scratch, {{"TORVIX_AUTOMATION_PLATFORM", "none"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("1. Health"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n14. Bound exploration"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Done: 14 steps;"), std::string::npos) << run.out;
  // The toggle acts once and then says there was nothing to do; the drop is
  // the desktop's own record.
  EXPECT_NE(run.out.find("asked for on: changed yes, by ax"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("asked for on: changed no, by none"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"source\":\"draft\",\"target\":\"trash\""), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" 0 failed."), std::string::npos) << run.out;
  // Every method the demo shows is offered: no step met an area still missing.
  EXPECT_NE(run.out.find("; 0 requests reached areas that have not landed yet;"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("torvix-macos-automation-provider 0.1.0"), std::string::npos) << run.out;
  // Its own made-up password is shown only as bullets, never as typed.
  EXPECT_EQ(run.out.find("correct horse battery staple"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("text: \"\u2022\u2022\u2022"), std::string::npos) << run.out;
  // The helper lists the tree level by level; the demo draws children under
  // their parents, so Save shows inside the toolbar, not after the last node.
  EXPECT_NE(run.out.find("     AXToolbar\n       AXButton \"Save\""), std::string::npos) << run.out;
  // The effects are the desktop's, not the helper's word: one press by the
  // click, one by the commit, and a second commit of one approval refused.
  EXPECT_NE(run.out.find("save pressed 1 more time(s), 1 in all"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("refused, as it should be: exploration_conflict"), std::string::npos)
      << run.out;

  // What stays behind is the screen picture the demo names, a PNG in a folder
  // of its own that no other user can open.
  const std::vector<std::string> leftovers = scratch.leftovers();
  ASSERT_EQ(leftovers.size(), 1u);
  const std::string& folder = leftovers.front();
  EXPECT_TRUE(folder.starts_with("torvixctl-demo-")) << folder;
  EXPECT_EQ(std::filesystem::status(scratch.path() / folder).permissions(),
            std::filesystem::perms::owner_all);
  const std::filesystem::path picture = scratch.path() / folder / "screen.png";
  std::ifstream in(picture, std::ios::binary);
  std::string signature(8, '\0');
  in.read(signature.data(), 8);
  EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8)) << picture;
  EXPECT_NE(run.out.find(picture.string()), std::string::npos)
      << "the demo did not name " << picture;
}

TEST(TorvixctlInterrupt, CtrlCShutsTheHelperDownAndCleansUp) {
  ScratchDir scratch;
  Ctl ctl({"repl"}, scratch);
  ctl.write("health\n");
  auto line = ctl.readLine();
  ASSERT_TRUE(line);
  auto helperPid = parseObject(*line).at("result").at("pid").as_int64();
  ASSERT_FALSE(processGone(helperPid));

  kill(ctl.pid(), SIGINT);
  Finished run = ctl.finish();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_TRUE(processGone(helperPid)) << "the helper outlived torvixctl";
  EXPECT_TRUE(scratch.leftovers().empty());
}

}  // namespace
