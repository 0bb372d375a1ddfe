#include "middleware/line_splitter.h"

namespace tavo {

std::optional<std::string> LineSplitter::Next() {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
        std::size_t end = nl;
        if (end > 0 && buf_[end - 1] == '\r') --end;
        std::string line = buf_.substr(0, end);
        buf_.erase(0, nl + 1);
        // The end of a line that has just filled the buffer exactly is not a
        // line of its own: handing over an empty item would read as the end of
        // the subscription.
        if (line.empty() && after_piece_) {
            after_piece_ = false;
            return Next();
        }
        after_piece_ = false;
        return line;
    }
    if (buf_.size() < cap_) return std::nullopt;
    // A full buffer without a line end: hand over what it holds, but keep a
    // final "\r" back in case its "\n" is next.
    std::size_t n = buf_.back() == '\r' && cap_ > 1 ? cap_ - 1 : cap_;
    std::string piece = buf_.substr(0, n);
    buf_.erase(0, n);
    after_piece_ = true;
    return piece;
}

std::optional<std::string> LineSplitter::Flush() {
    if (buf_.empty()) return std::nullopt;
    std::string rest;
    rest.swap(buf_);
    after_piece_ = false;
    return rest;
}

}  // namespace tavo
