// GPS reader under libFuzzer: any window, every comma count, several marker
// pairs, and the position value of whatever field comes out or of raw text.
//
// Input: mode, a window position, two marker characters, then up to 256
// window bytes (a shorter input leaves the rest NUL, as a silent line does).
// Mode bit 0 set: the bytes go into the window as they are; clear: as a
// capture stores them, printable kept and every other byte NUL.
#include <cstdint>
#include <cstring>
#include <memory>

#include "GPS.h"
#include "fake_board.h"

using fuzz_board::fail;

namespace {

constexpr int headerSize = 4;
constexpr int maxComDel = 20;  // well beyond the 14 fields of a GGA sentence

bool printable(char c) { return c >= 32 && c <= 126; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A latitude or longitude field as receivers send it: two or three degree
// digits, two minute digits, a point and at least four decimals. Its value is
// then the same whether fewer decimals would be padded or taken as they are.
bool wellFormed(const char *f, int len, int *expected)
{
    int point = len > 4 && f[4] == '.' ? 4 : len > 5 && f[5] == '.' ? 5 : -1;
    if (point < 0 || len - point - 1 < 4) return false;
    for (int i = 0; i < len; ++i) {
        if (i != point && !digit(f[i])) return false;
    }
    int minutes = (f[point - 2] - '0') * 10 + (f[point - 1] - '0');
    int frac = 0;
    for (int i = point + 1; i <= point + 4; ++i) frac = frac * 10 + (f[i] - '0');
    *expected = minutes * 600000 + frac * 60;
    return true;
}

void checkField(const char *dim, int got, bool rawWindow)
{
    if (got != 0 && got != 1) fail("getDim result neither 0 nor 1");
    if (!got) {
        for (int i = 0; i < sBuff; ++i) {
            if (dim[i]) fail("getDim returned 0 with a character in the field buffer");
        }
        return;
    }
    if (!dim[0]) fail("getDim returned 1 with an empty field");
    int len = 0;
    while (len < sBuff && dim[len]) ++len;
    if (len == sBuff) fail("field buffer without a NUL");
    for (int i = len; i < sBuff; ++i) {
        if (dim[i]) fail("character behind the field's NUL");
    }
    for (int i = 0; i < len; ++i) {
        if (dim[i] == ',') fail("comma inside a field");
        if (!rawWindow && !printable(dim[i])) fail("unprintable character in a field of a captured window");
    }
    if (!memmem(str, buff, dim, len)) fail("field text not in the window");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < headerSize) return 0;
    const bool rawWindow = data[0] & 1;
    const uint8_t *text = data + headerSize;
    const size_t textLen = size - headerSize;

    for (int i = 0; i < buff; ++i) {
        char c = (size_t)i < textLen ? (char)text[i] : 0;
        str[i] = rawWindow || printable(c) ? c : 0;
    }
    char before[buff];
    std::memcpy(before, str, buff);

    const int at = data[1];
    const char pairs[3][2] = {
        {'G', 'A'},
        {str[at], str[(at + 1) % buff]},
        {(char)data[2], (char)data[3]},
    };

    // Exactly a field buffer: one byte more written or read is an error.
    std::unique_ptr<char[]> dim(new char[sBuff]);
    for (const auto &pair : pairs) {
        for (int comDel = 0; comDel <= maxComDel; ++comDel) {
            std::memset(dim.get(), 0x5A, sBuff);
            int got = getDim(dim.get(), comDel, pair[0], pair[1]);
            checkField(dim.get(), got, rawWindow);
            if (!got) continue;
            int value = castDim(dim.get());
            int expected;
            if (wellFormed(dim.get(), (int)std::strlen(dim.get()), &expected) && value != expected) {
                fail("castDim of a well-formed field");
            }
        }
    }
    if (std::memcmp(before, str, buff) != 0) fail("getDim changed the window");

    // castDim on raw text: a field buffer with its NUL, and one without any.
    for (int i = 0; i < sBuff; ++i) {
        dim[i] = textLen ? (char)text[i % textLen] : 0;
    }
    (void)castDim(dim.get());
    dim[sBuff - 1] = 0;
    int value = castDim(dim.get());
    int expected;
    if (wellFormed(dim.get(), (int)strnlen(dim.get(), sBuff), &expected) && value != expected) {
        fail("castDim of well-formed raw text");
    }
    return 0;
}
