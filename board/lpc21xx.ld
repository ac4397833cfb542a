/* Flash image and RAM layout of the board's LPC2000-family part, whose
 * script defines _flash_size and _ram_size and includes this one: flash
 * from 0, RAM from 0x40000000. The image leaves the lowest 512 bytes of RAM
 * (below _data), which the boot loader's commands use, and the highest 292
 * (from _stack_end up), its stack and the flash programming calls' work
 * area, free. */
ENTRY(_startup)

_stack_end = 0x40000000 + _ram_size - 292;

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = _flash_size
    RAM   (rwx) : ORIGIN = 0x40000200, LENGTH = _stack_end - 0x40000200
}

/* Stacks, each directly below the one before. An exception mode's stack
 * holds what its handler saves (7 words) and what printing its message
 * needs: printf's chain (printf, print, printi, prints, putchar) about 180
 * bytes for the undefined-instruction and abort handlers, puts about 30 for
 * the FIQ handler and the software interrupt (which runs in Supervisor
 * mode). Each size has headroom over the deepest use measured on the
 * emulator. */
UND_STACK_SIZE = 256;
ABT_STACK_SIZE = 256;
FIQ_STACK_SIZE = 128;
IRQ_STACK_SIZE = 256;
SVC_STACK_SIZE = 128;
/* Least room left for System mode (main and everything it calls). */
SYS_STACK_MIN = 1024;

__und_stack_top = _stack_end;
__abt_stack_top = __und_stack_top - UND_STACK_SIZE;
__fiq_stack_top = __abt_stack_top - ABT_STACK_SIZE;
__irq_stack_top = __fiq_stack_top - FIQ_STACK_SIZE;
__svc_stack_top = __irq_stack_top - IRQ_STACK_SIZE;
__sys_stack_top = __svc_stack_top - SVC_STACK_SIZE;

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        . = ALIGN(4);
    } > FLASH

    /* Unwind tables of library code; nothing here unwinds. */
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
    . = ALIGN(4);
    _etext = .;

    .data : AT (_etext)
    {
        _data = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM

    .bss (NOLOAD) :
    {
        _bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _bss_end = .;
        _end = .;
    } > RAM

    /DISCARD/ : { *(.ARM.attributes.discard) }
}

ASSERT(_data == 0x40000200, "initialised data must start at 0x40000200")
ASSERT(_bss_end + SYS_STACK_MIN <= __sys_stack_top, "no room left for the System stack")
ASSERT(SIZEOF(.text) + SIZEOF(.ARM.exidx) + SIZEOF(.data) <= _flash_size, "image larger than flash")
