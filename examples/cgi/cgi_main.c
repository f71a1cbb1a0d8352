/* The main of every sample program built as an ordinary CGI executable. The
 * same program built as a module (NAME.so) runs under velkwarm, which calls
 * its velkcgi_main in a fresh process per request. */
#include <velkcgi_warm.h>

int main(int argc, char **argv) { return velkcgi_main(argc, argv); }
