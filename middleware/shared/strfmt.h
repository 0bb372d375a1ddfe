// Go-style formatting of the system's fixed message texts.
//
// Messages throughout the bus and tools are written as printf-like templates
// with Go's verbs (%s, %d, %v, %q, %x, %#x, %+v, %%). `Sprintf` renders such a
// template over C++ values so that every message text can be kept verbatim.
// Supported: flags '-', '+', '#', '0', a width; arguments that are text, integers,
// floating point, bool, an Error, or a list of texts (%v prints "[a b c]").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/quote.h"

namespace tavo {

struct FmtArg {
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::vector<std::string>>
        v;

    FmtArg(std::string_view s) : v(std::string(s)) {}
    FmtArg(const std::string& s) : v(s) {}
    FmtArg(const char* s) : v(std::string(s ? s : "")) {}
    FmtArg(const Error& e) : v(e.message) {}
    FmtArg(bool b) : v(b) {}
    FmtArg(double d) : v(d) {}
    FmtArg(const std::vector<std::string>& l) : v(l) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) FmtArg(I i) {
        if constexpr (std::is_signed_v<I>)
            v = static_cast<std::int64_t>(i);
        else
            v = static_cast<std::uint64_t>(i);
    }
};

std::string VSprintf(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
    return VSprintf(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's float formatting for %v of a float64 ('g' with the shortest digits).
std::string FormatFloatG(double d);

}  // namespace tavo
