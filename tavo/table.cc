/*
 * Renders bordered text tables whose column widths follow the on-screen width of their contents.
 * RenderTable upper-cases the headers and wraps each cell with WrapCell. It grows each column to
 * its widest header or line, then writes centred headers and rows as tall as their tallest cell,
 * padding numeric cells on the left. DisplayWidth, used for every measurement, strips CSI colour
 * sequences and counts UTF-8 lead bytes, so coloured or multibyte text is measured by what shows.
 * IsNumber decides alignment from the unwrapped cell text.
 */
#include "tavo/table.h"

#include <algorithm>

namespace tavo::cli {

namespace {

// Drops CSI sequences ("\x1b[1;31m") that colour a terminal but take no room.
std::string StripAnsi(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
            i = j;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

// Written out by hand: a regular expression engine is a lot of code and
// compile-time warnings for one small pattern.
bool IsNumber(std::string_view s) {
    // Whitespace is a space or \t through \r, the same set isspace uses in the C locale.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, n = s.size();
    while (i < n && space(s[i])) ++i;
    // Only a minus sign is accepted, so "+1" fails.
    if (i < n && s[i] == '-') ++i;
    std::size_t lead = i;
    while (i < n && digit(s[i])) ++i;
    lead = i - lead;
    // At least one digit must come first, so ".5", "-" and ",100" fail.
    if (lead == 0) return false;
    if (i < n && s[i] == ',') {
        // Thousands groups: a lead of one to three digits, then ",ddd" groups.
        if (lead > 3) return false;
        while (i < n && s[i] == ',') {
            // Each comma needs three more characters that are all digits, so "1," and "1,00" fail.
            if (i + 3 >= n) return false;
            if (!(digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3]))) return false;
            i += 4;
            // A fourth digit after a group fails, so "1,2345" is refused. The loop continues while
            // another comma follows, so "12,345,678" passes.
            if (i < n && digit(s[i])) return false;
        }
    }
    if (i < n && s[i] == '.') {
        std::size_t frac = ++i;
        while (i < n && digit(s[i])) ++i;
        // A point needs at least one digit after it, so "1." fails.
        if (i == frac) return false;
    }
    while (i < n && space(s[i])) ++i;
    // Any leftover text fails, such as a second point in "1.5.2", the "2" in "1 2", or the "e3" in
    // "1e3".
    return i == n;
}

namespace {

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Pad(std::string_view s, std::size_t width, bool right_align) {
    std::size_t w = DisplayWidth(s);
    // A text wider than width gets no fill, rather than the subtraction underflowing.
    std::string fill(width > w ? width - w : 0, ' ');
    return right_align ? fill + std::string(s) : std::string(s) + fill;
}

std::string Centre(std::string_view s, std::size_t width) {
    std::size_t w = DisplayWidth(s);
    std::size_t pad = width > w ? width - w : 0;
    // An odd padding puts the extra space on the right. For example, a 5-wide text in width 8 has
    // pad 3, giving 1 space on the left and 2 on the right.
    return std::string(pad / 2, ' ') + std::string(s) + std::string(pad - pad / 2, ' ');
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::string plain = StripAnsi(text);
    std::size_t n = 0;
    for (unsigned char c : plain)
        if ((c & 0xC0) != 0x80) ++n;  // count UTF-8 lead bytes only
    return n;
}

std::vector<std::string> WrapCell(std::string_view text, std::size_t limit) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Line breaks in the text are kept; each line wraps on its own.
    for (;;) {
        auto nl = text.find('\n', start);
        // npos as the length takes the rest of the text when there is no further newline.
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A line within the limit is kept exactly, spaces included. Only a longer line is re-split
        // into words.
        if (DisplayWidth(line) <= limit) {
            lines.emplace_back(line);
        } else {
            std::string cur;
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && line[i] == ' ') ++i;
                if (i >= line.size()) break;
                std::size_t j = line.find(' ', i);
                if (j == std::string_view::npos) j = line.size();
                std::string_view word = line.substr(i, j - i);
                if (cur.empty()) {
                    // A word that starts a line is taken whole even when it is wider than the
                    // limit. It therefore stands alone, and RenderTable widens the column to fit
                    // it.
                    cur = word;
                } else if (DisplayWidth(cur) + 1 + DisplayWidth(word) <= limit) {
                    cur += ' ';
                    cur += word;
                } else {
                    lines.push_back(cur);
                    cur = word;
                }
                i = j;
            }
            // This flushes the last group of words on the line.
            if (!cur.empty() || lines.empty()) lines.push_back(cur);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
    const std::size_t ncol = headers.size();
    std::vector<std::string> heads;
    std::vector<std::size_t> width(ncol, 0);
    for (std::size_t c = 0; c < ncol; ++c) {
        heads.push_back(Upper(headers[c]));
        width[c] = DisplayWidth(heads[c]);
    }
    // Each row as columns of wrapped lines.
    std::vector<std::vector<std::vector<std::string>>> cells;
    for (const auto& row : rows) {
        std::vector<std::vector<std::string>> r(ncol);
        for (std::size_t c = 0; c < ncol; ++c) {
            // A row shorter than the headers gets empty cells, and cells beyond the header count
            // are ignored.
            r[c] = WrapCell(c < row.size() ? row[c] : "");
            for (const auto& l : r[c]) width[c] = std::max(width[c], DisplayWidth(l));
        }
        cells.push_back(std::move(r));
    }

    std::string border = "+";
    // Each column gets one space of margin on each side, hence w + 2 dashes.
    for (auto w : width) border += std::string(w + 2, '-') + "+";
    border += "\n";

    std::string out = border + "|";
    for (std::size_t c = 0; c < ncol; ++c) out += " " + Centre(heads[c], width[c]) + " |";
    out += "\n" + border;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        std::size_t height = 1;
        // A row is as tall as its most-wrapped cell, and at least one line. Shorter cells are
        // blank below their text.
        for (const auto& col : cells[r]) height = std::max(height, col.size());
        for (std::size_t l = 0; l < height; ++l) {
            out += "|";
            for (std::size_t c = 0; c < ncol; ++c) {
                const auto& col = cells[r][c];
                std::string text = l < col.size() ? col[l] : "";
                // Alignment is judged on the whole original cell, so every wrapped line of a
                // numeric cell is right-aligned.
                bool number = c < rows[r].size() && IsNumber(rows[r][c]);
                out += " " + Pad(text, width[c], number) + " |";
            }
            out += "\n";
        }
    }
    out += border;
    return out;
}

}  // namespace tavo::cli
