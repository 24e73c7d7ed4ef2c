/* Memory map of the STM32F103C8T6: the image in flash, its data and the stack in RAM. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 20K
}

/* The main stack grows down from the end of RAM. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

/* Room that must stay free after the static data. Nothing allocates from a heap, but
   an image that leaves less than this does not link. */
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;

SECTIONS
{
  /* The core reads the stack top and the reset vector from the start of flash. */
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    /* Functions with literal pools first, so that fewer need padding before them. */
    *(SORT_BY_ALIGNMENT(.text*))
    /* Linker-made veneers and stubs: ARM/Thumb glue, v4 BX, VFP11 and IFUNC PLT. */
    *(.glue_7)
    *(.glue_7t)
    *(.v4_bx)
    *(.vfp11_veneer)
    *(.iplt)
    *(.eh_frame)
    /* The C library's _init/_fini prologue and epilogue pieces. */
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    /* IFUNC relocations; there are no IFUNCs, but the run-time objects carry the section. */
    *(.rel.dyn)
    *(.rel.iplt)
    . = ALIGN(4);
  } >FLASH

  /* Unwind tables; only present if a library brings them. */
  .ARM.extab :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } >FLASH

  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >FLASH

  /* Tables that __libc_init_array walks; kept whole, since nothing refers to an entry. */
  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } >FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } >FLASH

  .fini_array :
  {
    . = ALIGN(4);
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    __fini_array_end = .;
  } >FLASH

  /* Initial values of .data, right after the above; Reset_Handler copies them to RAM. */
  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    /* The run-time objects' transactional-memory clone table and the IFUNC GOT (both empty). */
    *(.tm_clone_table)
    *(.igot.plt)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  /* Reset_Handler zeroes this word by word. */
  .bss :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* No contents: reserves the heap and stack room so that RAM overflows at link time. */
  ._user_heap_stack :
  {
    /* The heap starts here, under each name a C library looks for. */
    end = .;
    _end = .;
    __end__ = .;
    . = ALIGN(8);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  /* Not loaded: build attributes, compiler idents and debugging information. The link
     fails on any section not named in this script. */
  .ARM.attributes 0 : { *(.ARM.attributes) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macinfo 0 : { *(.debug_macinfo) }
  .debug_macro 0 : { *(.debug_macro) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }
  .debug_names 0 : { *(.debug_names) }
  /* The older stabs format, which newlib's system-call stubs (libnosys) still carry. */
  .stab 0 : { *(.stab) }
  .stabstr 0 : { *(.stabstr) }
}
