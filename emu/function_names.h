// Firmware functions by the name they have in the source ("crossTrack"),
// not the one the linker sees ("_Z10crossTrackfffiii"), so that callers
// keep working when a signature changes. Header only: the image tests read
// their symbol tables with the toolchain's nm and use the same rules.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct FunctionSymbol {
    std::string symbol;  // as linked: mangled, or a C name
    std::uint32_t address;
};

// The symbol demangled in full ("crossTrack(float, float, float, int, int,
// int)"), or as it is when it is not a mangled name.
inline std::string demangled(std::string_view symbol)
{
    const std::string s(symbol);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : s;
}

// A copy the compiler made of a function for some of its calls (constant
// arguments folded in, arguments split up, a part moved out): not callable
// with the arguments the source declares.
inline bool is_clone(std::string_view full) { return full.find(" [clone ") != std::string_view::npos; }

// The demangled name without its parameter list, qualifiers and, for a
// template instance, its return type: "crossTrack", "nav::Leg::length",
// "scale<int>". A C name is its own plain name.
inline std::string plain_name(std::string_view symbol)
{
    const std::string full = demangled(symbol);
    std::string_view s = full;
    const auto close = s.rfind(')');
    if (full == symbol || close == std::string_view::npos) return full;
    int depth = 0;
    std::size_t open = close;
    for (std::size_t k = close + 1; k-- > 0;) {
        if (s[k] == ')') ++depth;
        else if (s[k] == '(' && --depth == 0) {
            open = k;
            break;
        }
    }
    if (depth != 0) return full;
    s = s.substr(0, open);
    // Only template instances are demangled with their return type in front.
    if (s.ends_with('>') && s.find("operator") == std::string_view::npos) {
        int angle = 0;
        for (std::size_t k = s.size(); k-- > 0;) {
            if (s[k] == '>') ++angle;
            else if (s[k] == '<') --angle;
            else if (s[k] == ' ' && angle == 0) {
                s = s.substr(k + 1);
                break;
            }
        }
    }
    return std::string(s);
}

// The address of the one function whose plain name is `name`. Symbols at
// the same address are one function (aliases); clones never count.
// std::runtime_error when there is none, or more than one.
inline std::uint32_t find_function(std::span<const FunctionSymbol> functions, std::string_view name)
{
    auto hex = [](std::uint32_t v) {
        char b[11];
        std::snprintf(b, sizeof b, "0x%08X", v);
        return std::string(b);
    };
    std::vector<const FunctionSymbol *> found;
    std::string clones;
    for (const FunctionSymbol &f : functions) {
        if (plain_name(f.symbol) != name) continue;
        const std::string full = demangled(f.symbol);
        if (is_clone(full)) {
            clones += (clones.empty() ? "" : ", ") + full + " at " + hex(f.address);
        } else if (std::none_of(found.begin(), found.end(), [&](auto *g) { return g->address == f.address; })) {
            found.push_back(&f);
        }
    }
    if (found.size() == 1) return found.front()->address;
    if (found.empty()) {
        std::string why = "no function " + std::string(name) + " in the image";
        if (!clones.empty()) why += " (only copies the compiler made for some calls: " + clones + ")";
        throw std::runtime_error(why);
    }
    std::string all;
    for (const FunctionSymbol *f : found) all += (all.empty() ? "" : ", ") + demangled(f->symbol) + " at " + hex(f->address);
    throw std::runtime_error("more than one function is called " + std::string(name) + ": " + all);
}

}  // namespace emu
