/* The floor of a program on three shared objects: bare_header's output,
 * with one call into each of three empty shared objects (bench/
 * empty_object.c) so that the loader maps, relocates and initialises all
 * three. startup_cgi held against it shows what the library's own loading
 * adds to the mere count of objects. */
#include <stdio.h>

int velkbench_empty1(void);
int velkbench_empty2(void);
int velkbench_empty3(void);

int main(void) {
  int r = velkbench_empty1() + velkbench_empty2() + velkbench_empty3();
  fputs("P3P: CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"\r\n\r\n",
        stdout);
  return r;
}
