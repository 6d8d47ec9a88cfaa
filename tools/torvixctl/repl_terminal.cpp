#include "repl_terminal.hpp"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <vector>

#include "ctl_error.hpp"
#include "json_text.hpp"
#include "pretty_json.hpp"
#include "repl_input.hpp"

namespace torvix::ctl {
namespace {

constexpr const char* prompt = "torvix> ";
constexpr std::size_t historyEntries = 1000;

// $TORVIXCTL_HISTORY (empty: none kept), else ~/.torvixctl_history.
std::string historyPath() {
  if (const char* chosen = std::getenv("TORVIXCTL_HISTORY")) return chosen;
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.torvixctl_history" : std::string();
}

// A line that carries text to type or set (element.input, a prepared input)
// may hold a password: it is recalled in this run but never written to the
// history file.
bool carriesText(const std::string& input) {
  std::string_view params = input;
  if (input.front() != '{') {
    auto blank = input.find_first_of(" \t");
    if (blank == std::string::npos) return false;
    params = std::string_view(input).substr(blank);
  }
  auto parsed = parseLine(trimmed(params));
  if (!parsed) return input.find("text") != std::string::npos;
  const json::object* object = &*parsed;
  if (const auto* inner = parsed->if_contains("params");
      inner && inner->is_object() && input.front() == '{')
    object = &inner->as_object();
  return object->contains("text");
}

// libedit's callbacks are plain C functions without a user pointer, so the one
// editor of the process is reached through this pointer while it exists.
class LineEditor;
LineEditor* activeEditor = nullptr;

class LineEditor {
 public:
  LineEditor(std::vector<std::string> methods, std::string historyFile)
      : methods_(std::move(methods)), historyFile_(std::move(historyFile)) {
    activeEditor = this;
    rl_readline_name = "torvixctl";
    rl_attempted_completion_function = &LineEditor::complete;
    using_history();
    stifle_history(static_cast<int>(historyEntries));
    loadHistory();
    rl_callback_handler_install(prompt, &LineEditor::accept);
  }
  ~LineEditor() {
    clearPrompt();
    rl_callback_handler_remove();
    saveHistory();
    activeEditor = nullptr;
  }
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Feeds what the terminal has; whole lines then wait in `lines()`.
  void readTerminal() {
    rl_callback_read_char();
    // libedit keeps the accepted line in its buffer until the handler is
    // installed again, which also shows a fresh prompt.
    if (accepted_ && !ended_) {
      accepted_ = false;
      rl_callback_handler_remove();
      rl_callback_handler_install(prompt, &LineEditor::accept);
    }
  }
  [[nodiscard]] std::deque<std::string>& lines() { return lines_; }
  [[nodiscard]] bool ended() const { return ended_; }

  // Prints a line from the helper above the prompt, then draws the prompt and
  // what was typed so far again.
  void printAbove(const std::string& text) {
    clearPrompt();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    redrawPrompt();
  }
  void clearPrompt() {
    if (ended_) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  void redrawPrompt() {
    std::fflush(stdout);
    if (!ended_) rl_forced_update_display();
  }

 private:
  static void accept(char* line) {
    LineEditor& self = *activeEditor;
    if (line == nullptr) {
      self.ended_ = true;
      std::fputc('\n', stdout);
      rl_callback_handler_remove();
      return;
    }
    self.accepted_ = true;
    std::string text = trimmed(line);
    std::free(line);
    if (text.empty()) return;
    add_history(text.c_str());
    if (!carriesText(text)) self.kept_.push_back(text);
    self.lines_.push_back(std::move(text));
  }

  // Only the first word, a method name, is completed; never file names.
  static char** complete(const char* text, int start, int /*end*/) {
    rl_attempted_completion_over = 1;
    if (start != 0) return nullptr;
    activeEditor->nextMatch_ = 0;
    return rl_completion_matches(text, &LineEditor::match);
  }
  static char* match(const char* text, int /*state*/) {
    LineEditor& self = *activeEditor;
    const std::size_t length = std::strlen(text);
    while (self.nextMatch_ < self.methods_.size()) {
      const std::string& name = self.methods_[self.nextMatch_++];
      if (name.compare(0, length, text) == 0) return strdup(name.c_str());
    }
    return nullptr;
  }

  void loadHistory() {
    if (historyFile_.empty()) return;
    std::ifstream in(historyFile_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      add_history(line.c_str());
      kept_.push_back(line);
    }
  }
  // Written afresh, mode 600, through a temporary file so that two repls
  // ending at once leave one whole history rather than a mix.
  void saveHistory() {
    if (historyFile_.empty()) return;
    const std::size_t from = kept_.size() > historyEntries ? kept_.size() - historyEntries : 0;
    std::string text;
    for (std::size_t i = from; i < kept_.size(); ++i) text += kept_[i] + "\n";
    const std::string temporary = historyFile_ + ".new";
    UniqueFd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        rename(temporary.c_str(), historyFile_.c_str()) != 0) {
      unlink(temporary.c_str());
    }
  }

  std::vector<std::string> methods_;
  std::string historyFile_;
  std::deque<std::string> lines_;
  std::vector<std::string> kept_;  // what the history file will hold
  std::size_t nextMatch_ = 0;
  bool accepted_ = false;
  bool ended_ = false;
};

// The helper's own method list, for completion (a helper with more methods
// completes them too); "shutdown" is among them.
std::vector<std::string> methodNames(Session& session) {
  auto answer = session.exchange("capabilities", {}, std::chrono::seconds(10));
  std::vector<std::string> names;
  const auto* result = answer.line.if_contains("result");
  const auto* methods =
      result && result->is_object() ? result->as_object().if_contains("methods") : nullptr;
  if (!methods || !methods->is_array()) return names;
  for (const auto& name : methods->as_array()) {
    if (name.is_string()) names.emplace_back(name.as_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int runTerminalRepl(Session& session, const Options& options) {
  LineEditor editor(methodNames(session), historyPath());
  LineConnection& helper = session.connection();
  long long sent = 0, answered = 0, lineNumber = 0;
  bool userShutdown = false;
  std::optional<Clock::time_point> drainUntil;  // after Ctrl-D: the answers still due
  for (;;) {
    if (!editor.lines().empty()) {
      // What is said about the lines goes where the fresh prompt stands; the
      // prompt is drawn again below it.
      editor.clearPrompt();
      while (!editor.lines().empty()) {
        std::string input = std::move(editor.lines().front());
        editor.lines().pop_front();
        auto request = requestFromInput(input, session, ++lineNumber);
        if (!request) continue;
        if (!helper.send(request->line)) break;
        ++sent;
        userShutdown = userShutdown || request->shutdown;
      }
      editor.redrawPrompt();
    }
    if (editor.ended() && !drainUntil) drainUntil = Clock::now() + answerWait(options.timeout, {});
    if (drainUntil && (answered >= sent || Clock::now() >= *drainUntil)) break;

    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0},
                        {helper.fd(), POLLIN, 0},
                        {session.interrupts().fd(), POLLIN, 0}};
    const int terminalWatched = editor.ended() ? 0 : 1;
    const int ready = poll(watched + 1 - terminalWatched, 2 + terminalWatched,
                           drainUntil ? pollTimeout(*drainUntil) : -1);
    if (ready < 0 && errno != EINTR) break;
    if (watched[2].revents != 0) throw Interrupted{};
    if (watched[0].revents != 0) editor.readTerminal();
    if (watched[1].revents == 0) continue;
    bool closed = false;
    for (std::string raw;;) {
      auto status = helper.read(raw, Clock::now());
      if (status == ReadStatus::closed) closed = true;
      if (status != ReadStatus::line) break;
      auto kind = classify(parseLine(raw));
      if (kind.answer) ++answered;
      editor.printAbove(options.pretty ? prettyLine(raw) : raw);
      if (kind.refusal) closed = true;
    }
    if (closed) {
      session.markConnectionDead();
      if (userShutdown) return exitOk;
      editor.printAbove("torvixctl: " + session.connectionLost());
      return exitUsageOrConnection;
    }
  }
  if (answered < sent) {
    std::fputs("torvixctl: requests were still unanswered when the wait for them ended\n", stderr);
    return exitUsageOrConnection;
  }
  return exitOk;
}

}  // namespace torvix::ctl
