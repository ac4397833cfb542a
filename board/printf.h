// Formatted console output with the standard names and a subset of the
// standard conversions (d u x X c s %%, '-' and '0' flags, width). puts
// appends no newline; no routine translates line ends.
#ifndef PRINTF_H
#define PRINTF_H

int putchar(int c);
int puts(char *s);
int printf(const char *format, ...);
int sprintf(char *out, const char *format, ...);

#endif
