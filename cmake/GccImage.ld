/* The GCC build's image: code alone in .text, read-only data in .rdata,
   initialised and zeroed data together in .data, the base relocations GNU ld
   writes in .reloc; nothing else (no import table, no unwind tables). A
   global constructor or destructor stops the link. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata) *(.rodata.*)
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(.data$*) *(.data.*) *(.bss) *(.bss$*) *(.bss.*) *(COMMON)
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  .ctors : { *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*) *(.CRT$X*) }
  /DISCARD/ :
  {
    *(.idata*) *(.pdata*) *(.xdata*) *(.debug*) *(.comment) *(.drectve) *(.note*) *(.eh_frame*) *(.gnu.lto_*)
  }
}
ASSERT(SIZEOF(.ctors) == 0, "the image has global constructors or destructors");
