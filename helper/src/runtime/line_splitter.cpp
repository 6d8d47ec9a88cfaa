#include "runtime/line_splitter.hpp"

namespace torvix {

void LineSplitter::append(std::string_view bytes) {
  if (spent_) return;
  // Drop what was taken before growing, so the buffer holds at most one
  // partial line plus the newest bytes.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    scanFrom_ -= consumed_;
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

std::size_t LineSplitter::partialLineLength() const {
  const std::size_t length = buffer_.size() - consumed_;
  return length > 0 && buffer_.back() == '\r' ? length - 1 : length;
}

LineSplitter::Next LineSplitter::next() {
  while (!spent_) {
    const std::size_t newline = buffer_.find('\n', scanFrom_);
    if (newline == std::string::npos) {
      scanFrom_ = buffer_.size();
      if (partialLineLength() > maxLineBytes_) break;
      return Next{Status::needMore, {}};
    }
    std::size_t end = newline;
    if (end > consumed_ && buffer_[end - 1] == '\r') --end;
    const std::size_t start = consumed_;
    consumed_ = newline + 1;
    scanFrom_ = consumed_;
    if (end == start) continue;  // an empty line gets no answer
    if (end - start > maxLineBytes_) break;
    return Next{Status::line, buffer_.substr(start, end - start)};
  }
  spent_ = true;
  buffer_.clear();
  consumed_ = scanFrom_ = 0;
  return Next{Status::tooLarge, {}};
}

}  // namespace torvix
