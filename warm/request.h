// One request of the warm server, in the process forked for it: reads the
// request from the web server's connection, runs the program's entry point
// in a further child with the request as its environment, standard input and
// standard output, relays the streams and answers with the child's status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace warm {

using EntryPoint = int (*)(int, char**);

struct Settings {
  std::string modules_dir;
  std::string socket_path;
  std::string tcp;             // "HOST:PORT", empty for none
  int max_children = 16;       // requests served at once
  int timeout_s = 300;         // a request's time limit
  int header_timeout_s = 30;   // until the web server has sent the request
  std::vector<int> listeners;  // closed in a request's process
};

// The programs by name: "index" serves /index.cgi (and /index).
using Modules = std::map<std::string, EntryPoint>;

// Serves the request of the connection conn; returns the supervisor's exit
// status (0 when the request was answered).
int ServeConnection(int conn, const Modules& modules, const Settings& settings);

// The program name of a SCRIPT_NAME: its last component without ".cgi".
std::string ProgramName(const std::string& script_name);

}  // namespace warm
