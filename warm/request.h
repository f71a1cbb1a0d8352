// One request of the warm server, in the process forked for it: reads the
// request from the web server's connection, runs the program's entry point
// in a further child with the request as its environment, standard input and
// standard output, relays the streams and answers with the child's status.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace warm {

using EntryPoint = int (*)(int, char**);

struct Settings {
  std::string modules_dir;
  std::string socket_path;
  std::string tcp;                       // "HOST:PORT", empty for none
  int max_children = 16;                 // requests served at once
  int timeout_s = 300;                   // a request's time limit
  int header_timeout_s = 30;             // until the web server has sent the request
  size_t max_params = 65536;             // bytes of a request's PARAMS stream
  int backlog = 0;                       // of the listeners; 0: the system's limit
  std::vector<std::string> web_servers;  // the addresses a TCP connection may come from
  std::vector<int> listeners;            // closed in a request's process
  std::vector<int> close_in_spare;       // the relay's own descriptors, likewise
  int per_address = 0;  // requests of one client address served at once; 0: half the pool
  // What each relay serves, in memory shared by the server and its relays
  // (MakeShares): the hash of the request's client address, 0 for none.
  std::atomic<uint64_t>* shares = nullptr;
  size_t relay = 0;  // the relay's own slot in shares
};

// Makes settings->shares, one slot per relay; false when it cannot.
bool MakeShares(Settings* settings);
// Frees a relay's slot (the server's, for a relay that ended mid-request).
void ClearShare(const Settings& settings, size_t relay);

using Params = std::vector<std::pair<std::string, std::string>>;

class RecordReader;

// A request as the web server sent it, up to the end of its parameters.
struct Request {
  int id = 0;
  int role = 0;
  Params params;                     // those that become the program's environment
  std::vector<std::string> dropped;  // the names of the others
  std::string early_stdin;           // body bytes that came with the header records
  bool stdin_done = false;
};

enum class ReadResult {
  kRequest,   // *req holds the request
  kGone,      // the connection ended, broke the protocol or took too long
  kTooLarge,  // the parameters exceed settings.max_params (req->id is set)
};

// Reads a request from conn (through reader, which may hold more of it),
// answering management records and refusing (FCGI_CANT_MPX_CONN) every
// other request begun on the connection meanwhile.
ReadResult ReadRequest(int conn, RecordReader* reader, const Settings& settings, Request* req);

// Whether a parameter of this name reaches the program's environment: the
// CGI meta-variables, the HTTP_ request headers (but HTTP_PROXY) and a few
// variables web servers add. Every other name (LD_PRELOAD, PATH, the
// library's own settings...) is the server's to set, never a request's.
bool FromRequest(std::string_view name);

// Makes the memory, shared by the server and every process it forks, that
// lets LogOnce write one line per key whichever relay meets it first.
void InitLogOnce();
// Writes "velkwarm: " what " " key (made printable) " " why the first time
// it meets key; later calls with the same key write nothing. Without
// InitLogOnce it writes nothing.
void LogOnce(const char* what, std::string_view key, const char* why);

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
// program. Every write to conn, and the program, end by deadline (NowMs()
// plus the request's time-out when the connection was taken): a client that
// does not read holds the relay no longer. True when the request was
// answered and the web server has sent all of it (nothing of it is left
// unread on the connection).
bool ServeConnection(int conn, const Modules& modules, const Settings& settings, Spawner* spawner,
                     Spare* spare, long long deadline);

// Milliseconds of the monotonic clock.
long long NowMs();

// The program name of a SCRIPT_NAME: its last component without ".cgi".
std::string ProgramName(const std::string& script_name);

}  // namespace warm
