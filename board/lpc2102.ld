/* The family's 16 KB part (LPC2102): 16 KB of flash from 0, 4 KB of RAM
 * from 0x40000000; the same image and the same stacks in half the room. */
_flash_size = 16K;
_ram_size = 4K;
INCLUDE lpc21xx.ld
