#include "runtime/peer_authenticator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../platform/posix/posix_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

namespace fs = std::filesystem;
using platform::PeerCredentials;

constexpr platform::Pid parent = 4242;

struct FakeCode : platform::CodeObject {};
struct FakeRequirement : platform::CodeRequirement {};

// Plays the platform's signing services with whatever the test sets.
class FakeCodeSigning : public platform::CodeSigning {
 public:
  std::optional<PeerCredentials> credentials;
  std::optional<std::string> team;
  std::optional<std::string> bundlePath;
  bool codeFound = true;
  bool requirementCompiles = true;
  int validity = 0;
  std::optional<std::string> codePath;

  int guestCalls = 0;
  std::string requirement;
  unsigned flags = 0;

  std::optional<PeerCredentials> peerCredentials(int) override { return credentials; }
  std::optional<std::string> ownTeamIdentifier() override { return team; }
  std::optional<std::string> mainBundlePath() override { return bundlePath; }
  std::shared_ptr<platform::CodeObject> guestCode(const PeerCredentials&) override {
    ++guestCalls;
    return codeFound ? std::make_shared<FakeCode>() : nullptr;
  }
  std::shared_ptr<platform::CodeRequirement> createRequirement(std::string_view text) override {
    requirement = text;
    return requirementCompiles ? std::make_shared<FakeRequirement>() : nullptr;
  }
  int checkValidity(const platform::CodeObject&, const platform::CodeRequirement&,
                    unsigned f) override {
    flags = f;
    return validity;
  }
  std::optional<std::string> staticCodePath(const platform::CodeObject&) override {
    return codePath;
  }
};

// A signed helper inside <dir>/Torvix.app whose peer is the bundle's own runtime.
class PeerAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir.file("Torvix.app");
    runtime = bundle + "/Contents/Resources/bundle/jre/bin/java";
    fs::create_directories(fs::path(runtime).parent_path());
    fs::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(runtime) << "java";
    signing.credentials = PeerCredentials{parent, system.effectiveUid(), {}};
    signing.team = "ABCDE12345";
    signing.bundlePath = bundle + "/Contents/MacOS/TorvixAutomation";
    signing.codePath = runtime;
  }

  // The message verify() refuses with, or "accepted".
  std::string outcome() {
    const PeerAuthenticator authenticator(parent, signing, system);
    try {
      authenticator.verify(-1);
      return "accepted";
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.code(), "unauthorized");
      EXPECT_TRUE(error.details().empty());
      return error.message();
    }
  }

  testing::TempDir dir;
  std::string bundle;
  std::string runtime;
  platform::PosixSystem system;
  FakeCodeSigning signing;
};

TEST_F(PeerAuthenticatorTest, AcceptsTheBundledRuntimeSignedByTheTeam) {
  EXPECT_EQ(outcome(), "accepted");
  EXPECT_EQ(signing.requirement,
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
            "\"net.torvix.desktop.java\"");
  EXPECT_EQ(signing.flags, 16u);
}

TEST_F(PeerAuthenticatorTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    void (*spoil)(FakeCodeSigning&);
    const char* message;
  };
  const Case cases[] = {
      {"no credentials", [](FakeCodeSigning& s) { s.credentials.reset(); },
       "Peer audit token is unavailable"},
      {"another pid", [](FakeCodeSigning& s) { s.credentials->pid = parent + 1; },
       "Peer is not the launching process"},
      {"another user", [](FakeCodeSigning& s) { s.credentials->effectiveUid += 1; },
       "Peer runs as another user"},
      {"pid before user",
       [](FakeCodeSigning& s) {
         s.credentials->pid = parent + 1;
         s.credentials->effectiveUid += 1;
       },
       "Peer is not the launching process"},
      {"no code object", [](FakeCodeSigning& s) { s.codeFound = false; },
       "Peer code is unavailable"},
      {"requirement does not compile", [](FakeCodeSigning& s) { s.requirementCompiles = false; },
       "Peer requirement is invalid"},
      {"another team or identifier", [](FakeCodeSigning& s) { s.validity = -67050; },
       "Peer is not Torvix's signed Java runtime"},
      {"signature before path",
       [](FakeCodeSigning& s) {
         s.validity = -67050;
         s.codePath.reset();
       },
       "Peer is not Torvix's signed Java runtime"},
      {"no code path", [](FakeCodeSigning& s) { s.codePath.reset(); }, "Peer path is unavailable"},
      {"helper outside any bundle",
       [](FakeCodeSigning& s) { s.bundlePath = "/opt/helper/TorvixAutomation"; },
       "Peer path is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signing = FakeCodeSigning();
    SetUp();
    c.spoil(signing);
    EXPECT_EQ(outcome(), c.message);
  }
}

TEST_F(PeerAuthenticatorTest, UnsignedHelperChecksPidAndUserOnly) {
  for (std::optional<std::string> team :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    signing.team = team;
    signing.codeFound = false;
    signing.bundlePath.reset();
    EXPECT_EQ(outcome(), "accepted");
    EXPECT_EQ(signing.guestCalls, 0);
    signing.credentials->pid = parent + 1;
    EXPECT_EQ(outcome(), "Peer is not the launching process");
    signing = FakeCodeSigning();
    SetUp();
  }
}

TEST_F(PeerAuthenticatorTest, ComparesResolvedPaths) {
  const std::string mismatch = "Peer is not the Java runtime inside this Torvix application";
  // A copy of the runtime outside the bundle.
  const std::string copy = dir.file("java");
  fs::copy_file(runtime, copy);
  // A link to the runtime placed elsewhere resolves to the runtime.
  const std::string linkToRuntime = dir.file("java-link");
  fs::create_symlink(runtime, linkToRuntime);
  // A link on the way to the bundle, and a path that needs standardising.
  const std::string linkToBundle = dir.file("Linked");
  fs::create_directory_symlink(bundle, linkToBundle);

  struct Case {
    std::string codePath;
    std::string expected;
  };
  const Case cases[] = {
      {copy, mismatch},
      {bundle + "/Contents/Resources/bundle/jre/bin/javac", mismatch},
      {linkToRuntime, "accepted"},
      {linkToBundle + "/Contents/Resources/bundle/jre/bin/java", "accepted"},
      {bundle + "/Contents/Resources/./bundle/jre/lib/../bin/java", "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePath);
    signing.codePath = c.codePath;
    EXPECT_EQ(outcome(), c.expected);
  }
}

TEST_F(PeerAuthenticatorTest, ExpectedPathFollowsALinkedBundle) {
  // The helper runs from a link to the bundle: the expected runtime is resolved too.
  const std::string linkToBundle = dir.file("Alias.app");
  fs::create_directory_symlink(bundle, linkToBundle);
  signing.bundlePath = linkToBundle + "/Contents/MacOS/TorvixAutomation";
  EXPECT_EQ(outcome(), "accepted");
}

TEST(EnclosingApplicationTest, WalksUpFromTheBundleLocationsDirectory) {
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"/Applications/Torvix.app/Contents/MacOS/TorvixAutomation", "/Applications/Torvix.app"},
      {"/Applications/Torvix.app/Contents/Helpers/Helper.app", "/Applications/Torvix.app"},
      {"/Applications/Torvix.app", std::nullopt},
      {"/Applications/Torvix.App/Contents/MacOS/TorvixAutomation", std::nullopt},
      {"/Applications/Torvix.app/Contents/MacOS/../MacOS/TorvixAutomation",
       "/Applications/Torvix.app"},
      {"/usr/local/bin/TorvixAutomation", std::nullopt},
      {"/TorvixAutomation", std::nullopt},
      {"relative.app/TorvixAutomation", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location.value_or("(none)"));
    EXPECT_EQ(PeerAuthenticator::enclosingApplication(c.location), c.found);
  }
}

TEST(StandardizedPathTest, RemovesDotComponentsAndExtraSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b/c"}, {"/a/./b/", "/a/b"}, {"//a//b", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},      {"/a/..", "/"},      {"/", "/"},         {"a/../../b", "../b"},
      {"./a", "a"},
  };
  for (const auto& [input, output] : cases)
    EXPECT_EQ(PeerAuthenticator::standardized(input), output) << input;
}

}  // namespace
}  // namespace torvix
