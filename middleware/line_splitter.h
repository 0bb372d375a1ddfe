// The subscription reader's line splitter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// Splits a byte stream into lines as the subscription reader hands them over:
// at "\n" (a "\r" before it dropped), a line longer than the buffer as pieces of
// at most `capacity` bytes, and a last unterminated line at the end of input.
// The reader fills at most Free() bytes at a time, so it never runs more than one
// buffer ahead of the receiver.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t capacity = 4096) : cap_(capacity) {}
    std::size_t Free() const { return cap_ - buf_.size(); }
    void Append(std::string_view data) { buf_.append(data); }
    // The next complete line or piece, if the buffered bytes hold one.
    std::optional<std::string> Next();
    // After the end of input: the remaining bytes as a last line, if any.
    std::optional<std::string> Flush();

  private:
    std::size_t cap_;
    std::string buf_;
    bool after_piece_ = false;  // the last item was a piece of a longer line
};

}  // namespace tavo
