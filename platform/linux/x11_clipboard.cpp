/*
 * Reads and writes clipboard text through the X CLIPBOARD selection, in which the owning client
 * keeps the data and hands it out on request. A write stores the text and claims the selection for
 * a hidden window; from then on a background thread serves other clients' requests out of that
 * stored copy. A read returns the stored copy while this window is the owner, and otherwise asks
 * the owner to put its text in a property of the window. The thread alone takes events off the
 * connection, so a reading caller sleeps on a condition variable until the thread passes on the
 * owner's answer. An eventfd wakes the thread out of its poll after each call and at shutdown.
 */
#include "linux/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "linux/x11_connection.hpp"
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::x11 {

namespace {

constexpr std::size_t kMaximumTextBytes = 256 * 1024;
// Applies to each conversion, so a read that falls back from UTF8_STRING to STRING may wait twice.
constexpr auto kConversionTimeout = std::chrono::seconds(2);

bool isAscii(const std::string& text) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as below
  // 0x80. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Latin-1 (what STRING holds) as UTF-8.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Latin-1 byte values equal their code points, so two bytes suffice: 0xE9 gives 0xC0 | 3 =
      // 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Public calls come from the caller's threads, while serve(), handle() and answer() run on the
// object's own thread.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::unique_ptr<Connection> connection, int wake)
      : connection_(std::move(connection)), wake_(wake) {
    xcb_connection_t* c = connection_->get();
    clipboard_ = connection_->atom("CLIPBOARD");
    utf8_ = connection_->atom("UTF8_STRING");
    targets_ = connection_->atom("TARGETS");
    text_ = connection_->atom("TEXT");
    incr_ = connection_->atom("INCR");
    property_ = connection_->atom("TORVIX_CLIPBOARD");
    // The window is never mapped. It exists to be named as selection owner and requestor, and to
    // hold the property that answers arrive in.
    window_ = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    xcb_flush(c);
    thread_ = startNamedThread("torvix-clipboard", [this] { serve(); });
  }

  ~X11Clipboard() override {
    // The flag is set before the nudge, so the woken thread finds it. Without the nudge the thread
    // could stay in its poll, which has no timeout, and the join would hang. The window and
    // descriptor go only after the join, because the thread uses both.
    stopping_.store(true);
    nudge();
    thread_.join();
    xcb_destroy_window(connection_->get(), window_);
    xcb_flush(connection_->get());
    ::close(wake_);
  }

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::size_t maximumTextBytes() const override { return kMaximumTextBytes; }

  ClipboardStatus writeText(std::string_view text) override {
    std::lock_guard calls(callMutex_);
    const Nudge afterwards{*this};
    if (connection_->hasError()) return ClipboardStatus::unavailable;
    if (text.size() > kMaximumTextBytes) return ClipboardStatus::tooLarge;
    {
      std::lock_guard hold(mutex_);
      // Stored before the claim: once the server grants ownership, a request can reach the thread
      // at once, and it must find the new text.
      owned_ = std::string(text);
    }
    xcb_connection_t* c = connection_->get();
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    // Claiming a selection has no reply, so asking for the owner both sends the buffered claim and
    // shows whether it took effect.
    if (owner() != window_) {
      std::lock_guard hold(mutex_);
      owned_.reset();
      return ClipboardStatus::unavailable;
    }
    return ClipboardStatus::ok;
  }

  ClipboardRead readText() override {
    std::lock_guard calls(callMutex_);
    const Nudge afterwards{*this};
    if (connection_->hasError()) return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
    const xcb_window_t current = owner();
    if (current == XCB_WINDOW_NONE) return ClipboardRead{ClipboardStatus::ok, std::nullopt};
    if (current == window_) {
      // The server says we own it: what we hold is what others get.
      std::lock_guard hold(mutex_);
      if (owned_) return ClipboardRead{ClipboardStatus::ok, owned_};
    }
    ClipboardRead read = convert(utf8_);
    // The fallback runs only when the owner answered but gave no text. After a timeout or an
    // oversized answer a second request is not tried. An empty string counts as text and is
    // returned as it is.
    if (read.status == ClipboardStatus::ok && !read.text) {
      read = convert(XCB_ATOM_STRING);
      if (read.text) read.text = latin1ToUtf8(*read.text);
    }
    return read;
  }

 private:
  xcb_window_t owner() {
    xcb_connection_t* c = connection_->get();
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr));
    // A failed query reads as no owner, which makes writeText() treat its claim as not obtained.
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
  }

  // Asks the owner for `target` and reads its answer; no text when it
  // refuses the target.
  ClipboardRead convert(xcb_atom_t target) {
    xcb_connection_t* c = connection_->get();
    {
      std::lock_guard hold(mutex_);
      // Cleared before the request goes out, so that the wait below cannot end on the answer
      // stored by a previous conversion.
      notified_.reset();
    }
    xcb_delete_property(c, window_, property_);
    xcb_convert_selection(c, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    // Nothing below waits for a reply, so without this flush the request could sit in XCB's buffer
    // until the wait times out.
    xcb_flush(c);
    std::unique_lock hold(mutex_);
    // The wait releases mutex_, which handle() needs to store the answer. An answer that arrives
    // before the wait begins is not missed, since the predicate looks at notified_ first.
    if (!notified_changed_.wait_for(hold, kConversionTimeout,
                                    [this] { return notified_.has_value(); }))
      return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
    const xcb_atom_t property = *notified_;
    hold.unlock();
    if (property == XCB_ATOM_NONE) return ClipboardRead{ClipboardStatus::ok, std::nullopt};
    return takeProperty();
  }

  ClipboardRead takeProperty() {
    xcb_connection_t* c = connection_->get();
    // The length is counted in 4-byte units: (262144 + 3) / 4 + 1 = 65537 units, or 262148 bytes.
    // Whatever lies beyond that shows up in bytes_after.
    const std::uint32_t longs = (kMaximumTextBytes + 3) / 4 + 1;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
        nullptr));
    if (!reply) return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
    // An incremental transfer, or more than we read in one go: too large.
    if (reply->type == incr_ || reply->bytes_after > 0) {
      // The read above asks for deletion, but the server deletes only when the whole property was
      // returned, so a partly read one has to be removed here.
      xcb_delete_property(c, window_, property_);
      xcb_flush(c);
      return ClipboardRead{ClipboardStatus::tooLarge, std::nullopt};
    }
    // Text comes in 8-bit units. A property that does not exist has format 0 and also ends up
    // here, as no text.
    if (reply->format != 8) return ClipboardRead{ClipboardStatus::ok, std::nullopt};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return ClipboardRead{ClipboardStatus::ok,
                         std::string(bytes, static_cast<std::size_t>(std::max(length, 0)))};
  }

  // Wakes the thread. A caller waiting for a reply may have read an event off
  // the socket into XCB's queue, where the thread's poll cannot see it: every
  // call nudges the thread once its replies are in, so a conversion request
  // that came meanwhile is answered at once.
  void nudge() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The thread: waits on the connection and the wake-up descriptor, handles
  // every event that arrives.
  void serve() {
    xcb_connection_t* c = connection_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
    // XCB's queue is emptied before each poll, because events already queued there do not make the
    // socket readable. A nudge brings the loop back round to this check.
    for (;;) {
      while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) handle(*event);
      if (connection_->hasError() || stopping_.load()) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) {
        // One read resets the eventfd counter, so several nudges merge into one wake-up: after
        // three, count is 3 and the descriptor is quiet again.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
  }

  void handle(const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client through SendEvent, as SelectionNotify
    // usually is: 159 & 0x7F = 31, which is XCB_SELECTION_NOTIFY. Errors of unchecked requests
    // arrive here with type 0 and fall to the default.
    switch (event.response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        // Another client took the clipboard over: our text is no longer it.
        std::lock_guard hold(mutex_);
        owned_.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
        if (notify.requestor != window_ || notify.selection != clipboard_) break;
        std::lock_guard hold(mutex_);
        notified_ = notify.property;
        notified_changed_.notify_all();
        break;
      }
      default:
        break;
    }
  }

  // Serves one conversion request for the text we own; anything we cannot
  // give is refused with property None, as the protocol has it.
  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = connection_->get();
    // Obsolete clients name no property: the target is then the property.
    const xcb_atom_t property =
        request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool served = false;
    std::optional<std::string> text;
    {
      std::lock_guard hold(mutex_);
      // Copied so that the lock is not held while the requests are built and sent.
      text = owned_;
    }
    if (text && request.selection == clipboard_) {
      if (request.target == targets_) {
        std::vector<xcb_atom_t> offered{targets_, utf8_, text_};
        // STRING means Latin-1, whose bytes match UTF-8 only for ASCII. Text containing "é" is
        // therefore offered without STRING, and a request for STRING is refused below.
        if (isAscii(*text)) offered.push_back(XCB_ATOM_STRING);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(offered.size()), offered.data());
        served = true;
      } else if (request.target == utf8_ || request.target == text_ ||
                 (request.target == XCB_ATOM_STRING && isAscii(*text))) {
        // TEXT lets the owner choose the encoding, so the type names the one actually used,
        // UTF8_STRING.
        const xcb_atom_t type =
            request.target == XCB_ATOM_STRING ? xcb_atom_t{XCB_ATOM_STRING} : utf8_;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            static_cast<std::uint32_t>(text->size()), text->data());
        served = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    // Sent after the property is written, because the requestor reads the property as soon as it
    // is notified. Refusals are sent too, or the requestor would be left waiting.
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
  }

  // Nudges the thread when a call returns, whichever way it returns.
  struct Nudge {
    X11Clipboard& clipboard;
    ~Nudge() { clipboard.nudge(); }
  };

  // Declared first and so destroyed last, after the destructor body has made its final requests on
  // it.
  std::unique_ptr<Connection> connection_;
  const int wake_;
  std::atomic<bool> stopping_{false};
  // The atoms and the window id are set in the constructor before the thread starts and do not
  // change afterwards, so both sides read them without a lock.
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  xcb_atom_t text_ = XCB_ATOM_NONE;
  xcb_atom_t incr_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  xcb_window_t window_ = XCB_WINDOW_NONE;

  // Taken before mutex_ and held through a whole conversion. The thread takes only mutex_, so it
  // can still deliver the answer that a caller is waiting for.
  std::mutex callMutex_;  // one read or write at a time
  std::mutex mutex_;      // guards owned_ and notified_
  std::condition_variable notified_changed_;
  std::optional<std::string> owned_;
  std::optional<xcb_atom_t> notified_;  // the property a SelectionNotify named
  std::thread thread_;                  // last: starts once everything above is set
};

}  // namespace

// An empty name passes no display name to Connection::open. Returns null when the connection or
// the eventfd cannot be had; otherwise the clipboard owns both and closes the descriptor itself.
std::unique_ptr<Clipboard> makeClipboard(const std::string& displayName) {
  std::unique_ptr<Connection> connection = Connection::open(
      displayName.empty() ? std::nullopt : std::optional<std::string>(displayName));
  if (!connection) return nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return nullptr;
  return std::make_unique<X11Clipboard>(std::move(connection), wake);
}

}  // namespace torvix::platform::x11
