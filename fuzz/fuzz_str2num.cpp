// do_str2num under libFuzzer, against the rules written out once more here.
//
// Input: the useHex argument, then the text (up to its first NUL, if any).
#include <cstdint>
#include <cstring>
#include <memory>

#include "fake_board.h"
#include "vnx_hwlib.h"

namespace {

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "$" turns hexadecimal on for the rest, any "-" makes the result negative,
// digits accumulate modulo 2^32, anything else is skipped before the first
// digit and ends the number after it.
int32_t reference(const char *s, char useHex)
{
    bool hex = (unsigned char)useHex != 0;
    bool negative = false;
    bool started = false;
    uint64_t value = 0;
    for (; *s; ++s) {
        if (*s == '$') {
            hex = true;
            continue;
        }
        if (*s == '-') {
            negative = true;
            continue;
        }
        int d = digitValue(*s, hex);
        if (d < 0) {
            if (started) break;
            continue;
        }
        value = (value * (hex ? 16 : 10) + (uint64_t)d) & 0xFFFFFFFFu;
        started = true;
    }
    uint32_t u = (uint32_t)value;
    return (int32_t)(negative ? 0u - u : u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const char useHex = (char)data[0];
    const size_t len = strnlen((const char *)data + 1, size - 1);
    // Exactly the text and its NUL: a read past the NUL is an error.
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), data + 1, len);
    text[len] = 0;

    int got = do_str2num(text.get(), useHex);
    if (got != reference(text.get(), useHex)) fuzz_board::fail("do_str2num differs from the rules");
    if (std::memcmp(text.get(), data + 1, len) != 0) fuzz_board::fail("do_str2num changed its text");
    return 0;
}
