// The include rules that keep the floors and areas apart, read from the
// sources themselves. A failure names the file, the line and the rule.
//
//   core/                 only the core
//   platform/include/     the core and the interface
//   platform/<backend>/   the core, the interface, posix/ and its own folder
//   helper/src/<area>/    the core, the interface, and areas at or below its
//                         own; never a backend
//
// Helper areas from the bottom up (an area includes only its own and lower
// ones): runtime, context, permissions, ax, input, capture, elements,
// pointer, clipboard, apps,
// recording, exploration, dispatch, startup.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path sourceRoot{TORVIX_SOURCE_DIR};

constexpr std::array helperAreas{"runtime",   "context",     "permissions", "ax",        "input",
                                 "capture",   "elements",    "pointer",     "clipboard", "apps",
                                 "recording", "exploration", "dispatch",    "startup"};
constexpr std::array backends{"posix", "none", "sim", "linux"};

struct Include {
  fs::path file;
  int line;
  std::string target;  // what the quotes hold
};

std::vector<Include> quotedIncludes(const fs::path& folder) {
  static const std::regex directive(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> out;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sourceRoot / folder)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      std::smatch match;
      if (std::regex_search(text, match, directive))
        out.push_back({entry.path(), number, match[1]});
    }
  }
  return out;
}

std::string firstFolder(const std::string& path) { return path.substr(0, path.find('/')); }

std::string where(const Include& include) {
  return fs::relative(include.file, sourceRoot).string() + ":" + std::to_string(include.line) +
         ": #include \"" + include.target + "\"";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::optional<std::size_t> areaRank(const std::string& area) {
  const auto* found = std::find(helperAreas.begin(), helperAreas.end(), area);
  if (found == helperAreas.end()) return std::nullopt;
  return static_cast<std::size_t>(found - helperAreas.begin());
}

TEST(IncludeRules, CoreIncludesOnlyTheCore) {
  for (const Include& include : quotedIncludes("core")) {
    EXPECT_TRUE(startsWith(include.target, "torvix/core/"))
        << where(include) << ": the core includes only the core";
  }
}

TEST(IncludeRules, TheInterfaceIncludesOnlyTheCoreAndItself) {
  for (const Include& include : quotedIncludes("platform/include")) {
    EXPECT_TRUE(startsWith(include.target, "torvix/core/") ||
                startsWith(include.target, "torvix/platform/"))
        << where(include) << ": the platform interface includes only the core and the interface";
  }
}

TEST(IncludeRules, ABackendIncludesOnlyItselfAndTheSharedPosixServices) {
  for (const std::string backend : backends) {
    for (const Include& include : quotedIncludes("platform/" + backend)) {
      const std::string folder = firstFolder(include.target);
      EXPECT_TRUE(startsWith(include.target, "torvix/core/") ||
                  startsWith(include.target, "torvix/platform/") || folder == backend ||
                  folder == "posix")
          << where(include) << ": a backend includes only itself and posix/";
    }
  }
}

TEST(IncludeRules, HelperAreasIncludeOnlyTheirOwnAndLowerAreasAndNoBackend) {
  for (const Include& include : quotedIncludes("helper/src")) {
    if (startsWith(include.target, "torvix/core/") ||
        startsWith(include.target, "torvix/platform/"))
      continue;
    const std::string own =
        firstFolder(fs::relative(include.file, sourceRoot / "helper/src").string());
    const std::string target = firstFolder(include.target);
    const std::optional<std::size_t> ownRank = areaRank(own);
    const std::optional<std::size_t> targetRank = areaRank(target);
    ASSERT_TRUE(ownRank) << fs::relative(include.file, sourceRoot).string() << ": " << own
                         << " is not a helper area (add it to the list above, in its place)";
    EXPECT_TRUE(targetRank) << where(include)
                            << ": the helper includes the core, the platform interface and its "
                            << "own areas, never a backend or a path without its area";
    if (targetRank) {
      EXPECT_LE(*targetRank, *ownRank)
          << where(include) << ": " << own << " may not include " << target << ", an area above it";
    }
  }
}

}  // namespace
