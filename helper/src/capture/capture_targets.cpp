#include "capture/capture_targets.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_exclusions.hpp"
#include "capture/image_codec.hpp"
#include "capture/screen_capture.hpp"
#include "capture/single_frame.hpp"
#include "context/helper_context.hpp"
#include "permissions/permissions.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/selector.hpp"
#include "torvix/core/text.hpp"
#include "torvix/platform/window_server.hpp"

namespace torvix::Capture {

using platform::Rect;
using platform::RunningApplication;

const WindowInfo& ApplicationWindows::largest() const {
  const WindowInfo* best = &windows.front();
  for (const WindowInfo& w : windows) {
    // Strictly larger only, so the earliest of equal areas stays.
    if (w.frame.size.width * w.frame.size.height > best->frame.size.width * best->frame.size.height)
      best = &w;
  }
  return *best;
}

std::vector<platform::DisplayId> activeDisplays(HelperContext& context) {
  return context.desktop.windowServer.activeDisplays();
}

json::object intRect(const Rect& rect) {
  const auto whole = [](double v) -> std::int64_t {
    // std::round rounds halves away from zero; values no display can have
    // (not finite, beyond 64 bits) become 0 rather than undefined.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) return 0;
    return static_cast<std::int64_t>(std::round(v));
  };
  if (rect.isNull()) return json::object{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
  return json::object{{"x", whole(rect.origin.x)},
                      {"y", whole(rect.origin.y)},
                      {"width", whole(rect.size.width)},
                      {"height", whole(rect.size.height)}};
}

namespace {

// The window number of an entry as a window id, when it is one.
std::optional<platform::WindowId> windowNumber(const platform::WindowInfo& entry) {
  if (!entry.number || *entry.number < 0 ||
      *entry.number > std::numeric_limits<platform::WindowId>::max()) {
    return std::nullopt;
  }
  return static_cast<platform::WindowId>(*entry.number);
}

// Checked in this order: layer 0, not excluded, not the helper's own, larger
// than 1 by 1 point.
bool listable(HelperContext& context, const platform::WindowInfo& entry, platform::Pid ownPid) {
  if (!entry.layer || *entry.layer != 0) return false;
  const std::optional<platform::WindowId> number = windowNumber(entry);
  if (!number || isExcludedWindow(context, *number)) return false;
  if (!entry.ownerPid || *entry.ownerPid == ownPid) return false;
  return entry.bounds && entry.bounds->size.width > 1 && entry.bounds->size.height > 1;
}

std::string utf8(const std::optional<std::string>& s) {
  return s ? text::toValidUtf8(*s) : std::string();
}

std::string labelOf(const RunningApplication& app) {
  if (app.localizedName) return text::toValidUtf8(*app.localizedName);
  return utf8(app.bundleIdentifier);
}

bool isExtensionBrowser(std::string_view bundleId) {
  return std::find(extensionBrowsers.begin(), extensionBrowsers.end(), bundleId) !=
         extensionBrowsers.end();
}

json::object screenTarget(platform::DisplayId id, std::size_t position, bool primary,
                          const Rect& bounds, bool withDeviceName) {
  json::object t{{"kind", "screen"},
                 {"id", "screen-" + std::to_string(id)},
                 {"label", "Display " + std::to_string(position + 1) + (primary ? " (main)" : "")},
                 {"bounds", intRect(bounds)},
                 {"primary", primary}};
  if (withDeviceName) t["deviceName"] = "display-" + std::to_string(id);
  t["previewDataUrl"] = "";
  return t;
}

// A JPEG preview 360 pixels wide, as a data URL; empty on any failure, which
// is not reported: a missing preview never fails a listing.
std::string preview(HelperContext& context, const platform::ContentFilter& filter,
                    platform::Size pointSize) {
  try {
    const Bitmap frame = SingleFrame::capture(
        context.desktop.screenCapture, context.desktop.windowServer, filter, pointSize, false);
    const std::optional<Bitmap> small = resize(frame, kPreviewWidth / frame.width());
    if (!small) return {};
    return "data:image/jpeg;base64," + base64(encode(*small, "jpeg", false).bytes);
  } catch (const std::exception&) {
    return {};
  }
}

const platform::ShareableDisplay* findDisplay(const platform::ShareableContent& content,
                                              platform::DisplayId id) {
  for (const auto& d : content.displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const platform::ShareableWindow* findWindow(const platform::ShareableContent& content,
                                            platform::WindowId id) {
  for (const auto& w : content.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

bool largerThanOnePoint(const platform::Size& s) { return s.width > 1 && s.height > 1; }

// Ascending by label, compared as the user's locale compares text ignoring
// case (ICU collation at secondary strength: accents count, case does not).
// Stable, so equal labels keep their front-to-back order.
void sortByLabel(std::vector<json::object>& applications) {
  const auto label = [](const json::object& t) -> std::string_view {
    const json::value* v = t.if_contains("label");
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  // A process started without a language setting (the C locale) gets ICU's
  // POSIX locale, whose collation is plain byte order, case first; a user's
  // locale never is, so the language-neutral root order stands in for it.
  icu::Locale locale = icu::Locale::getDefault();
  if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_SUCCESS(status) && collator) {
    collator->setStrength(icu::Collator::SECONDARY);
    std::stable_sort(applications.begin(), applications.end(),
                     [&](const json::object& a, const json::object& b) {
                       UErrorCode compareStatus = U_ZERO_ERROR;
                       return collator->compareUTF8(label(a), label(b), compareStatus) == UCOL_LESS;
                     });
    return;
  }
  // Without collation data, lower-cased code point order is the closest stand-in.
  std::stable_sort(applications.begin(), applications.end(),
                   [&](const json::object& a, const json::object& b) {
                     return text::lowercased(label(a)) < text::lowercased(label(b));
                   });
}

}  // namespace

std::vector<ApplicationWindows> applicationWindows(HelperContext& context) {
  const std::optional<std::vector<platform::WindowInfo>> list =
      context.desktop.windowServer.copyWindowList(platform::kWindowListOnScreenExcludingDesktop);
  if (!list) return {};
  const platform::Pid ownPid = context.desktop.system.ownPid();

  std::vector<platform::Pid> order;
  std::map<platform::Pid, std::vector<WindowInfo>> byPid;
  for (const platform::WindowInfo& entry : *list) {
    if (!listable(context, entry, ownPid)) continue;
    const auto pid = static_cast<platform::Pid>(*entry.ownerPid);
    auto [slot, isNew] = byPid.try_emplace(pid);
    if (isNew) order.push_back(pid);
    slot->second.push_back(WindowInfo{*windowNumber(entry), *entry.bounds, utf8(entry.name)});
  }

  std::vector<ApplicationWindows> result;
  for (platform::Pid pid : order) {
    std::optional<RunningApplication> app = context.desktop.workspace.runningApplication(pid);
    if (!app || app->activationPolicy != platform::ActivationPolicy::regular) continue;
    result.push_back(ApplicationWindows{std::move(*app), std::move(byPid[pid])});
  }
  return result;
}

json::object applicationTarget(const ApplicationWindows& entry) {
  const RunningApplication& app = entry.application;
  const std::string bundleId = utf8(app.bundleIdentifier);
  const std::string label = labelOf(app);

  json::object application{{"processId", app.pid}, {"processName", label}, {"hostedWindow", false}};
  if (app.bundlePath) application["executablePath"] = text::toValidUtf8(*app.bundlePath);
  if (!bundleId.empty()) application["bundleId"] = bundleId;

  json::object t{{"kind", "application"},
                 {"id", "application-" + (bundleId.empty() ? std::to_string(app.pid) : bundleId)},
                 {"label", label},
                 {"bounds", intRect(entry.largest().frame)},
                 {"previewDataUrl", ""},
                 {"browser", isExtensionBrowser(bundleId)},
                 {"windowCount", entry.windows.size()},
                 {"application", std::move(application)}};
  if (!bundleId.empty()) t["selector"] = MacSelector{bundleId, std::nullopt, {}}.json();
  return t;
}

json::object targets(HelperContext& context, const Params& params) {
  const bool includePreview = params.boolean("includePreview", true);
  const bool granted = context.desktop.screenCapture.preflightAccess();
  const bool previews = includePreview && granted;

  platform::WindowServer& windowServer = context.desktop.windowServer;
  const std::vector<platform::DisplayId> displays = activeDisplays(context);
  std::vector<Rect> displayBounds;
  Rect all = Rect::null();
  for (platform::DisplayId id : displays) {
    displayBounds.push_back(windowServer.displayBounds(id));
    all = all.unionWith(displayBounds.back());
  }

  std::optional<platform::ShareableContent> content;
  if (previews) {
    try {
      content = shareableContent(context.desktop.screenCapture);
    } catch (const ProviderError&) {
      // No shareable content: the listing goes on without previews.
    }
  }

  const platform::DisplayId mainDisplay = windowServer.mainDisplay();
  json::array screens;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    json::object screen =
        screenTarget(displays[i], i, displays[i] == mainDisplay, displayBounds[i], true);
    const platform::ShareableDisplay* shareable =
        content ? findDisplay(*content, displays[i]) : nullptr;
    if (shareable && largerThanOnePoint(displayBounds[i].size)) {
      screen["previewDataUrl"] =
          preview(context, displayFilter(context, *shareable, *content), displayBounds[i].size);
    }
    screens.push_back(std::move(screen));
  }

  json::object allScreens{{"kind", "all_screens"},
                          {"id", "all-screens"},
                          {"label", "All screens"},
                          {"bounds", intRect(all)},
                          {"previewDataUrl", ""}};
  if (displays.size() == 1 && screens.size() == 1) {
    allScreens["previewDataUrl"] = screens.front().as_object().at("previewDataUrl");
  }

  std::vector<json::object> applications;
  int previewsTaken = 0;
  const std::vector<ApplicationWindows> entries = applicationWindows(context);
  for (std::size_t position = 0; position < entries.size(); ++position) {
    json::object target = applicationTarget(entries[position]);
    target["zOrder"] = position;
    if (content && previewsTaken < kMaxApplicationPreviews) {
      const WindowInfo& largest = entries[position].largest();
      if (findWindow(*content, largest.id)) {
        if (largerThanOnePoint(largest.frame.size)) {
          target["previewDataUrl"] =
              preview(context, platform::ContentFilter::ofWindow(largest.id), largest.frame.size);
        }
        ++previewsTaken;
      }
    }
    applications.push_back(std::move(target));
  }
  sortByLabel(applications);

  json::object result{{"supported", true},
                      {"allScreens", std::move(allScreens)},
                      {"screens", std::move(screens)},
                      {"applications", json::array(applications.begin(), applications.end())},
                      {"permissions", Permissions::states(context)}};
  if (Permissions::runsOnMacOS(context) && context.desktop.system.osVersion().major < 13) {
    result["legacyPrivacySettings"] = true;
  }
  if (includePreview && !granted) result["previewOmitted"] = "screen_recording_permission";
  return result;
}

json::object targetAtPoint(HelperContext& context, const Params& params) {
  const std::optional<double> x = params.number("x");
  const std::optional<double> y = params.number("y");
  if (!x || !y) throw ProviderError::invalidParams("x and y are required");
  const platform::Point point{*x, *y};

  // Applications as a whole, in the order of their frontmost window: a window
  // of an earlier application wins even where a later one lies in front.
  for (const ApplicationWindows& entry : applicationWindows(context)) {
    for (const WindowInfo& window : entry.windows) {
      if (window.frame.contains(point))
        return json::object{{"supported", true}, {"target", applicationTarget(entry)}};
    }
  }
  platform::WindowServer& windowServer = context.desktop.windowServer;
  const std::vector<platform::DisplayId> displays = activeDisplays(context);
  const platform::DisplayId mainDisplay = windowServer.mainDisplay();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Rect bounds = windowServer.displayBounds(displays[i]);
    if (bounds.contains(point)) {
      return json::object{
          {"supported", true},
          {"target", screenTarget(displays[i], i, displays[i] == mainDisplay, bounds, false)}};
    }
  }
  return json::object{{"supported", true}, {"target", nullptr}};
}

}  // namespace torvix::Capture
