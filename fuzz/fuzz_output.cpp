// Formatted output under libFuzzer: sprintf into a buffer of exactly the
// right size, printf, puts and putchar through the console transmitter, each
// against a reference formatting.
//
// Input: format text up to the first NUL, then argument bytes. The format is
// made well-formed from the text: each "%" becomes a conversion of the
// layer's own set (d u x X c s, the '-' and '0' flags, a width of at most two
// digits) or "%%", and gets an argument of its type from the argument bytes:
// four bytes of an int, or a length byte and that many characters of a
// string (length 255 is the null pointer). A "%" at the end of the text is
// left unfinished, which ends the output there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_board.h"
#include "fw_stdio.h"

using fuzz_board::fail;

namespace {

constexpr int maxArgs = 6;
constexpr char conversions[] = "duxXcs";

struct Arg {
    bool isString;
    int i;
    const char *s;
};

struct ArgBytes {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    int byte() { return pos < n ? p[pos++] : -1; }
    int word()
    {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int b = byte();
            v |= (uint32_t)(b < 0 ? 0 : b) << (8 * k);
        }
        return (int)v;
    }
};

std::string field(const std::string &s, int width, bool left, bool zero)
{
    std::string fill(width > (int)s.size() ? width - (int)s.size() : 0, zero ? '0' : ' ');
    return left ? s + fill : fill + s;
}

std::string number(int v, char conv, int width, bool left, bool zero)
{
    const bool negative = conv == 'd' && v < 0;
    const uint32_t magnitude = negative ? 0u - (uint32_t)v : (uint32_t)v;
    char digits[16];
    std::snprintf(digits, sizeof digits, conv == 'x' ? "%x" : conv == 'X' ? "%X" : "%u", (unsigned)magnitude);
    std::string sign;
    std::string body = digits;
    if (negative) {
        if (width && zero) {
            sign = "-";
            --width;
        } else {
            body = "-" + body;
        }
    }
    return sign + field(body, width, left, zero);
}

// Pushes the arguments one by one, each with its own type, and calls f with
// all of them: every conversion meets a word of the type it takes.
template <int Depth, typename F, typename... A>
int callWith(F &f, const Arg *a, int n, A... taken)
{
    if constexpr (Depth == 0) {
        (void)a;
        (void)n;
        return f(taken...);
    } else {
        if (n == 0) return f(taken...);
        if (a->isString) return callWith<Depth - 1>(f, a + 1, n - 1, taken..., a->s);
        return callWith<Depth - 1>(f, a + 1, n - 1, taken..., a->i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t srcLen = strnlen((const char *)data, size);
    const std::string src((const char *)data, srcLen);
    ArgBytes bytes{data + srcLen + (srcLen < size), size - srcLen - (srcLen < size)};

    std::string format;
    std::string expected;
    std::vector<Arg> args;
    std::vector<std::unique_ptr<char[]>> strings;

    for (size_t i = 0; i < srcLen;) {
        char c = src[i++];
        if (c != '%') {
            format += c;
            expected += c;
            continue;
        }
        if (i == srcLen) {
            format += '%';
            break;
        }
        if (src[i] == '%' || (int)args.size() == maxArgs) {
            i += src[i] == '%';
            format += "%%";
            expected += '%';
            continue;
        }
        std::string head = "%";
        bool left = false, zero = false;
        int width = 0;
        if (src[i] == '-') {
            left = true;
            head += src[i++];
        }
        while (i < srcLen && src[i] == '0') {
            zero = true;
            head += src[i++];
        }
        for (int digits = 0; digits < 2 && i < srcLen && src[i] >= '0' && src[i] <= '9'; ++digits) {
            width = width * 10 + (src[i] - '0');
            head += src[i++];
        }
        if (i == srcLen) {
            format += head;  // unfinished: the output ends here
            break;
        }
        char conv = src[i++];
        if (!std::strchr(conversions, conv)) conv = conversions[(unsigned char)conv % (sizeof conversions - 1)];
        format += head + conv;

        Arg arg{conv == 's', 0, nullptr};
        if (conv == 's') {
            int len = bytes.byte();
            if (len != 255) {
                len = len < 0 ? 0 : len % 16;
                // Exactly the string and its NUL, as a field buffer's text.
                std::unique_ptr<char[]> s(new char[len + 1]);
                int k = 0;
                for (int b; k < len && (b = bytes.byte()) >= 0; ++k) s[k] = (char)b;
                s[k] = 0;
                arg.s = s.get();
                strings.push_back(std::move(s));
            }
            expected += field(arg.s ? arg.s : "(null)", width, left, zero);
        } else if (conv == 'c') {
            arg.i = bytes.word();
            char ch = (char)arg.i;
            expected += field(ch ? std::string(1, ch) : std::string(), width, left, zero);
        } else {
            arg.i = bytes.word();
            expected += number(arg.i, conv, width, left, zero);
        }
        args.push_back(arg);
    }

    // sprintf: exactly the output and its NUL, no byte more.
    std::unique_ptr<char[]> out(new char[expected.size() + 1]);
    std::memset(out.get(), 0x5A, expected.size() + 1);
    auto toMemory = [&](auto... a) { return vnx_sprintf(out.get(), format.c_str(), a...); };
    int n = callWith<maxArgs>(toMemory, args.data(), (int)args.size());
    if (n != (int)expected.size()) fail("sprintf count");
    if (std::memcmp(out.get(), expected.data(), expected.size()) != 0) fail("sprintf text");
    if (out[expected.size()] != 0) fail("sprintf terminating NUL");

    // printf: the same text on the console.
    fuzz_board::clear_console();
    auto toConsole = [&](auto... a) { return vnx_printf(format.c_str(), a...); };
    n = callWith<maxArgs>(toConsole, args.data(), (int)args.size());
    if (n != (int)expected.size() || fuzz_board::console() != expected) fail("printf on the console");

    // puts: the text as it stands, no newline added; the last character back.
    std::unique_ptr<char[]> text(new char[srcLen + 1]);
    std::memcpy(text.get(), src.data(), srcLen);
    text[srcLen] = 0;
    fuzz_board::clear_console();
    n = vnx_puts(text.get());
    if (fuzz_board::console() != src) fail("puts on the console");
    if (n != (srcLen ? (unsigned char)src.back() : 0)) fail("puts result");

    // putchar: the low byte of any int.
    fuzz_board::clear_console();
    std::string sent;
    for (const Arg &a : args) {
        int v = a.isString ? (int)(intptr_t)a.s : a.i;
        if (vnx_putchar(v) != (v & 0xFF)) fail("putchar result");
        sent += (char)v;
    }
    if (fuzz_board::console() != sent) fail("putchar on the console");
    return 0;
}
