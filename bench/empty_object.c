/* An empty shared object: built three times (libvelkbench_empty1.so ...)
 * for three_empty, the floor of a program that must load three shared
 * objects besides the C library (as a program on libvelkcgi.so.5 loads
 * it, the platform's library and json-c). */
__attribute__((visibility("default"))) int VELKBENCH_EMPTY_NAME(void) { return 0; }
