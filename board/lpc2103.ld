/* The board's 32 KB part of the LPC2000 family (LPC2103): 32 KB of flash
 * from 0, 8 KB of RAM from 0x40000000. */
_flash_size = 32K;
_ram_size = 8K;
INCLUDE lpc21xx.ld
