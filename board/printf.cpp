// Formatted output for the console and for memory.
//
// Every argument is one 32-bit word: d u x X c take an int, s a pointer.
// The words are taken in order from the variadic list.
#include "printf.h"

#include <stdarg.h>
#include <stdint.h>

#include "varnex.h"

#define PAD_RIGHT 1
#define PAD_ZERO 2

// Room for the digits of a 32-bit value, a sign and the NUL.
#define PRINT_BUF_LEN 12

// Returns the character as 0 to 255 even where char is signed, after uart0Putch has waited for
// room in the transmitter.
int putchar(int c)
{
    uart0Putch((char)c);
    return c & 0xFF;
}

// Returns the last character sent, or 0 for an empty string.
int puts(char *s)
{
    int last = 0;
    while (*s) {
        last = putchar(*s++);
    }
    return last;
}

// A null str selects the console. Otherwise *str is the write position and moves on with each
// character, so the caller's buffer must hold the whole result plus the NUL that print adds.
static void printchar(char **str, int c)
{
    if (str) {
        **str = (char)c;
        ++(*str);
    } else {
        putchar(c);
    }
}

static int prints(char **out, const char *string, int width, int pad)
{
    int pc = 0;
    char padchar = ' ';

    if (width > 0) {
        int len = 0;
        for (const char *p = string; *p; ++p) {
            ++len;
        }
        // From here width counts fill characters: "42" in a field of 5 leaves 3, and a string
        // longer than its field leaves 0 and is never cut.
        width = len < width ? width - len : 0;
        if (pad & PAD_ZERO) {
            padchar = '0';
        }
    }
    if (!(pad & PAD_RIGHT)) {
        for (; width > 0; --width) {
            printchar(out, padchar);
            ++pc;
        }
    }
    for (; *string; ++string) {
        printchar(out, *string);
        ++pc;
    }
    // Left-justified fields fill with the same character, zeros included.
    for (; width > 0; --width) {
        printchar(out, padchar);
        ++pc;
    }
    return pc;
}

static int printi(char **out, int i, int b, int sg, int width, int pad, int letbase)
{
    char print_buf[PRINT_BUF_LEN];
    int neg = 0;
    int pc = 0;
    uint32_t u = (uint32_t)i;

    // The digit loop below yields nothing for 0, so its single digit is set here.
    if (i == 0) {
        print_buf[0] = '0';
        print_buf[1] = '\0';
        return prints(out, print_buf, width, pad);
    }
    if (sg && b == 10 && i < 0) {
        neg = 1;
        u = 0u - (uint32_t)i;  // the most negative value keeps its magnitude
    }

    char *s = print_buf + PRINT_BUF_LEN - 1;
    *s = '\0';
    // Digits come out lowest first, so they are stored backwards from the end of the buffer: 26 in
    // base 16 stores 'a', then '1', and s ends up at "1a".
    while (u) {
        uint32_t t = u % (uint32_t)b;
        *--s = (char)(t < 10 ? '0' + t : letbase + t - 10);
        u /= (uint32_t)b;
    }

    if (neg) {
        // With zero fill the sign must precede the zeros: -42 under %05d sends '-', then "42" in a
        // field of 4, giving "-0042". With blanks the sign joins the digits, giving "  -42" under
        // %5d.
        if (width && (pad & PAD_ZERO)) {
            printchar(out, '-');
            ++pc;
            --width;
        } else {
            *--s = '-';
        }
    }
    return pc + prints(out, s, width, pad);
}

static int print(char **out, const char *format, va_list args)
{
    int pc = 0;

    for (; *format; ++format) {
        if (*format != '%') {
            printchar(out, *format);
            ++pc;
            continue;
        }
        ++format;
        int width = 0;
        int pad = 0;
        if (*format == '\0') {
            break;
        }
        if (*format == '%') {
            printchar(out, '%');
            ++pc;
            continue;
        }
        // The minus flag is recognised only ahead of the zeros.
        if (*format == '-') {
            ++format;
            pad = PAD_RIGHT;
        }
        while (*format == '0') {
            ++format;
            pad |= PAD_ZERO;
        }
        for (; *format >= '0' && *format <= '9'; ++format) {
            width = width * 10 + (*format - '0');
        }
        switch (*format) {
        case '\0':
            // A plain break would leave only the switch, and the loop's increment would then step
            // past the terminating NUL.
            goto done;
        case 's': {
            const char *s = va_arg(args, const char *);
            pc += prints(out, s ? s : "(null)", width, pad);
            break;
        }
        case 'd':
            pc += printi(out, va_arg(args, int), 10, 1, width, pad, 'a');
            break;
        case 'u':
            pc += printi(out, va_arg(args, int), 10, 0, width, pad, 'a');
            break;
        case 'x':
            pc += printi(out, va_arg(args, int), 16, 0, width, pad, 'a');
            break;
        case 'X':
            pc += printi(out, va_arg(args, int), 16, 0, width, pad, 'A');
            break;
        // A character of 0 makes an empty string, so only the padding is sent and counted.
        case 'c': {
            char scr[2];
            scr[0] = (char)va_arg(args, int);
            scr[1] = '\0';
            pc += prints(out, scr, width, pad);
            break;
        }
        default:
            // Unknown conversion: swallowed with its flags, no word taken.
            break;
        }
    }
done:
    // Memory output alone is terminated, and the NUL is not counted in pc.
    if (out) {
        **out = '\0';
    }
    return pc;
}

int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int pc = print(0, format, args);
    va_end(args);
    return pc;
}

int sprintf(char *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Only the local copy of out advances; the caller's pointer stays at the start of the text.
    int pc = print(&out, format, args);
    va_end(args);
    return pc;
}
