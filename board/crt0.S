/* Start-up: the exception vector table at address 0 and Reset_Handler.
 *
 * Reset (and the soft restart of the exception handlers, a jump to 0)
 * ends the interrupt a restart left in service, gives every mode its stack,
 * copies the initialised data from flash, clears the zero-initialised data
 * and enters main in System mode with IRQ and FIQ masked. Stack tops and
 * sizes come from the linker script.
 */
        .equ MODE_UND, 0x1B
        .equ MODE_ABT, 0x17
        .equ MODE_FIQ, 0x11
        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_SYS, 0x1F
        .equ I_BIT, 0x80
        .equ F_BIT, 0x40
        .equ VICVECTADDR_FROM_TOP, 0xFFFFF030 - 0xFFFFFFFF  /* VICVectAddr from 0xFFFFFFFF, which one mvn makes */

/* The vector instructions as words, so that the reserved word at 0x14 can
 * hold the value that makes the eight words add up to zero, which the boot
 * loader checks before it starts a flash image. */
        .equ LDR_PC_PC_0x18, 0xE59FF018     /* ldr pc, [pc, #0x18]: 0x00..0x10 load from 0x20..0x30 */
        .equ LDR_PC_VICVECTADDR, 0xE51FFFF0 /* ldr pc, [pc, #-0xFF0]: VICVectAddr at 0xFFFFF030 */
        .equ LDR_PC_PC_0x10, 0xE59FF010     /* ldr pc, [pc, #0x10]: 0x1C loads from 0x34 */
        .equ VECTOR_CHECKSUM, (-(5 * LDR_PC_PC_0x18 + LDR_PC_VICVECTADDR + LDR_PC_PC_0x10)) & 0xFFFFFFFF

        .section .vectors, "ax"
        .arm
        .global _vectors
        .global _startup
_vectors:
_startup:
        .word LDR_PC_PC_0x18        /* 0x00 reset: Reset_Addr */
        .word LDR_PC_PC_0x18        /* 0x04 undefined instruction: Undef_Addr */
        .word LDR_PC_PC_0x18        /* 0x08 software interrupt: SWI_Addr */
        .word LDR_PC_PC_0x18        /* 0x0C prefetch abort: PAbt_Addr */
        .word LDR_PC_PC_0x18        /* 0x10 data abort: DAbt_Addr */
        .word VECTOR_CHECKSUM       /* 0x14 reserved: the vector checksum */
        .word LDR_PC_VICVECTADDR    /* 0x18 IRQ: the routine VICVectAddr names */
        .word LDR_PC_PC_0x10        /* 0x1C FIQ: FIQ_Addr */
Reset_Addr:     .word Reset_Handler /* 0x20 */
Undef_Addr:     .word UNDEF_Routine /* 0x24 */
SWI_Addr:       .word SWI_Routine   /* 0x28 */
PAbt_Addr:      .word PAbt_Routine  /* 0x2C */
DAbt_Addr:      .word DAbt_Routine  /* 0x30 */
FIQ_Addr:       .word FIQ_Routine   /* 0x34 */
                .word 0             /* 0x38 */

        .text
        .arm
        .global Reset_Handler
        .type Reset_Handler, %function
Reset_Handler:
        /* A restart from an exception handler comes here with the interrupt
         * it cut short still in service in the VIC (the default vector's, or
         * the console's), which holds back that priority and all below it
         * until VICVectAddr is written: write it. There is at most one, as
         * every routine runs with IRQ masked and none nests; after power-up
         * there is none and the write ends nothing. */
        mvn     r0, #0
        str     r0, [r0, #VICVECTADDR_FROM_TOP]

        /* One full-descending stack per mode, each below the one before. */
        msr     cpsr_c, #MODE_UND | I_BIT | F_BIT
        ldr     sp, =__und_stack_top
        msr     cpsr_c, #MODE_ABT | I_BIT | F_BIT
        ldr     sp, =__abt_stack_top
        msr     cpsr_c, #MODE_FIQ | I_BIT | F_BIT
        ldr     sp, =__fiq_stack_top
        msr     cpsr_c, #MODE_IRQ | I_BIT | F_BIT
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #MODE_SVC | I_BIT | F_BIT
        ldr     sp, =__svc_stack_top
        msr     cpsr_c, #MODE_SYS | I_BIT | F_BIT
        ldr     sp, =__sys_stack_top

        /* Initialised data: flash image at _etext to _data.._edata. */
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =_edata
1:      cmp     r2, r3
        ldrlo   r0, [r1], #4
        strlo   r0, [r2], #4
        blo     1b

        /* Zero-initialised data. */
        mov     r0, #0
        ldr     r1, =_bss_start
        ldr     r2, =_bss_end
2:      cmp     r1, r2
        strlo   r0, [r1], #4
        blo     2b

        /* main never returns; were it to, it would come to rest in the
         * loop below instead of running into whatever follows. */
        ldr     lr, =__main_returned
        b       main
        .size Reset_Handler, . - Reset_Handler

        .global __main_returned
__main_returned:
        msr     cpsr_c, #MODE_SYS | I_BIT | F_BIT
3:      b       3b

        .ltorg
