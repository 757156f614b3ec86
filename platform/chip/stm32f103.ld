/* STM32F103, 64 KB flash, 20 KB RAM. The 1 KB main stack sits at the bottom of
   RAM, below .data and .bss: an overflow runs off the start of RAM and faults at
   once instead of silently overwriting the tables. All RAM use stays within the
   first 8 KB so that the same image runs on an 8 KB STM32F100 as well. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

ENTRY(Reset_Handler)

SECTIONS
{
    .isr_vector : { KEEP(*(.isr_vector)) } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx : { *(.ARM.exidx*) } > FLASH

    /* Constructors of globals with a dynamic initialiser: kept against
       --gc-sections, and run by Reset_Handler before main. */
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(.preinit_array))
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        _sstack = .;
        . = . + 1024;
        _estack = .;
    } > RAM

    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    /* Without AT > RAM the .bss would inherit a load address in flash after
       .data; a loader that zero-fills a segment at its load address (QEMU's
       does) would then write into flash. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM AT > RAM

    _ram_used = _ebss - ORIGIN(RAM);
    ASSERT(_ram_used <= 8K, "RAM use exceeds the 8 KB that the smallest target part offers")

}
