/* hello.so: the README's example (hello.c, made from README.md at build
 * time) as a module for velkwarm, which calls velkcgi_main in a fresh
 * process for every request. The example keeps its own main; here it is
 * renamed and called. */
#include <velkcgi_warm.h>

#define main hello_main
#include "hello.c"
#undef main

int velkcgi_main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return hello_main();
}
