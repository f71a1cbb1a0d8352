/* Added to the default linker script of the shipped libraries: the static
   C++ runtime's zero-initialised data comes first in .bss, right after
   .data, on the page that the loader writes at load anyway (.got.plt, .data
   and the start of .bss share it). The runtime sets up its emergency
   exception pool while the library loads; placed after the library's own
   .bss it would take a fresh page, and a page fault, in every process. */
SECTIONS
{
  .bss.runtime :
  {
    *libstdc++.a:*(.bss .bss.*)
    *libgcc_eh.a:*(.bss .bss.*)
    *libgcc.a:*(.bss .bss.*)
  }
}
INSERT BEFORE .bss;
