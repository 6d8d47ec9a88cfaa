// Posted events are recorded and applied as a desktop would apply them, and
// reach a running listen-only tap in order, on the tap's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sim_fixture.hpp"
#include "torvix/core/text.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;

// One window with a pressable button, a disabled one and a text field per
// value filter.
constexpr const char* kForm = R"({
  "applications": [
    {"pid": 501, "bundleId": "com.example.form", "name": "Form", "active": true,
     "windows": [
       {"number": 100, "bounds": {"x": 0, "y": 0, "width": 600, "height": 400},
        "ax": {"id": "form", "children": [
          {"id": "go", "role": "AXButton", "actions": ["AXPress"], "frame": {"x": 10, "y": 10, "width": 50, "height": 20},
           "children": [{"id": "go-label", "role": "AXStaticText", "frame": {"x": 12, "y": 12, "width": 20, "height": 10}}]},
          {"id": "off", "role": "AXButton", "enabled": false, "actions": ["AXPress"],
           "frame": {"x": 100, "y": 10, "width": 50, "height": 20}},
          {"id": "plain", "role": "AXTextField", "value": "", "focused": false,
           "frame": {"x": 10, "y": 100, "width": 200, "height": 20}},
          {"id": "trimmed", "role": "AXTextField", "value": "", "valueFilter": "trim",
           "frame": {"x": 10, "y": 150, "width": 200, "height": 20}},
          {"id": "newline", "role": "AXTextArea", "value": "", "valueFilter": "appendNewline",
           "frame": {"x": 10, "y": 200, "width": 200, "height": 20}},
          {"id": "pin", "role": "AXTextField", "subrole": "AXSecureTextField", "value": "",
           "frame": {"x": 10, "y": 250, "width": 200, "height": 20}}]}}]}]})";

// Drives a desktop built from kForm through the event interface and reads the results back through
// accessibility and the state report.
class SimEventsTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimDesktop> desktop = testing::load(kForm);
  Events& events = desktop->desktop().events;
  Accessibility& ax = desktop->desktop().accessibility;

  // Posts a press and a release at one point, both with click state 1. Both halves are needed,
  // since a press released over another element doesn't count as a click.
  void click(double x, double y) {
    for (EventType t : {EventType::leftMouseDown, EventType::leftMouseUp}) {
      std::optional<InputEvent> e =
          events.createMouseEvent(nullptr, t, Point{x, y}, kMouseButtonLeft);
      e->clickState = 1;
      events.post(*e);
    }
  }
  // Presses and releases a key with the same flags on both events. In these tests key 0 with
  // kFlagCommand selects everything and key 51 deletes.
  void key(std::uint16_t code, std::uint64_t flags = 0) {
    for (bool down : {true, false}) {
      std::optional<InputEvent> e = events.createKeyboardEvent(nullptr, code, down);
      e->flags = flags;
      events.post(*e);
    }
  }
  // Text the way the helper types it: keyCode 0 with Unicode text, 16 UTF-16 units per event.
  void type(const std::string& text) {
    const std::u16string units = text::toUtf16(text);
    // "The quick brown fox" has 19 units, so it goes out as 16 and then 3, in four events. The
    // down and the up both carry the text, yet it is entered once per pair.
    for (std::size_t at = 0; at < units.size(); at += 16) {
      for (bool down : {true, false}) {
        std::optional<InputEvent> e = events.createKeyboardEvent(nullptr, 0, down);
        e->unicode = units.substr(at, 16);
        events.post(*e);
      }
    }
  }
  std::string value(const char* id) {
    return *ax.copyAttributeValue(desktop->element(id), "AXValue").value.string();
  }
};

TEST_F(SimEventsTest, ClicksPressButtonsAndFocusTextElements) {
  click(20, 15);   // on the button itself
  click(14, 14);   // on its label: the button takes the press
  click(110, 15);  // disabled: nothing
  click(50, 105);  // the text field takes the focus
  const json::object report = testing::state(*desktop);
  // The first two clicks give the two presses. (14, 14) lies inside the label's frame, and the
  // press goes to the button that holds the label.
  EXPECT_EQ(report.at("pressed").at("go"), 2);
  // A disabled button gets no entry at all, not a count of zero.
  EXPECT_FALSE(report.at("pressed").as_object().contains("off"));
  EXPECT_EQ(*ax.copyAttributeValue(ax.createSystemWide(), "AXFocusedUIElement").value.element(),
            desktop->element("plain"));

  // A press and a release on different elements is no click.
  events.post(*events.createMouseEvent(nullptr, EventType::leftMouseDown, Point{20, 15}, 0));
  events.post(*events.createMouseEvent(nullptr, EventType::leftMouseUp, Point{300, 300}, 0));
  EXPECT_EQ(testing::state(*desktop).at("pressed").at("go"), 2);
}

TEST_F(SimEventsTest, TypingGoesThroughEachValueFilter) {
  // The fourth case has 15 plain characters and then an emoji that takes units 16 and 17. The
  // first event ends with one half of the pair and the second begins with the other, so the halves
  // must be joined before the text is read as characters. The pin case reads back one bullet for
  // each of its six characters, not the text typed.
  struct Case {
    const char* id;
    double y;
    const char* typed;
    const char* reads;
  };
  // The text is longer than one 16-unit event, and the emoji straddles the
  // boundary between two events.
  for (const Case& c :
       {Case{"plain", 105, "The quick brown fox", "The quick brown fox"},
        Case{"trimmed", 155, "  The quick brown fox  ", "The quick brown fox"},
        Case{"newline", 205, "abc", "abc\n"},
        Case{"plain", 105, "0123456789abcde\U0001F600!", "0123456789abcde\U0001F600!"},
        Case{"pin", 255, "s3cr\u00e9t", "\u2022\u2022\u2022\u2022\u2022\u2022"}}) {
    click(50, c.y);
    // Select all and delete empty the field first. The cases share one desktop and plain is used
    // twice, so without this the first text would still be there when the second is typed.
    key(0, kFlagCommand);
    key(51);
    type(c.typed);
    EXPECT_EQ(value(c.id), c.reads) << c.id;
  }
}

TEST_F(SimEventsTest, SelectAllThenDeleteClearsAndDeleteAloneRemovesOneCharacter) {
  click(50, 105);
  type("h\u00e9llo");
  key(51);
  EXPECT_EQ(value("plain"), "h\u00e9ll");
  key(0, kFlagCommand);  // cmd+a selects everything; typing replaces it
  type("new");
  EXPECT_EQ(value("plain"), "new");
  key(0, kFlagCommand);
  key(51);
  EXPECT_EQ(value("plain"), "");
  key(51);  // nothing left to delete
  EXPECT_EQ(value("plain"), "");
}

TEST_F(SimEventsTest, PostedEventsAreRecordedWithTheirFields) {
  InputEvent down =
      *events.createMouseEvent(nullptr, EventType::rightMouseDown, Point{5, 6}, kMouseButtonRight);
  down.clickState = 2;
  down.userData = 77;
  events.post(down);
  InputEvent keyDown = *events.createKeyboardEvent(nullptr, 0, true);
  keyDown.unicode = u"Z";
  events.post(keyDown);
  InputEvent chord = *events.createKeyboardEvent(nullptr, 8, true);
  chord.flags = kFlagCommand;
  events.post(chord);

  const json::value posted = testing::state(*desktop).at("posted");
  ASSERT_EQ(posted.as_array().size(), 3u);
  // The whole object is compared, so an added or missing field fails too. x and y are written 5.0
  // and 6.0 because Boost.JSON doesn't hold a double equal to an integer.
  EXPECT_EQ(posted.at(0), boost::json::parse(R"({"type":"rightMouseDown","x":5.0,"y":6.0,"button":1,
                                                 "clickState":2,"flags":0,"userData":77})"));
  EXPECT_EQ(posted.at(1),
            boost::json::parse(R"({"type":"keyDown","keyCode":0,"unicode":"Z","characters":"Z",
                                                 "charactersIgnoringModifiers":"Z","flags":0,"userData":0})"));
  // No text was set on this event, so its characters come from the key code: key 8 gives c, even
  // with command held.
  EXPECT_EQ(posted.at(2).at("characters"), "c");
  ASSERT_EQ(control(*desktop, R"({"op":"clearPosted"})").at("ok"), true);
  EXPECT_TRUE(testing::state(*desktop).at("posted").as_array().empty());
}

// Runs a tap on its own thread and collects what it hears.
class TapRecorder {
 public:
  // The callback uses tap_, so the thread that runs the tap starts after tap_ is assigned. When no
  // tap can be made, tap_ stays null, no thread starts, and created() tells the caller.
  TapRecorder(Events& events, std::uint64_t mask) {
    tap_ = events.createListenOnlyTap(mask, [this](EventType type, const InputEvent& e) {
      std::lock_guard<std::mutex> lock(m_);
      heard_.emplace_back(type, e);
      threads_.push_back(std::this_thread::get_id());
      // A notice doesn't depend on the mask: the test for it asks for keyDown alone and still gets
      // one. The tap's state is read before it is switched on again, so enabledAfterNotice_ shows
      // whether the desktop had really disabled it.
      if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        enabledAfterNotice_ = tap_->isEnabled();
        tap_->setEnabled(true);
      }
      cv_.notify_all();
    });
    if (tap_)
      thread_ = std::thread([this] {
        // Written without the lock, but before run() can deliver an event. A reader that takes m_
        // after an event was recorded therefore sees it.
        runner_ = std::this_thread::get_id();
        tap_->run();
      });
  }
  // The thread uses the members, so it is stopped and joined before they go. stop() comes first
  // because join waits for run() to return.
  ~TapRecorder() {
    if (tap_) tap_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool created() const { return tap_ != nullptr; }
  // Waits up to five seconds for count events and returns a copy of everything heard. After a
  // time-out the copy is shorter, so callers check its size before they index it.
  std::vector<std::pair<EventType, InputEvent>> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return heard_.size() >= count; });
    return heard_;
  }
  // True as well when nothing was heard, so call it after waitFor. The second condition rules out
  // delivery on the caller's thread.
  bool allOnTheTapThread() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto id : threads_)
      if (id != runner_ || id == std::this_thread::get_id()) return false;
    return true;
  }
  // Empty until a notice comes, so comparing it with false also fails if none did. Read it after
  // waitFor, whose lock orders the read after the write.
  std::optional<bool> enabledAfterNotice_;

 private:
  std::unique_ptr<EventTap> tap_;
  std::thread thread_;
  std::thread::id runner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<EventType, InputEvent>> heard_;
  std::vector<std::thread::id> threads_;
};

TEST_F(SimEventsTest, TapHearsPostedAndUserInputInOrderOnItsOwnThread) {
  const std::uint64_t mask =
      eventMaskBit(EventType::leftMouseDown) | eventMaskBit(EventType::keyDown);
  TapRecorder tap(events, mask);
  ASSERT_TRUE(tap.created());
  InputEvent marked =
      *events.createMouseEvent(nullptr, EventType::leftMouseDown, Point{300, 300}, 0);
  marked.userData = 42;
  events.post(marked);
  events.post(
      *events.createMouseEvent(nullptr, EventType::mouseMoved, Point{1, 1}, 0));  // not in the mask
  // leftMouseUp isn't in the mask either, so two of the five events sent are dropped and three are
  // heard, in the order they were sent.
  ASSERT_EQ(control(*desktop, R"({"op":"userInput","events":[
      {"type":"keyDown","keyCode":0,"characters":"a"},
      {"type":"leftMouseUp","x":1,"y":1},
      {"type":"leftMouseDown","x":7,"y":8,"clickState":1}]})")
                .at("ok"),
            true);
  const auto heard = tap.waitFor(3);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].first, EventType::leftMouseDown);
  EXPECT_EQ(heard[0].second.userData, 42);  // the marker reaches the tap
  EXPECT_EQ(heard[1].first, EventType::keyDown);
  EXPECT_EQ(heard[1].second.characters, "a");
  EXPECT_EQ(heard[2].second.location, (Point{7, 8}));
  EXPECT_TRUE(tap.allOnTheTapThread());
}

TEST_F(SimEventsTest, TapDisabledNoticesAndLostEvents) {
  TapRecorder tap(events, eventMaskBit(EventType::keyDown));
  ASSERT_TRUE(tap.created());
  ASSERT_EQ(control(*desktop, R"({"op":"tapDisabled","reason":"userInput"})").at("ok"), true);
  const auto heard = tap.waitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, EventType::tapDisabledByUserInput);
  EXPECT_EQ(tap.enabledAfterNotice_, false);
  // The callback re-enabled it, so later events arrive again.
  key(3);
  // key() posts a press and a release, but the mask has only keyDown, so one event joins the
  // notice and makes two.
  EXPECT_EQ(tap.waitFor(2).size(), 2u);
  EXPECT_EQ(control(*desktop, R"({"op":"tapDisabled","reason":"lunch"})").at("error"),
            R"(reason: must be "timeout" or "userInput")");
}

TEST_F(SimEventsTest, NoTapWithoutInputMonitoringOrWhenTapsFail) {
  ASSERT_EQ(control(*desktop, R"({"op":"update","system":{"tap":"fails"}})").at("ok"), true);
  EXPECT_FALSE(events.createListenOnlyTap(~0ull, [](EventType, const InputEvent&) {}));
  // tap goes back to ok here, so the missing listen access is the one reason left for the refusal.
  ASSERT_EQ(
      control(*desktop, R"({"op":"update","system":{"tap":"ok","listenAccess":false}})").at("ok"),
      true);
  EXPECT_FALSE(events.createListenOnlyTap(~0ull, [](EventType, const InputEvent&) {}));
  EXPECT_FALSE(events.preflightListenAccess());
}

}  // namespace
}  // namespace torvix::platform::sim
