// The bordered text table of `tavo service`.
//
//   +--------------+---------+------+
//   | SERVICE NAME |  STATE  | EXEC |
//   +--------------+---------+------+
//   | web          | running | ...  |
//   +--------------+---------+------+
//
// Headers are upper-cased and centred (an odd padding puts the extra space on
// the right). Cells wider than 30 characters wrap at spaces onto several lines;
// a single longer word widens its column instead. A cell that reads as a number
// is aligned right. Width counts characters, not bytes, and ignores terminal
// colour sequences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::cli {

inline constexpr std::size_t kTableWrapWidth = 30;

// The lines a cell occupies once wrapped.
std::vector<std::string> WrapCell(std::string_view text, std::size_t limit = kTableWrapWidth);
// A cell that reads as a number ("42", "-1,000", " 3.5 ") is aligned right.
bool IsNumber(std::string_view text);
// Characters on screen.
std::size_t DisplayWidth(std::string_view text);

std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace tavo::cli
