/* The reference for a request as a whole process: a C program without the
 * library that prints the header block an authorized request prints, and
 * exits. velkbench checks that both print the same bytes. */
#include <stdio.h>

int main(void) {
  fputs("P3P: CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"\r\n\r\n",
        stdout);
  return 0;
}
