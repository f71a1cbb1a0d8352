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

// The maker of one relay's spares: a process forked from the relay before
// the relay takes any connection. It forks every spare of the relay and
// reaps it when the relay says so, and never reads a request, so that a
// spare is a copy of a state that never held one: nothing of the requests
// the relay served before is in its memory.
struct Spawner {
  pid_t pid = -1;
  int sock = -1;  // the relay's end of the pair it is asked through
};

// Forks the spawner from the caller's state; the listeners and
// settings.close_in_spare are closed in it. False when it cannot.
bool StartSpawner(const Modules& modules, const Settings& settings, Spawner* spawner);
// Ends the spawner (it ends once its socket closes) and reaps it.
void StopSpawner(Spawner* spawner);

// Has the spawner fork a spare; false when it cannot (the spawner is then
// ended when it no longer answers).
bool StartSpare(Spawner* spawner, Spare* spare);
// Waits for a spare that is ending or was killed (kill it by pid: it is not
// reaped before this), and gives its wait status.
bool ReapSpare(Spawner* spawner, pid_t pid, int* status);
// Ends an unused spare and reaps it.
void StopSpare(Spawner* spawner, Spare* spare);

// Serves the request of the connection conn with the spare (having one
// forked when there is none), which is used up when the request reaches a
// program. True when the request was answered and the web server has sent
// all of it (nothing of it is left unread on the connection).
bool ServeConnection(int conn, const Modules& modules, const Settings& settings, Spawner* spawner,
                     Spare* spare);

// The program name of a SCRIPT_NAME: its last component without ".cgi".
std::string ProgramName(const std::string& script_name);

}  // namespace warm
