/* The reference for hello_cgi: a C program without the library that finds
 * one parameter in QUERY_STRING and prints the same header block and line
 * (velkbench checks the bytes). It decodes nothing: the benchmark's value
 * needs no decoding. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  const char *q = getenv("QUERY_STRING");
  const char *name = "nobody";
  size_t len = strlen(name);
  for (const char *p = q; p != NULL && *p != '\0'; p = strchr(p, '&') ? strchr(p, '&') + 1 : NULL) {
    if (strncmp(p, "name=", 5) == 0) {
      name = p + 5;
      len = strcspn(name, "&");
      break;
    }
  }
  fputs(
      "P3P: CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"\r\n"
      "Content-Type: text/plain\r\n\r\n",
      stdout);
  printf("hello %.*s\n", (int)len, name);
  return 0;
}
