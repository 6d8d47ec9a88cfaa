#pragma once
// Cuts a connection's byte stream into request lines: a line ends at a newline
// byte (10), one carriage return (13) before it is dropped, empty lines are
// skipped, and no line may be longer than the limit. The pending partial line
// is held to the same limit, so a client cannot make the helper buffer without
// bound by never sending a newline. Pure; one per connection.
#include <cstddef>
#include <string>
#include <string_view>

namespace torvix {

class LineSplitter {
 public:
  enum class Status {
    line,      // `line` holds the next request line
    needMore,  // every complete line has been taken; read more bytes
    tooLarge,  // a line, or the partial line, exceeds the limit: end the connection
  };
  struct Next {
    Status status;
    std::string line;
  };

  explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  void append(std::string_view bytes);
  // The next non-empty line, in arrival order. Once tooLarge has been
  // returned the splitter is spent and keeps returning it.
  [[nodiscard]] Next next();

  // Bytes received and not yet taken as lines.
  [[nodiscard]] std::size_t pendingBytes() const { return buffer_.size() - consumed_; }

 private:
  // The partial line's length as a line would count it: a carriage return at
  // its very end may still be the one dropped before the newline.
  [[nodiscard]] std::size_t partialLineLength() const;

  const std::size_t maxLineBytes_;
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already taken
  std::size_t scanFrom_ = 0;  // no newline in buffer_[consumed_, scanFrom_)
  bool spent_ = false;
};

}  // namespace torvix
