// A small X client for the Linux-desktop tests: one window of one colour that
// reports what reaches it on standard error, a line per event:
//
//   ready <window id>                      mapped and waiting for events
//   focus-in
//   button-press <button> <x> <y> <root x> <root y>
//   button-release <button> <x> <y>
//   key-press <keycode> <keysym, hex> <text the key produced, or ->
//   key-release <keycode>
//   key-state <modifier state, hex>        after each key-press, with --key-state
//   delete-ignored                         asked to close with --ignore-delete
//   closing                                asked to close; exits 0
//
// Options: --title T   --class INSTANCE,CLASS   --color RRGGBB
//          --geometry WxH+X+Y   --type normal|dock|desktop|dialog
//          --ignore-delete (stays open when asked to close)
//          --ignore-term   (ignores SIGTERM; only SIGKILL ends it)
//          --no-delete-protocol (does not offer WM_DELETE_WINDOW)
//          --app-id ID     (_GTK_APPLICATION_ID)
//          --key-state     (reports the modifier state of every key press)
//          --no-pid        (sets no _NET_WM_PID, as Xt clients do)
//          --client-machine HOST (WM_CLIENT_MACHINE)
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

struct Options {
  std::string title = "Torvix Probe";
  std::string instance = "torvix-probe";
  std::string className = "TorvixProbe";
  std::string appId;
  std::uint32_t color = 0x3366cc;
  int x = 100, y = 100, width = 400, height = 300;
  std::string type = "normal";
  bool ignoreDelete = false;
  bool ignoreTerm = false;
  bool deleteProtocol = true;
  bool keyState = false;
  bool pid = true;
  std::string clientMachine;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--title") {
      o.title = next, ++i;
    } else if (arg == "--class") {
      const std::string v = next;
      const auto comma = v.find(',');
      o.instance = v.substr(0, comma);
      o.className = comma == std::string::npos ? v : v.substr(comma + 1);
      ++i;
    } else if (arg == "--color") {
      o.color = static_cast<std::uint32_t>(std::strtoul(next, nullptr, 16)), ++i;
    } else if (arg == "--geometry") {
      std::sscanf(next, "%dx%d+%d+%d", &o.width, &o.height, &o.x, &o.y), ++i;
    } else if (arg == "--type") {
      o.type = next, ++i;
    } else if (arg == "--app-id") {
      o.appId = next, ++i;
    } else if (arg == "--ignore-delete") {
      o.ignoreDelete = true;
    } else if (arg == "--ignore-term") {
      o.ignoreTerm = true;
    } else if (arg == "--key-state") {
      o.keyState = true;
    } else if (arg == "--no-delete-protocol") {
      o.deleteProtocol = false;
    } else if (arg == "--no-pid") {
      o.pid = false;
    } else if (arg == "--client-machine") {
      o.clientMachine = next, ++i;
    }
  }
  return o;
}

struct Free {
  void operator()(void* p) const { std::free(p); }
};

class Probe {
 public:
  explicit Probe(const Options& o) : options_(o), c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_) != 0) {
      std::fprintf(stderr, "cannot open the display\n");
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Probe() { xcb_disconnect(c_); }

  void createWindow() {
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {
        options_.color, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                            XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                            XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root,
                      static_cast<std::int16_t>(options_.x), static_cast<std::int16_t>(options_.y),
                      static_cast<std::uint16_t>(options_.width),
                      static_cast<std::uint16_t>(options_.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    setText("WM_NAME", "STRING", options_.title);
    setText("_NET_WM_NAME", "UTF8_STRING", options_.title);
    std::string wmClass = options_.instance + '\0' + options_.className + '\0';
    setText("WM_CLASS", "STRING", wmClass);
    if (!options_.appId.empty()) setText("_GTK_APPLICATION_ID", "UTF8_STRING", options_.appId);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    if (options_.pid) setCardinals("_NET_WM_PID", XCB_ATOM_CARDINAL, {pid});
    if (!options_.clientMachine.empty())
      setText("WM_CLIENT_MACHINE", "STRING", options_.clientMachine);
    if (options_.deleteProtocol)
      setCardinals("WM_PROTOCOLS", XCB_ATOM_ATOM, {atom("WM_DELETE_WINDOW")});
    std::string typeName = "_NET_WM_WINDOW_TYPE_" + upper(options_.type);
    setCardinals("_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(typeName)});
    // Ask the window manager to keep the requested position.
    const std::uint32_t hints[18] = {1U | 2U | 4U | 8U, static_cast<std::uint32_t>(options_.x),
                                     static_cast<std::uint32_t>(options_.y),
                                     static_cast<std::uint32_t>(options_.width),
                                     static_cast<std::uint32_t>(options_.height)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    loadKeymap();
  }

  int run() {
    bool announced = false;
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c_)) {
      std::unique_ptr<xcb_generic_event_t, Free> event(raw);
      switch (event->response_type & 0x7f) {
        case XCB_EXPOSE:
        case XCB_MAP_NOTIFY:
          if (!announced) {
            announced = true;
            say("ready " + std::to_string(window_));
          }
          break;
        case XCB_FOCUS_IN:
          say("focus-in");
          break;
        case XCB_BUTTON_PRESS: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(event.get());
          say("button-press " + std::to_string(b->detail) + ' ' + std::to_string(b->event_x) + ' ' +
              std::to_string(b->event_y) + ' ' + std::to_string(b->root_x) + ' ' +
              std::to_string(b->root_y));
          break;
        }
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_release_event_t*>(event.get());
          say("button-release " + std::to_string(b->detail) + ' ' + std::to_string(b->event_x) +
              ' ' + std::to_string(b->event_y));
          break;
        }
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(event.get());
          const std::uint32_t keysym = keysymFor(k->detail, (k->state & XCB_MOD_MASK_SHIFT) != 0);
          char text[64] = {};
          const int n = keysym != 0 ? xkb_keysym_to_utf8(keysym, text, sizeof text) : 0;
          char hex[16];
          std::snprintf(hex, sizeof hex, "%x", keysym);
          say("key-press " + std::to_string(k->detail) + ' ' + hex + ' ' +
              (n > 1 && static_cast<unsigned char>(text[0]) >= 0x20 ? std::string(text)
                                                                    : std::string("-")));
          if (options_.keyState) {
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(k->state));
            say(std::string("key-state ") + hex);
          }
          break;
        }
        case XCB_KEY_RELEASE:
          say("key-release " +
              std::to_string(reinterpret_cast<xcb_key_release_event_t*>(event.get())->detail));
          break;
        case XCB_MAPPING_NOTIFY:
          loadKeymap();
          break;
        case XCB_CLIENT_MESSAGE: {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(event.get());
          if (m->data.data32[0] != atom("WM_DELETE_WINDOW")) break;
          if (options_.ignoreDelete) {
            say("delete-ignored");
            break;
          }
          say("closing");
          return 0;
        }
        default:
          break;
      }
    }
    return 0;
  }

 private:
  static std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  static void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  xcb_atom_t atom(const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  void setText(const std::string& property, const std::string& type, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom(property), atom(type), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  void setCardinals(const std::string& property, xcb_atom_t type,
                    const std::vector<std::uint32_t>& values) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom(property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }
  // The core keyboard mapping, read again whenever the server says it changed.
  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    minKeycode_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, Free> reply(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, minKeycode_, count), nullptr));
    if (!reply) return;
    perKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  }
  std::uint32_t keysymFor(std::uint8_t keycode, bool shift) const {
    const std::size_t base = static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    if (keycode < minKeycode_ || base >= keysyms_.size()) return 0;
    const std::uint32_t lower = keysyms_[base];
    const std::uint32_t upperSym =
        perKeycode_ > 1 && base + 1 < keysyms_.size() ? keysyms_[base + 1] : 0;
    if (shift && upperSym != 0) return upperSym;
    if (shift && lower < 0x100) return xkb_keysym_to_upper(lower);
    return lower;
  }

  Options options_;
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint8_t minKeycode_ = 8;
  std::uint8_t perKeycode_ = 1;
  std::vector<std::uint32_t> keysyms_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.ignoreTerm) std::signal(SIGTERM, SIG_IGN);
  Probe probe(options);
  probe.createWindow();
  return probe.run();
}
