// The AT-SPI accessibility service against the GTK widget factory on a test
// desktop of its own: elements and their identity, the attributes the helper
// reads, actions, value setting, focus, hit testing, and the result codes of
// a frozen, a vanished and an unreachable application.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atspi/atspi-constants.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include "linux/atspi_bus.hpp"
#include "linux/atspi_element.hpp"
#include "linux/atspi_roles.hpp"
#include "linux/linux_services.hpp"
#include "support/test_desktop.hpp"

#ifndef TORVIX_GTK_APP_BINARY
#define TORVIX_GTK_APP_BINARY ""
#endif

namespace torvix::testing {
namespace {

using platform::AXError;
using platform::AXNumber;
using platform::AXValue;
using platform::Element;
using platform::atspi::AtspiAccessibility;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // Copies the old value before changing anything, because the pointer from getenv may no longer
  // hold it after setenv. With value "b" over an existing "a", old_ keeps "a" and the variable
  // reads "b"; with nullopt the variable is removed.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found: a variable that was set gets its old text, even an empty
  // one, and a variable that was unset is removed again. Nested scopes for one name unwind
  // correctly as long as the inner one ends first.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of a scope that never changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive this object;
  // a string literal does.
  const char* name_;
  // Empty means the variable was not set before, which differs from a variable set to an empty
  // string.
  std::optional<std::string> old_;
};

// Folds a failed read and a value of another type into nullopt, while an empty string stays a
// value. Comparing the result with a literal therefore checks the error, the type and the text at
// once.
std::optional<std::string> stringOf(const platform::AttributeResult& r) {
  if (r.error != AXError::success || r.value.string() == nullptr) return std::nullopt;
  return *r.value.string();
}

// Booleans are carried as numbers too, so true reads as 1.0 and false as 0.0. A failed read is
// nullopt and equals neither, so a test for 0.0 cannot pass by way of an error.
std::optional<double> numberOf(const platform::AttributeResult& r) {
  if (r.error != AXError::success || r.value.number() == nullptr) return std::nullopt;
  return r.value.number()->value;
}

// A GTK application on a desktop of its own, with the service looking at it.
class AppOnDesktop : public ::testing::Test {
 protected:
  // Runs in a fixed order: launch the program, connect to the display, make the service on that
  // connection, wait for the accessibility bus, then wait for a window. A failed ASSERT leaves
  // just this function, so a caller has to check for fatal failures itself. On success
  // application_ and window_ are set.
  void start(const std::string& binary) {
    app_ = &desktop_.launch(binary);
    display_ = desktop_.connect();
    ASSERT_NE(display_, nullptr);
    ax_ = platform::atspi::makeAccessibility(*display_);
    ASSERT_TRUE(eventually([&] { return ax_->isProcessTrusted(); }, 20s)) << app_->stderrText();
    ASSERT_TRUE(eventually(
        [&] {
          // Made anew on each attempt, so that the application and window kept at the end come
          // from the attempt that succeeded.
          application_ = ax_->createApplication(app_->pid());
          const AXValue windows = ax_->copyAttributeValue(application_, "AXWindows").value;
          // A failed read and an empty window list both mean "not yet"; the next line would
          // otherwise take the front of an empty array.
          if (windows.array() == nullptr || windows.array()->empty()) return false;
          window_ = *windows.array()->front().element();
          // Wait for the window to be laid out on screen, not only listed.
          return size(window_).width > 1;
        },
        20s))
        << diagnosis();
  }

  // Streamed into a failing assertion, so it is built only when the wait for the window has run
  // out. It gathers the application element, the error of its window list, the applications the
  // service sees and the program's own stderr, which together show at which stage the start got
  // stuck.
  std::string diagnosis() {
    // The reference is null when the wait ended before an application element was ever stored.
    std::string text =
        application_.ref() != nullptr ? application_.ref()->debugDescription() : "no application";
    text +=
        " windows: " +
        std::to_string(platform::code(ax_->copyAttributeValue(application_, "AXWindows").error));
    // Shows whether the process is on the accessibility bus under another pid or name, or not
    // there at all.
    for (const platform::AccessibleApplication& a : ax_->accessibleApplications())
      text += " [" + std::to_string(a.pid) + " " + a.name + "]";
    return text + " pid " + std::to_string(app_->pid()) + " " + app_->stderrText();
  }

  // A failed read becomes "", so a search passes over an element it cannot read instead of
  // stopping. Tests that care about the error read the attribute directly.
  std::string role(const Element& e) {
    return stringOf(ax_->copyAttributeValue(e, "AXRole")).value_or("");
  }
  std::string title(const Element& e) {
    return stringOf(ax_->copyAttributeValue(e, "AXTitle")).value_or("");
  }
  // Without a size in the answer this returns a default Size. The start-up wait relies on that:
  // its test for a width above 1 then fails and the window is read again.
  platform::Size size(const Element& e) {
    const AXValue v = ax_->copyAttributeValue(e, "AXSize").value;
    return v.size() != nullptr ? *v.size() : platform::Size{};
  }
  // A failed read gives a default Point, which cannot be told from a real position of the same
  // value, so check the element first where the difference matters.
  platform::Point position(const Element& e) {
    const AXValue v = ax_->copyAttributeValue(e, "AXPosition").value;
    return v.point() != nullptr ? *v.point() : platform::Point{};
  }
  // An element whose children cannot be read looks like a leaf here, so searches built on this
  // skip its subtree without a word.
  std::vector<Element> children(const Element& e) {
    std::vector<Element> out;
    const AXValue v = ax_->copyAttributeValue(e, "AXChildren").value;
    if (v.array() == nullptr) return out;
    for (const AXValue& child : *v.array()) out.push_back(*child.element());
    return out;
  }
  // Every element below `root` that passes `match`, breadth first.
  std::vector<Element> findAll(const Element& root,
                               const std::function<bool(const Element&)>& match) {
    // Matches are collected in breadth-first order, and the root itself is tested first. Tests
    // that pick a match by index depend on this order.
    std::vector<Element> found;
    std::deque<Element> queue{root};
    // The limit bounds the search on a very large tree, or on one that changes or loops while it
    // is read. Elements past the first 2000 visited are left out of the result without an error.
    for (int visited = 0; !queue.empty() && visited < 2000; ++visited) {
      // Copied before pop_front, which destroys the element at the front of the queue.
      Element e = queue.front();
      queue.pop_front();
      if (match(e)) found.push_back(e);
      for (Element& child : children(e)) queue.push_back(std::move(child));
    }
    return found;
  }
  // An empty titleText accepts any title, and index counts matches in breadth-first order from
  // window_. With two matches, index 1 gives the second and index 2 an empty Element. Callers that
  // go on to use the result should assert that it is not empty, so that a missing widget is
  // reported as such.
  Element find(const std::string& roleName, const std::string& titleText, std::size_t index = 0) {
    std::vector<Element> all = findAll(window_, [&](const Element& e) {
      return role(e) == roleName && (titleText.empty() || title(e) == titleText);
    });
    return index < all.size() ? all[index] : Element();
  }

  TestDesktop desktop_;
  // The service finds the accessibility bus as the helper does, on the X
  // display or else through the session bus of the desktop.
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", desktop_.busAddress()};
  // An address inherited from the surrounding session could otherwise lead the service to the
  // accessibility bus of that session instead of the test desktop's.
  ScopedEnv noAddress_{"AT_SPI_BUS_ADDRESS", std::nullopt};
  // Points at the program object that desktop_ handed out, and is not owned here. It is null until
  // start() has run.
  ChildProgram* app_ = nullptr;
  // Declared before ax_, which is made from this connection: members are destroyed in reverse
  // order, so the service goes first and the connection after it.
  std::unique_ptr<platform::x11::Connection> display_;
  std::unique_ptr<AtspiAccessibility> ax_;
  // The two elements are declared after the service and so are released before it.
  Element application_;
  Element window_;
};

class WidgetFactory : public AppOnDesktop {
 protected:
  // The wrapper turns a fatal failure inside start() into one of SetUp, and GoogleTest then skips
  // the test body, which would otherwise use a missing window or service.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(widgetFactoryBinary())); }
};

TEST_F(WidgetFactory, ElementsAreNamedByBusAndPathAndKnowTheirApplication) {
  EXPECT_EQ(role(application_), "AXApplication");
  EXPECT_EQ(title(application_), "gtk3-widget-factory");
  EXPECT_EQ(role(window_), "AXWindow");
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(window_, "AXSubrole")), "AXStandardWindow");

  // The parent of a window is the application element made from the pid.
  const platform::AttributeResult parent = ax_->copyAttributeValue(window_, "AXParent");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(parent.value.element(), nullptr);
  EXPECT_EQ(*parent.value.element(), ax_->createApplication(app_->pid()));
  // The application is the top of the tree, so asking for its parent is answered as an attribute
  // it does not have, not as an empty value.
  EXPECT_EQ(ax_->copyAttributeValue(application_, "AXParent").error, AXError::attributeUnsupported);

  // Handles read twice are equal, hash alike, and name the same object.
  const Element button = find("AXButton", "Sans Regular");
  ASSERT_TRUE(button);
  // The second search walks the tree again and reads its children afresh, so the two handles come
  // from separate answers of the application.
  const Element again = find("AXButton", "Sans Regular");
  EXPECT_EQ(button, again);
  EXPECT_EQ(button.hash(), again.hash());
  EXPECT_FALSE(button == find("AXButton", "link button"));
  EXPECT_EQ(button.as<platform::atspi::AtspiElement>()->object().path,
            again.as<platform::atspi::AtspiElement>()->object().path);

  // A deep element's window is the top-level window; a window has none above it.
  const platform::AttributeResult window = ax_->copyAttributeValue(button, "AXWindow");
  ASSERT_NE(window.value.element(), nullptr);
  EXPECT_EQ(*window.value.element(), window_);
  EXPECT_EQ(ax_->copyAttributeValue(window_, "AXWindow").error, AXError::attributeUnsupported);

  EXPECT_EQ(ax_->getPid(button).pid, app_->pid());
  EXPECT_EQ(ax_->getPid(application_).pid, app_->pid());
  // The system-wide element stands for no single process, so there is no pid to give.
  EXPECT_EQ(ax_->getPid(ax_->createSystemWide()).error, AXError::illegalArgument);

  bool listed = false;
  for (const platform::AccessibleApplication& a : ax_->accessibleApplications())
    listed = listed || (a.pid == app_->pid() && a.name == "gtk3-widget-factory");
  EXPECT_TRUE(listed);
}

TEST_F(WidgetFactory, HandlesOfAnotherKindOrWithABadTimeOutAreRefused) {
  EXPECT_EQ(ax_->setMessagingTimeout(Element(), 1.0), AXError::illegalArgument);
  EXPECT_EQ(ax_->copyAttributeValue(Element(), "AXRole").error, AXError::illegalArgument);
  // A negative number, not-a-number and infinity. NaN needs a check of its own, since a test such
  // as "less than zero" is false for it.
  for (double bad : {-1.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(ax_->setMessagingTimeout(window_, bad), AXError::illegalArgument) << bad;
  // A handle of another service (another bus) is no element of this one.
  std::unique_ptr<AtspiAccessibility> other = platform::atspi::makeAccessibility(*display_);
  EXPECT_EQ(other->copyAttributeValue(window_, "AXRole").error, AXError::illegalArgument);
  // Equal pids are not enough for equality: application elements from two services differ even
  // when they name the same process.
  EXPECT_FALSE(other->createApplication(app_->pid()) == application_);
}

TEST_F(WidgetFactory, AttributesReadInThePlatformsVocabulary) {
  // Toggle buttons: enabled and disabled, value from the checked state.
  const std::vector<Element> toggles = findAll(window_, [&](const Element& e) {
    return role(e) == "AXCheckBox" && title(e) == "togglebutton";
  });
  // Fatal, because the lines below index up to toggles[2]. By their position in the search the
  // first is enabled and unchecked, the second disabled and the third checked, so a change in
  // search order would break these checks.
  ASSERT_EQ(toggles.size(), 4U);
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(toggles[0], "AXSubrole")), "AXToggle");
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(toggles[0], "AXEnabled")), 1.0);
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(toggles[1], "AXEnabled")), 0.0);
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(toggles[0], "AXValue")), 0.0);
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(toggles[2], "AXValue")), 1.0);
  // The value 1.0 alone would not tell a boolean from a count, so the flag is checked as well.
  EXPECT_TRUE(ax_->copyAttributeValue(toggles[0], "AXEnabled").value.number()->isBoolean);

  // Text: an entry's value is its text, its placeholder the toolkit's attribute.
  const Element withPlaceholder =
      findAll(window_, [&](const Element& e) {
        // If no field matches, at(0) throws instead of reading past the end, and GoogleTest
        // reports the exception as a failure of this test.
        return role(e) == "AXTextField" &&
               stringOf(ax_->copyAttributeValue(e, "AXPlaceholderValue")) ==
                   "Click icon to change mode";
      }).at(0);
  // An empty entry is a successful read of "". The placeholder must not show up as the value, and
  // a failed read would be nullopt and fail here.
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(withPlaceholder, "AXValue")), "");
  const Element label = find("AXStaticText", "Inset");
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(label, "AXValue")), "Inset");

  // Geometry in screen points: the label lies inside its window.
  const platform::Rect frame = platform::Rect{position(window_), size(window_)};
  const platform::Point labelAt = position(label);
  EXPECT_TRUE(frame.contains(labelAt)) << labelAt.x << "," << labelAt.y;
  const platform::AttributeResult rect = ax_->copyAttributeValue(label, "AXFrame");
  ASSERT_NE(rect.value.rect(), nullptr);
  // AXFrame and AXPosition must agree on the same origin, so a caller may use either one.
  EXPECT_EQ(rect.value.rect()->origin, labelAt);

  // Items of a closed menu are off screen: far outside every display, 1x1.
  const Element hidden = find("AXMenuItem", "Donald Duck");
  ASSERT_TRUE(hidden);
  // INT_MIN is -2147483648, which a double holds exactly, so comparing for equality is sound here.
  EXPECT_EQ(position(hidden).x, static_cast<double>(INT_MIN));
  EXPECT_EQ(size(hidden).width, 1.0);

  // What an element does not offer reads as the platform says it.
  const Element group = find("AXGroup", "");
  EXPECT_EQ(ax_->copyAttributeValue(group, "AXValue").error, AXError::attributeUnsupported);
  EXPECT_EQ(ax_->copyAttributeValue(group, "AXNoSuchAttribute").error,
            AXError::attributeUnsupported);
  EXPECT_EQ(ax_->copyAttributeValue(group, "AXMinimized").error, AXError::attributeUnsupported);
  // Two kinds of absence are kept apart: noValue means the attribute is known but this element has
  // nothing in it, while attributeUnsupported means the element does not offer it.
  EXPECT_EQ(ax_->copyAttributeValue(group, "AXIdentifier").error, AXError::noValue);
  EXPECT_EQ(ax_->copyAttributeValue(group, "AXDOMIdentifier").error, AXError::attributeUnsupported);
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(window_, "AXMinimized")), 0.0);
}

TEST_F(WidgetFactory, PressSetValueAndTheirRefusals) {
  const Element toggle = find("AXCheckBox", "togglebutton");
  const std::vector<std::string> names = ax_->copyActionNames(toggle).names;
  // Fatal, because calling front() on an empty list is undefined.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "AXPress");
  // Success means the press was accepted; the application may change its state a little later,
  // which is why the new value is polled for and not read once.
  ASSERT_EQ(ax_->performAction(toggle, "AXPress"), AXError::success);
  EXPECT_TRUE(
      eventually([&] { return numberOf(ax_->copyAttributeValue(toggle, "AXValue")) == 1.0; }));
  // A press was accepted on this same toggle above, so the refusal concerns the action and not the
  // element.
  EXPECT_EQ(ax_->performAction(toggle, "AXShowMenu"), AXError::actionUnsupported);
  EXPECT_EQ(ax_->performAction(find("AXGroup", ""), "AXPress"), AXError::actionUnsupported);
  EXPECT_EQ(ax_->copyActionNames(window_).names, std::vector<std::string>{"AXRaise"});

  // An editable entry takes new text; a button's value cannot be set.
  const Element entry = findAll(window_, [&](const Element& e) {
                          // The text alone may fit more than one field; the enabled check leaves
                          // out those that would refuse input.
                          return role(e) == "AXTextField" &&
                                 stringOf(ax_->copyAttributeValue(e, "AXValue")) == "entry" &&
                                 numberOf(ax_->copyAttributeValue(e, "AXEnabled")) == 1.0;
                        }).at(0);
  EXPECT_TRUE(ax_->isAttributeSettable(entry, "AXValue").settable);
  // The accented letters make characters and bytes differ: the text has 11 characters but takes 13
  // bytes in UTF-8. A length counted in the wrong unit would cut the text short or leave part of
  // the old one behind.
  ASSERT_EQ(ax_->setAttributeValue(entry, "AXValue", AXValue("héllo wörld")), AXError::success);
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(entry, "AXValue")), "héllo wörld");
  EXPECT_FALSE(ax_->isAttributeSettable(toggle, "AXValue").settable);
  EXPECT_EQ(ax_->setAttributeValue(toggle, "AXValue", AXValue("x")), AXError::attributeUnsupported);

  // A slider takes a number.
  const Element slider = find("AXSlider", "");
  EXPECT_TRUE(ax_->isAttributeSettable(slider, "AXValue").settable);
  ASSERT_EQ(ax_->setAttributeValue(slider, "AXValue", AXValue(AXNumber::ofInt(25))),
            AXError::success);
  // Read once without polling, so a successful set has to be visible to the very next read.
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(slider, "AXValue")), 25.0);
  EXPECT_EQ(ax_->setAttributeValue(slider, "AXValue", AXValue(AXNumber::ofDouble(std::nan("")))),
            AXError::illegalArgument);
}

TEST_F(WidgetFactory, FocusAndTheElementUnderAPoint) {
  const Element entry = findAll(window_, [&](const Element& e) {
                          return role(e) == "AXTextField" &&
                                 stringOf(ax_->copyAttributeValue(e, "AXValue")) == "entry" &&
                                 numberOf(ax_->copyAttributeValue(e, "AXEnabled")) == 1.0;
                        }).at(0);
  const Element systemWide = ax_->createSystemWide();
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(systemWide, "AXRole")), "AXSystemWide");

  // Keyboard focus belongs to the active window, so the test waits for that before it moves the
  // focus to the entry.
  ASSERT_TRUE(eventually(
      [&] { return numberOf(ax_->copyAttributeValue(window_, "AXFocused")) == 1.0; }, 10s));
  ASSERT_EQ(ax_->setAttributeValue(entry, "AXFocused", AXValue::boolean(true)), AXError::success);
  EXPECT_TRUE(
      eventually([&] { return numberOf(ax_->copyAttributeValue(entry, "AXFocused")) == 1.0; }));
  // Read after the entry has reported the focus, so the system-wide answer is compared with a
  // settled state. The checks then go from the element to its application and to its window, and
  // the three must agree.
  const AXValue focused = ax_->copyAttributeValue(systemWide, "AXFocusedUIElement").value;
  ASSERT_NE(focused.element(), nullptr);
  EXPECT_EQ(*focused.element(), entry);
  const AXValue front = ax_->copyAttributeValue(systemWide, "AXFocusedApplication").value;
  ASSERT_NE(front.element(), nullptr);
  EXPECT_EQ(*front.element(), application_);
  const AXValue focusedWindow = ax_->copyAttributeValue(application_, "AXFocusedWindow").value;
  ASSERT_NE(focusedWindow.element(), nullptr);
  EXPECT_EQ(*focusedWindow.element(), window_);
  EXPECT_EQ(numberOf(ax_->copyAttributeValue(window_, "AXMain")), 1.0);

  // The toolkit answers with the direct child under a point; the service
  // drills down to the deepest element, from the desktop or the application.
  const Element button = find("AXButton", "Sans Regular");
  // Aims at the middle of the button, away from edges shared with its neighbours. With x 100 and
  // width 40 the point lies at 120.
  const platform::Point at = position(button);
  const platform::Size extent = size(button);
  const float x = static_cast<float>(at.x + extent.width / 2);
  const float y = static_cast<float>(at.y + extent.height / 2);
  const platform::ElementResult fromDesktop = ax_->copyElementAtPosition(systemWide, x, y);
  ASSERT_EQ(fromDesktop.error, AXError::success);
  EXPECT_EQ(fromDesktop.element, button)
      << role(fromDesktop.element) << " " << title(fromDesktop.element);
  EXPECT_EQ(ax_->copyElementAtPosition(application_, x, y).element, button);
  // A point where no application has a window is an ordinary miss, reported as noValue and not as
  // a failure.
  EXPECT_EQ(ax_->copyElementAtPosition(systemWide, 5000, 5000).error, AXError::noValue);
}

// The way down a hit test hands over is the element's chain of parents below
// its window, the element last: what the recording's snapshot asks for at
// once instead of walking up. Points on several kinds of widget, among them
// some inside the notebook, whose hidden pages GTK 3 leaves to a search.
TEST_F(WidgetFactory, AHitTestHandsOverTheWayDownItWent) {
  const Element systemWide = ax_->createSystemWide();
  int checked = 0;
  for (const char* kind : {"AXButton", "AXTextField", "AXCheckBox", "AXSlider", "AXStaticText"}) {
    int ofKind = 0;
    // The size filter drops elements reported as 1x1, as the items of a closed menu are, since
    // they have no useful middle to point at.
    for (const Element& target : findAll(window_, [&](const Element& e) {
           return role(e) == kind && size(e).width > 4 && size(e).height > 4;
         })) {
      const platform::Point at = position(target);
      const platform::Size extent = size(target);
      const float x = static_cast<float>(at.x + extent.width / 2);
      const float y = static_cast<float>(at.y + extent.height / 2);
      const platform::HitResult hit = ax_->copyElementAndPathAtPosition(systemWide, x, y);
      const platform::ElementResult plain = ax_->copyElementAtPosition(systemWide, x, y);
      // Both forms of the hit test must agree even when nothing is found, so the errors are
      // compared before a miss is skipped.
      ASSERT_EQ(hit.error, plain.error);
      if (hit.error != AXError::success) continue;
      // Compared with the plain hit test and not with target, because something else may lie over
      // the middle of the target, or deeper inside it.
      EXPECT_EQ(hit.element, plain.element) << kind << " at " << x << "," << y;
      ASSERT_FALSE(hit.path.empty()) << kind;
      EXPECT_EQ(hit.path.back(), hit.element);
      std::vector<Element> up;
      // Rebuilds the path independently by climbing the parents. Each node is put in front, so the
      // order ends up top down: for a button in a box in the window, up becomes box, button. The
      // walk ends at window_, which is left out, or at an element without a parent.
      for (Element node = hit.element; node && !(node == window_);) {
        up.insert(up.begin(), node);
        const AXValue parent = ax_->copyAttributeValue(node, "AXParent").value;
        node = parent.element() != nullptr ? *parent.element() : Element();
      }
      EXPECT_EQ(hit.path, up) << kind << " at " << x << "," << y << ": " << hit.path.size()
                              << " nodes handed over, " << up.size() << " below the window";
      ++checked;
      // Counts successful hits alone and leaves the inner loop, so the next kind still gets its
      // turn. Five kinds with at most four each give at most 20 points.
      if (++ofKind == 4) break;  // a few of each kind are enough
    }
  }
  // Misses are skipped above, so without this floor the test could pass with hardly any path
  // compared.
  EXPECT_GE(checked, 8);
  // Where nothing is hit there is no way down either.
  const platform::HitResult nothing = ax_->copyElementAndPathAtPosition(systemWide, 5000, 5000);
  EXPECT_EQ(nothing.error, AXError::noValue);
  EXPECT_TRUE(nothing.path.empty());
}

TEST_F(WidgetFactory, RaiseActivatesTheWindow) {
  ASSERT_TRUE(eventually(
      [&] { return numberOf(ax_->copyAttributeValue(window_, "AXFocused")) == 1.0; }, 10s));
  // Another application's window comes up and takes the focus.
  ChildProgram& other = desktop_.launch(TORVIX_GTK_APP_BINARY);
  // Waits for the program's own message first, so a slow launch shows up here and not as a focus
  // problem below.
  ASSERT_TRUE(other.waitForStderr("ready", 20s));
  ASSERT_TRUE(eventually(
      [&] { return numberOf(ax_->copyAttributeValue(window_, "AXFocused")) == 0.0; }, 10s));
  // The window has just been seen without the focus, so its return afterwards can be put down to
  // this call.
  ASSERT_EQ(ax_->performAction(window_, "AXRaise"), AXError::success);
  EXPECT_TRUE(eventually(
      [&] { return numberOf(ax_->copyAttributeValue(window_, "AXFocused")) == 1.0; }, 10s));
  EXPECT_EQ(ax_->performAction(find("AXButton", "Sans Regular"), "AXRaise"),
            AXError::actionUnsupported);
}

TEST_F(WidgetFactory, HitTestingFindsTheItemOfAnOpenMenu) {
  // A combo box's menu opens in a pop-up of its own above the window.
  const Element combo = find("AXComboBox", "Left");
  ASSERT_TRUE(combo);
  ASSERT_EQ(ax_->performAction(combo, "AXPress"), AXError::success);
  Element item;
  // Polled because the menu opens some time after the press. Items of a closed menu sit at INT_MIN
  // with a size of 1x1, so both conditions wait for an item that is really on screen. The search
  // starts at the combo box, where its menu items are found.
  ASSERT_TRUE(eventually([&] {
    for (const Element& candidate :
         findAll(combo, [&](const Element& e) { return title(e) == "Right"; }))
      if (position(candidate).x > INT_MIN && size(candidate).width > 1) item = candidate;
    return static_cast<bool>(item);
  }));
  const platform::Point at = position(item);
  const platform::Size extent = size(item);
  const platform::ElementResult hit = ax_->copyElementAtPosition(
      ax_->createSystemWide(), static_cast<float>(at.x + extent.width / 2),
      static_cast<float>(at.y + extent.height / 2));
  ASSERT_EQ(hit.error, AXError::success);
  EXPECT_EQ(hit.element, item) << role(hit.element) << " " << title(hit.element);
}

TEST_F(WidgetFactory, AFrozenApplicationTimesOutInsteadOfReadingEmpty) {
  const Element button = find("AXButton", "Sans Regular");
  // Set before the process is stopped and kept to 0.3 seconds, so that the unanswered calls below
  // end soon.
  ASSERT_EQ(ax_->setMessagingTimeout(button, 0.3), AXError::success);
  const auto listed = [&] {
    for (const platform::AccessibleApplication& a : ax_->accessibleApplications())
      if (a.pid == app_->pid()) return a.name;
    return std::string("<not listed>");
  };
  // Confirms the name while the application still answers; the same check after SIGSTOP then shows
  // that the list does not lose it.
  ASSERT_EQ(listed(), "gtk3-widget-factory");
  ::kill(app_->pid(), SIGSTOP);
  // The workspace's list of applications still names it.
  EXPECT_EQ(listed(), "gtk3-widget-factory");
  // A name read must not come back as an empty title.
  for (const char* attribute : {"AXTitle", "AXRole", "AXChildren", "AXPosition", "AXValue"})
    EXPECT_EQ(ax_->copyAttributeValue(button, attribute).error, AXError::cannotComplete)
        << attribute;
  // An action follows the same rule as a read: silence is reported as cannotComplete, not as an
  // unsupported action or a vanished element.
  EXPECT_EQ(ax_->performAction(button, "AXPress"), AXError::cannotComplete);
  ::kill(app_->pid(), SIGCONT);
  // Once it answers again, so does every read, the late replies notwithstanding.
  EXPECT_TRUE(eventually([&] { return title(button) == "Sans Regular"; }, 10s));
  // Repeated because replies to the timed-out calls may still arrive. One taken for the answer to
  // a later call would show up as something other than the role.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(role(button), "AXButton");
}

TEST_F(WidgetFactory, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  const Element toggle = find("AXCheckBox", "togglebutton");
  const Element label = find("AXStaticText", "Inset");
  ASSERT_TRUE(toggle && label);
  // The worker threads just count mismatches; the expectation is made once, after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing t. The other names
    // are captured by reference, which holds because the threads are joined before those go out of
    // scope.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 read the toggle, 1 and 3 the label. The titles differ, so an answer
      // delivered to the wrong thread counts as wrong, out of 400 reads in all.
      const Element& mine = t % 2 == 0 ? toggle : label;
      const std::string expected = t % 2 == 0 ? "togglebutton" : "Inset";
      for (int i = 0; i < 100; ++i)
        if (stringOf(ax_->copyAttributeValue(mine, "AXTitle")) != expected) ++wrong;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WidgetFactory, AVanishedApplicationReadsAsInvalid) {
  const Element button = find("AXButton", "Sans Regular");
  const platform::Pid pid = app_->pid();
  app_->signal(SIGKILL);
  // Makes sure the process has ended before anything is read. The bus may notice the lost
  // connection slightly later, hence the polling that follows.
  ASSERT_TRUE(app_->waitForExit().has_value());
  EXPECT_TRUE(eventually([&] {
    return ax_->copyAttributeValue(button, "AXRole").error == AXError::invalidUIElement;
  }));
  EXPECT_EQ(ax_->copyAttributeValue(application_, "AXWindows").error, AXError::invalidUIElement);
  // An element made from the pid after the exit must give the same error as one kept from before.
  EXPECT_EQ(ax_->copyAttributeValue(ax_->createApplication(pid), "AXWindows").error,
            AXError::invalidUIElement);
}

class GtkProbe : public AppOnDesktop {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(TORVIX_GTK_APP_BINARY)); }

  // Returns an element only if exactly one carries the identifier. None and several both give an
  // empty Element, so a duplicate identifier fails the caller's check instead of quietly picking
  // one.
  Element byIdentifier(const std::string& id) {
    std::vector<Element> found = findAll(window_, [&](const Element& e) {
      return stringOf(ax_->copyAttributeValue(e, "AXIdentifier")) == id;
    });
    return found.size() == 1 ? found.front() : Element();
  }
};

TEST_F(GtkProbe, APasswordEntryIsASecureTextFieldAndIdsAreIdentifiers) {
  EXPECT_EQ(title(window_), "Torvix GTK Probe");
  const Element password = byIdentifier("password");
  ASSERT_TRUE(password);
  EXPECT_EQ(role(password), "AXTextField");
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(password, "AXSubrole")), "AXSecureTextField");
  const Element name = byIdentifier("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(role(name), "AXTextField");
  // A plain entry has the same role as the password field; the missing subrole is what tells them
  // apart.
  EXPECT_EQ(ax_->copyAttributeValue(name, "AXSubrole").error, AXError::noValue);
  EXPECT_EQ(stringOf(ax_->copyAttributeValue(name, "AXPlaceholderValue")), "Your name");
  EXPECT_EQ(role(byIdentifier("greet")), "AXButton");
}

TEST_F(GtkProbe, TypedNameAndPressReachTheApplication) {
  const Element name = byIdentifier("name");
  const Element greet = byIdentifier("greet");
  ASSERT_TRUE(name && greet);
  ASSERT_EQ(ax_->setAttributeValue(name, "AXValue", AXValue("Ada")), AXError::success);
  ASSERT_EQ(ax_->performAction(greet, "AXPress"), AXError::success);
  // The application's own output proves that the text and the press arrived, independently of what
  // the service reads back.
  EXPECT_TRUE(app_->waitForStderr("greeted Ada"));
  // The label is looked up again on each attempt, so a replaced element would not matter.
  EXPECT_TRUE(eventually([&] { return title(byIdentifier("status")) == "Hello, Ada"; }));
}

TEST_F(GtkProbe, ADirectConnectionIsUsedOnlyWithTheApplicationsOwnProcess) {
  // A bus connection separate from the one inside ax_, so the calls below are made without the
  // service's help.
  std::unique_ptr<platform::atspi::Bus> bus =
      platform::atspi::openAccessibilityBus(*display_, 1000);
  ASSERT_NE(bus, nullptr);
  const platform::atspi::ObjectRef root{window_.as<platform::atspi::AtspiElement>()->object().bus,
                                        platform::atspi::kRootPath};
  platform::atspi::CallResult r =
      bus->call(root, platform::atspi::kApplication, "GetApplicationBusAddress", 1000);
  ASSERT_EQ(r.error, AXError::success) << r.errorName;
  const std::optional<std::string> address = platform::atspi::Reader(r.reply.get()).string();
  // A prefix test: rfind from position 0 can match only at the start of the string. Fatal, because
  // the address is dereferenced below.
  ASSERT_TRUE(address && address->rfind("unix:", 0) == 0) << address.value_or("");

  std::unique_ptr<platform::atspi::Bus> direct =
      platform::atspi::Bus::openDirect(*address, app_->pid(), 1000);
  ASSERT_NE(direct, nullptr);
  platform::atspi::CallResult name =
      direct->property(root, platform::atspi::kAccessible, "Name", 1000);
  // A real property read over the direct connection, since a connection that merely opened would
  // not show that the application answers on it.
  ASSERT_EQ(name.error, AXError::success) << name.errorName;
  // Another process at the address, or an address off this machine, is not used.
  EXPECT_EQ(platform::atspi::Bus::openDirect(*address, ::getpid(), 1000), nullptr);
  // The pid given is the right one, so the refusal comes from the kind of address.
  EXPECT_EQ(platform::atspi::Bus::openDirect("tcp:host=127.0.0.1,port=1", app_->pid(), 1000),
            nullptr);
}

TEST(AtspiTrust, GrantedWhenTheAccessibilityBusAnswers) {
  TestDesktop desktop;
  std::unique_ptr<platform::x11::Connection> display = desktop.connect();
  ASSERT_NE(display, nullptr);
  ScopedEnv noAddress("AT_SPI_BUS_ADDRESS", std::nullopt);
  {
    // No bus published and no session bus to start one: not trusted, and
    // every read says so.
    ScopedEnv noSession("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvix-test-bus");
    std::unique_ptr<AtspiAccessibility> ax = platform::atspi::makeAccessibility(*display);
    EXPECT_FALSE(ax->isProcessTrusted());
    // Asking with a prompt must not change the answer while no bus can be reached.
    EXPECT_FALSE(ax->isProcessTrustedWithPrompt(true));
    EXPECT_EQ(ax->copyAttributeValue(ax->createSystemWide(), "AXRole").error, AXError::apiDisabled);
    EXPECT_TRUE(ax->accessibleApplications().empty());
  }
  // The session bus starts the accessibility bus on request, with no
  // application on it yet.
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", desktop.busAddress());
  std::unique_ptr<AtspiAccessibility> ax = platform::atspi::makeAccessibility(*display);
  // The bus may still be starting when it is first asked for, so trust is polled for and not
  // expected at once.
  EXPECT_TRUE(eventually([&] { return ax->isProcessTrusted(); }, 10s));
}

TEST(AtspiRoles, MapToThePlatformsRoleNames) {
  using platform::atspi::mapRole;
  using platform::atspi::StateSet;
  StateSet none;
  StateSet multiLine;
  // A state is one bit, counted by its number; this number is below 32, so it falls in the first
  // word.
  multiLine.words[0] = 1U << ATSPI_STATE_MULTI_LINE;
  struct Case {
    AtspiRole role;
    // Refers to the sets declared above the table instead of copying them, so those must outlive
    // it.
    const StateSet& states;
    bool topLevel;
    std::string_view axRole;
    std::string_view subrole;
  };
  // The rows pair one AT-SPI role with different circumstances: a frame is a window at the top
  // level but a group inside one, and a text becomes a text area only with the multi-line state.
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, none, false, "AXButton", ""},
      {ATSPI_ROLE_TEXT, none, false, "AXTextField", ""},
      {ATSPI_ROLE_TEXT, multiLine, false, "AXTextArea", ""},
      {ATSPI_ROLE_ENTRY, none, false, "AXTextField", ""},
      {ATSPI_ROLE_PASSWORD_TEXT, none, false, "AXTextField", "AXSecureTextField"},
      {ATSPI_ROLE_FRAME, none, true, "AXWindow", "AXStandardWindow"},
      // Qt's framed widgets inside a window.
      {ATSPI_ROLE_FRAME, none, false, "AXGroup", ""},
      {ATSPI_ROLE_DIALOG, none, true, "AXWindow", "AXDialog"},
      {ATSPI_ROLE_DIALOG, none, false, "AXGroup", ""},
      {ATSPI_ROLE_WINDOW, none, true, "AXWindow", "AXFloatingWindow"},
      {ATSPI_ROLE_DOCUMENT_WEB, none, false, "AXWebArea", ""},
      {ATSPI_ROLE_TOGGLE_BUTTON, none, false, "AXCheckBox", "AXToggle"},
      {ATSPI_ROLE_PAGE_TAB, none, false, "AXRadioButton", "AXTabButton"},
      {ATSPI_ROLE_LABEL, none, false, "AXStaticText", ""},
      {ATSPI_ROLE_UNKNOWN, none, false, "AXUnknown", ""},
      {ATSPI_ROLE_FILLER, none, false, "AXGroup", ""},
  };
  for (const Case& c : cases) {
    const platform::atspi::RoleMapping m = mapRole(c.role, c.states, c.topLevel);
    EXPECT_EQ(m.role, c.axRole) << c.role;
    EXPECT_EQ(m.subrole, c.subrole) << c.role;
  }
  using platform::atspi::platformAction;
  EXPECT_EQ(platformAction("click"), "AXPress");
  // Spelled with a capital, unlike the other names here, so the mapping cannot rest on an exact
  // lower-case match.
  EXPECT_EQ(platformAction("Activate"), "AXPress");
  EXPECT_EQ(platformAction("press"), "AXPress");
  EXPECT_EQ(platformAction("menu"), "AXShowMenu");
  // An action name without a counterpart gives nullopt, so it is not passed off as a press.
  EXPECT_EQ(platformAction("expand or contract"), std::nullopt);
}

TEST(AtspiBus, FailuresMapToThePlatformsCodes) {
  using platform::atspi::errorFor;
  const std::pair<const char*, AXError> cases[] = {
      {DBUS_ERROR_NO_REPLY, AXError::cannotComplete},
      {DBUS_ERROR_TIMEOUT, AXError::cannotComplete},
      {DBUS_ERROR_UNKNOWN_OBJECT, AXError::invalidUIElement},
      {DBUS_ERROR_SERVICE_UNKNOWN, AXError::invalidUIElement},
      {DBUS_ERROR_NAME_HAS_NO_OWNER, AXError::invalidUIElement},
      {DBUS_ERROR_UNKNOWN_METHOD, AXError::attributeUnsupported},
      {DBUS_ERROR_UNKNOWN_INTERFACE, AXError::attributeUnsupported},
      {DBUS_ERROR_DISCONNECTED, AXError::apiDisabled},
      {DBUS_ERROR_INVALID_ARGS, AXError::illegalArgument},
      {DBUS_ERROR_FAILED, AXError::failure},
      {"org.example.Unheard", AXError::failure},
  };
  // The grouping matters to callers: no answer in time is cannotComplete, a missing object or
  // owner is invalidUIElement, and a name not known to the mapping falls back to failure.
  for (const auto& [name, expected] : cases) EXPECT_EQ(errorFor(name), expected) << name;
}

TEST(AtspiBus, AMalformedReferenceIsNoElementAndEndsNothing) {
  TestDesktop desktop;
  std::unique_ptr<platform::atspi::Bus> bus =
      platform::atspi::Bus::open(desktop.busAddress(), 1000);
  ASSERT_NE(bus, nullptr);
  using platform::atspi::ObjectRef;
  // What an application may answer in place of a reference.
  const ObjectRef malformed[] = {
      {"not a bus name", platform::atspi::kRootPath},
      {"", platform::atspi::kRootPath},
      {":1.1", "not/a/path"},
      {":1.1", ""},
  };
  // The first two references spoil the bus name and the last two the path, with the other half
  // well formed, so each half has to be checked. libdbus treats such arguments as a programming
  // error and may abort the process, so they must be caught before they reach it.
  for (const ObjectRef& o : malformed) {
    const platform::atspi::CallResult r =
        bus->call(o, platform::atspi::kAccessible, "GetRole", 1000);
    EXPECT_EQ(r.error, AXError::invalidUIElement) << o.bus << " " << o.path;
  }
  // Shows that the connection is still usable after the refused calls.
  const platform::atspi::CallResult ping =
      bus->call(ObjectRef{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_PEER, "Ping", 1000);
  EXPECT_EQ(ping.error, AXError::success) << ping.errorName;
}

TEST(AtspiBus, ADirectAddressListingSeveralIsNotTried) {
  // A listener off the unix: transport, named after a unix: address that
  // does not connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below, in
  // network byte order, which is why ntohs is applied.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  // D-Bus addresses may list several entries separated by semicolons, tried in turn. This one
  // begins with unix:, so looking at the prefix alone would accept it and the tcp entry would be
  // tried next.
  const std::string address = "unix:path=/nonexistent/torvix-direct;tcp:host=127.0.0.1,port=" +
                              std::to_string(ntohs(at.sin_port));

  EXPECT_EQ(platform::atspi::Bus::openDirect(address, ::getpid(), 1000), nullptr);
  pollfd pending{listener, POLLIN, 0};
  // The null result alone would not show whether a connection was attempted. One would wait in the
  // backlog, as nothing here accepts it, and make the listener readable; a zero wait returning 0
  // means none came.
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached " << address;
  ::close(listener);
}

TEST(AtspiBus, APeerThatNeverAnswersIsGivenUpWithinTheTimeOut) {
  // A socket of this very process, so that the direct connection's peer
  // check passes, which the kernel connects to while nobody accepts or answers.
  char dir[] = "/tmp/torvix-silent-XXXXXX";
  // mkdtemp writes the generated name over the X characters, so dir has to be a writable array and
  // not a pointer to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // snprintf cuts the path to the fixed size of sun_path. The path here has 32 characters and
  // fits.
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // Both return at all: the handshake used to be waited for without end.
  const std::string address = "unix:path=" + path;
  EXPECT_EQ(platform::atspi::Bus::open(address, 200), nullptr);
  // Passing this process's own pid takes the peer check out of the picture, so the null result
  // comes from the silence.
  EXPECT_EQ(platform::atspi::Bus::openDirect(address, ::getpid(), 200), nullptr);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace torvix::testing

namespace torvix::testing {
namespace {

// An application element made from a pid before that process is on the
// accessibility bus (an application just launched, as the helper makes one
// to wait for its first window) reads once the process has joined.
TEST(AtspiLateApplication, AnApplicationElementMadeBeforeTheApplicationJoinedReadsOnceItHas) {
  TestDesktop desktop;
  std::unique_ptr<platform::x11::Connection> display = desktop.connect();
  ASSERT_NE(display, nullptr);
  std::unique_ptr<platform::atspi::AtspiAccessibility> ax =
      platform::atspi::makeAccessibility(*display);
  // The shell keeps its pid when it becomes the application.
  ChildProgram& app = desktop.launch("/bin/sh", {"-c", "sleep 1; exec " + widgetFactoryBinary()});
  // Made once, while the shell still sleeps, and kept through the whole wait, unlike in start(),
  // which makes a new one on each attempt. The element must therefore find its application at the
  // time of a read, not when it is created.
  const platform::Element application = ax->createApplication(app.pid());
  EXPECT_TRUE(eventually(
      [&] {
        // Until the process has joined, the read gives no array, which counts as "not yet" and
        // leads to another try.
        const platform::AXValue windows = ax->copyAttributeValue(application, "AXWindows").value;
        return windows.array() != nullptr && !windows.array()->empty();
      },
      60s))
      << app.stderrText();
}

}  // namespace
}  // namespace torvix::testing
