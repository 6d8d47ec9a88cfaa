// torvixctl find on the built-in simulated desktop: what it prints is a list
// of matches whose selectors paste straight into a request.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#ifndef TORVIXCTL_BINARY
#error "TORVIXCTL_BINARY must name the built torvixctl"
#endif

namespace {

struct CtlRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, then standard error
};

// torvixctl with these arguments (fixed text of the tests, single-quoted for
// the shell) on the built-in simulated desktop or the given scenario file;
// standard error discarded unless asked for.
CtlRun torvixctl(const std::vector<std::string>& args, const std::string& scenario = "",
                 bool withErrors = false) {
  std::string command = std::string("'") + TORVIXCTL_BINARY + "' --sim";
  if (!scenario.empty()) command += std::string(" '") + TORVIX_FIXTURES_DIR + "/" + scenario + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += withErrors ? " 2>&1" : " 2>/dev/null";
  CtlRun run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

TEST(TorvixctlFind, PrintsEachMatchWithASelectorThatFindsItAgain) {
  const CtlRun all = torvixctl({"find", "com.example.notes", "button"});
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(all.lines.size(), 6u);  // Save, Bold, Italic: a heading and a selector each
  EXPECT_EQ(all.lines[0], "AXButton \"Save\" \"Save the note\"");
  EXPECT_EQ(all.lines[2], "AXButton \"Bold\"");

  // The selector line, pasted as it is, finds the same button.
  const std::string selector = all.lines[3].substr(2);
  const CtlRun found = torvixctl({"call", "element.find", "{\"selector\":" + selector + "}"});
  ASSERT_EQ(found.status, 0);
  const boost::json::value answer = boost::json::parse(found.lines.at(0));
  EXPECT_EQ(answer.at("result").at("element").at("title"), "Bold");
}

TEST(TorvixctlFind, MatchesTextInTitleOrDescriptionIgnoringCaseOnce) {
  // "save" is in the Save button's title and in its description.
  const CtlRun save = torvixctl({"find", "com.example.notes", "AXButton", "SAVE"});
  ASSERT_EQ(save.status, 0);
  ASSERT_EQ(save.lines.size(), 2u);
  EXPECT_EQ(save.lines[0], "AXButton \"Save\" \"Save the note\"");

  EXPECT_EQ(torvixctl({"find", "com.example.notes", "button", "no such text"}).status, 1);
}

TEST(TorvixctlFind, SearchesTheWindowWhoseTitleHoldsTheGivenText) {
  // Docs' focused window "First" holds the button Go; its window "Second" none.
  const CtlRun focused = torvixctl({"find", "com.example.docs", "button"}, "two-windows.json");
  ASSERT_EQ(focused.status, 0);
  EXPECT_EQ(focused.lines.at(0), "AXButton \"Go\"");
  const CtlRun first =
      torvixctl({"find", "--window", "fir", "com.example.docs", "button"}, "two-windows.json");
  ASSERT_EQ(first.status, 0);
  EXPECT_NE(first.lines.at(1).find("\"window\":{\"role\":\"AXWindow\",\"title\":\"First\"}"),
            std::string::npos)
      << first.lines.at(1);

  const CtlRun second = torvixctl({"find", "--window", "SECOND", "com.example.docs", "button"},
                                  "two-windows.json", true);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.lines, (std::vector<std::string>{"0 matches"}));
  const CtlRun none = torvixctl({"find", "--window", "Third", "com.example.docs", "button"},
                                "two-windows.json", true);
  EXPECT_EQ(none.status, 1);
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_NE(none.lines[0].find("window_not_found"), std::string::npos) << none.lines[0];
}

TEST(TorvixctlFind, RefusesAnIncompleteCommandLine) {
  EXPECT_EQ(torvixctl({"find", "com.example.notes"}).status, 2);
  EXPECT_EQ(torvixctl({"find", "com.example.notes", "button", "a", "b"}).status, 2);
  EXPECT_EQ(torvixctl({"find", "--window", "", "com.example.notes", "button"}).status, 2);
  EXPECT_EQ(torvixctl({"call", "--window", "x", "health"}).status, 2);
}

}  // namespace
