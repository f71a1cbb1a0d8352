// One request of the warm server, in the process forked for it: reads the
// request from the web server's connection, runs the program's entry point
// in a further child with the request as its environment, standard input and
// standard output, relays the streams and answers with the child's status.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace warm {

using EntryPoint = int (*)(int, char**);

struct Settings {
  std::string modules_dir;
  std::string socket_path;
  std::string tcp;                  // "HOST:PORT", empty for none
  int max_children = 16;            // requests served at once
  int timeout_s = 300;              // a request's time limit
  int header_timeout_s = 30;        // until the web server has sent the request
  std::vector<int> listeners;       // closed in a request's process
  std::vector<int> close_in_spare;  // the relay's own descriptors, likewise
};

// The programs by name: "index" serves /index.cgi (and /index).
using Modules = std::map<std::string, EntryPoint>;

// A request's process forked ahead of its request: it waits for the relay to
// hand it one (through control), then runs it with to_child as its standard
// input and from_out, from_err as its output.
struct Spare {
  pid_t pid = -1;
  int control = -1, to_child = -1, from_out = -1, from_err = -1;
};

// Forks a spare from the caller's state (conn, when not -1, is closed in
// it); false when it cannot.
bool StartSpare(const Modules& modules, const Settings& settings, Spare* spare, int conn = -1);
// Ends an unused spare and reaps it.
void StopSpare(Spare* spare);

// Serves the request of the connection conn with the spare (forking one when
// there is none), which is used up when the request reaches a program.
// True when the request was answered and the web server has sent all of it
// (nothing of it is left unread on the connection).
bool ServeConnection(int conn, const Modules& modules, const Settings& settings, Spare* spare);

// The program name of a SCRIPT_NAME: its last component without ".cgi".
std::string ProgramName(const std::string& script_name);

}  // namespace warm
