/* The entry point of a CGI program that can also run under velkwarm, the
 * warm server: the program's code lives in velkcgi_main, and the ordinary
 * CGI executable is the same source with a two-line main:
 *
 *   #include <velkcgi_warm.h>
 *   int main(int argc, char **argv) { return velkcgi_main(argc, argv); }
 *
 * Built as a module (a shared object in velkwarm's module directory), the
 * same velkcgi_main runs in a fresh process for every request, forked from
 * the server's pristine state: the request's parameters are its environment,
 * the request body its standard input and the response its standard output,
 * as for a CGI program; its return value is the exit status. */
#ifndef VELKCGI_WARM_H
#define VELKCGI_WARM_H

#ifdef __cplusplus
extern "C" {
#endif

int velkcgi_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif
#endif
