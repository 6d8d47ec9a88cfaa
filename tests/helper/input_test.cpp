// Input in process, against an event service that records what it is asked to
// create and post, and a system that records its pauses instead of sleeping:
// the exact UTF-16 chunks, the pauses between pairs, the one event source, and
// what a failure part way leaves posted.
#include "input/input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../platform/none/none_desktop.hpp"
#include "../platform/posix/posix_system.hpp"
#include "context/helper_context.hpp"
#include "runtime/log.hpp"
#include "torvix/core/key_codes.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::testing {
namespace {

using platform::EventType;
using platform::InputEvent;

class RecordingEvents : public platform::Events {
 public:
  int sourcesCreated = 0;
  // Events that may still be created; nullopt: no limit.
  std::optional<int> creatable;
  std::vector<InputEvent> posted;
  std::vector<const platform::EventSource*> sourcesUsed;

  std::shared_ptr<platform::EventSource> createSource(int stateId) override {
    EXPECT_EQ(stateId, 1);
    ++sourcesCreated;
    return std::make_shared<platform::EventSource>();
  }
  std::optional<InputEvent> createMouseEvent(platform::EventSource* source, EventType type,
                                             platform::Point location,
                                             std::int64_t button) override {
    if (!mayCreate(source)) return std::nullopt;
    InputEvent e;
    e.type = type;
    e.location = location;
    e.mouseButton = button;
    return e;
  }
  std::optional<InputEvent> createKeyboardEvent(platform::EventSource* source,
                                                std::uint16_t keyCode, bool keyDown) override {
    if (!mayCreate(source)) return std::nullopt;
    InputEvent e;
    e.type = keyDown ? EventType::keyDown : EventType::keyUp;
    e.keyCode = keyCode;
    e.flags = 0x100;  // what the platform may leave there; a chord must replace it
    return e;
  }
  void post(const InputEvent& event) override { posted.push_back(event); }
  bool preflightListenAccess() override { return false; }
  bool requestListenAccess() override { return false; }
  std::unique_ptr<platform::EventTap> createListenOnlyTap(std::uint64_t,
                                                          platform::TapCallback) override {
    return nullptr;
  }

 private:
  bool mayCreate(platform::EventSource* source) {
    sourcesUsed.push_back(source);
    if (!creatable) return true;
    if (*creatable == 0) return false;
    --*creatable;
    return true;
  }
};

class PausingSystem : public platform::PosixSystem {
 public:
  std::vector<std::chrono::milliseconds> pauses;
  void sleepFor(std::chrono::duration<double> seconds) override {
    pauses.push_back(std::chrono::round<std::chrono::milliseconds>(seconds));
  }
  void log(platform::LogLevel, std::string_view) override {}
};

class InputTest : public ::testing::Test {
 protected:
  InputTest()
      : backend_(platform::makeNoneDesktop()), log_(system, false),
        context(desktopWith(backend_->desktop()), log_) {}

  platform::Desktop desktopWith(platform::Desktop base) {
    return platform::Desktop{
        base.accessibility, base.workspace, base.windowServer, base.screenCapture, events,
        base.codeSigning,   system,         base.facts,        base.clipboard};
  }

  std::vector<std::u16string> chunks() const {
    std::vector<std::u16string> out;
    for (const InputEvent& e : events.posted) {
      if (e.type == EventType::keyDown) out.push_back(e.unicode);
    }
    return out;
  }

  RecordingEvents events;
  PausingSystem system;

 private:
  std::unique_ptr<platform::DesktopBackend> backend_;
  Log log_;

 protected:
  HelperContext context;
};

using namespace std::chrono_literals;

TEST_F(InputTest, TypeCutsSixteenCodeUnitsPerPairEvenInsideASurrogatePair) {
  // 15 ASCII units, then U+1F600 (two units): the pair straddles the cut.
  const std::string text = "abcdefghijklmno\xF0\x9F\x98\x80z";
  Input::type(context, text);
  const std::u16string units = u"abcdefghijklmno\U0001F600z";
  ASSERT_EQ(units.size(), 18U);
  EXPECT_EQ(chunks(), (std::vector<std::u16string>{units.substr(0, 16), units.substr(16)}));
  ASSERT_EQ(events.posted.size(), 4U);
  for (const InputEvent& e : events.posted) {
    EXPECT_EQ(e.keyCode, 0);
    EXPECT_EQ(e.userData, Wire::eventMarker);
  }
  // Each key-up carries the same chunk as its key-down.
  EXPECT_EQ(events.posted[1].type, EventType::keyUp);
  EXPECT_EQ(events.posted[1].unicode, events.posted[0].unicode);
  EXPECT_EQ(system.pauses, (std::vector<std::chrono::milliseconds>{15ms, 15ms}));
}

TEST_F(InputTest, TypeOfNothingSendsNothing) {
  Input::type(context, "");
  EXPECT_TRUE(events.posted.empty());
  EXPECT_TRUE(system.pauses.empty());
}

TEST_F(InputTest, PressReplacesTheFlagsWithTheChordsModifiers) {
  Input::press(context, KeyCodes::parse("ctrl+opt+x"));
  Input::press(context, KeyCodes::parse("x"));
  ASSERT_EQ(events.posted.size(), 4U);
  const std::uint64_t expected[] = {0xC0000, 0xC0000, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events.posted[i].keyCode, 7);
    EXPECT_EQ(events.posted[i].flags, expected[i]) << i;
    EXPECT_EQ(events.posted[i].userData, Wire::eventMarker);
  }
  EXPECT_EQ(system.pauses, (std::vector<std::chrono::milliseconds>{20ms, 20ms}));
}

TEST_F(InputTest, ClickPausesAfterEachPairAndNotAfterTheMove) {
  Input::click(context, {10.5, 20}, "left", 2);
  ASSERT_EQ(events.posted.size(), 5U);
  EXPECT_EQ(events.posted[0].type, EventType::mouseMoved);
  EXPECT_EQ(events.posted[4].clickState, 2);
  for (const InputEvent& e : events.posted) EXPECT_EQ(e.location, (platform::Point{10.5, 20}));
  EXPECT_EQ(system.pauses, (std::vector<std::chrono::milliseconds>{30ms, 30ms}));
}

TEST_F(InputTest, EveryEventComesFromTheOneSource) {
  Input::click(context, {1, 1}, "right", 1);
  Input::type(context, "hi");
  Input::press(context, KeyCodes::parse("a"));
  EXPECT_EQ(events.sourcesCreated, 1);
  ASSERT_FALSE(events.sourcesUsed.empty());
  for (const platform::EventSource* s : events.sourcesUsed) {
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(s, events.sourcesUsed.front());
  }
}

TEST_F(InputTest, AnEventThatCannotBeCreatedFailsAndKeepsWhatWasPosted) {
  events.creatable = 2;  // the move and the first press
  try {
    Input::click(context, {5, 5}, "left", 1);
    FAIL() << "expected a failure";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.code(), "internal_error");
    EXPECT_EQ(error.message(), "Could not create an input event");
    EXPECT_EQ(error.details(), (json::object{{"dispatch", "none"}}));
  }
  ASSERT_EQ(events.posted.size(), 2U);
  EXPECT_EQ(events.posted[1].type, EventType::leftMouseDown);
}

}  // namespace
}  // namespace torvix::testing
