// Host build only, included before every firmware source: the firmware's
// console output and entry point carry the C library's names, which the
// host process needs for itself. They get other names here; on the chip
// they keep their own.
#ifndef HOST_NAMES_H
#define HOST_NAMES_H
#define putchar vnx_putchar
#define puts vnx_puts
#define printf vnx_printf
#define sprintf vnx_sprintf
#define main vnx_main
#endif
