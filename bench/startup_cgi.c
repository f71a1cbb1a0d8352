/* The cost of starting a program on the library: it prints the header
 * block of an authorized request like bare_header, and its only call into
 * the library (VelkCgiFree of an empty context) makes sure the library and
 * everything it needs is loaded. The difference to bare_header is the
 * dynamic loader's work for the library's dependencies. */
#include <stdio.h>

#include "velkcgi.h"

int main(void) {
  CgiContext ctx = {0};
  VelkCgiFree(&ctx);
  fputs("P3P: CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"\r\n\r\n",
        stdout);
  return 0;
}
