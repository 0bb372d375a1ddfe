#include "tavod/shell_words.h"

namespace tavod {
namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Characters that a backslash escapes inside double quotes; before any other the
// backslash is kept, as a shell does.
bool escapableInDoubleQuotes(char c) {
    return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n';
}

}  // namespace

std::vector<std::string> SplitShellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // also true for a word made only of quotes, such as ""
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (isSeparator(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        if (c == '#' && !in_word) break;  // a comment runs to the end
        if (c == '\\') {
            if (i + 1 >= n) return words;  // nothing left to escape: the word is broken
            // \<newline> joins lines: it adds nothing, not even an empty word.
            if (line[i + 1] != '\n') {
                word += line[i + 1];
                in_word = true;
            }
            i += 2;
            continue;
        }
        if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return words;
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '"') {
            in_word = true;
            ++i;
            for (;;) {
                if (i >= n) return words;
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < n && escapableInDoubleQuotes(line[i + 1])) {
                    if (line[i + 1] != '\n') word += line[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            continue;
        }
        word += c;
        in_word = true;
        ++i;
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace tavod
