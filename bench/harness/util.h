// Small tools of the harness: whole-process runs with their wall time and
// peak memory (wait4), medians, files and the machine's description.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vb {

// One program to start: argv[0] is the path. in/out are descriptors that
// become its standard input and output (-1: /dev/null); standard error goes
// to the harness's log file.
struct Program {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int in = -1;
  int out = -1;
  // Peak memory through velkbench_spawn (a fresh process that does not
  // inherit the harness's high-water mark); costs a fork, so only for
  // runs that take long or are not timed.
  bool memory = false;
};

struct RunResult {
  double seconds = 0;      // wall time from the first start to the last exit
  double cpu_seconds = 0;  // user + system time of the process (RunOne only)
  long maxrss_kib = -1;    // peak resident size of the measured process
                           // (-1: not measured, Program.memory unset)
  int status = 0;          // its wait status
  bool ok() const;         // exited with 0
};

// Where standard error of every started program goes.
void SetLogFile(const std::string& path);
const std::string& LogFile();

// While on, every run goes through velkbench_spawn (Program.memory).
void MeasureMemoryOfAll(bool on);

// Runs one program and waits for it.
RunResult RunOne(const Program& p);
// Runs producer | consumer; the figures are the consumer's, ok only when
// both exited with 0.
RunResult RunPipe(Program producer, Program consumer);

double Now();  // monotonic seconds
double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double q);

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MkdirP(const std::string& path, mode_t mode = 0755);
void RemoveTree(const std::string& path);
// Removes every entry of a directory (not the directory).
void EmptyDir(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);
// Sets access and modification time of path (created when missing).
void SetTimes(const std::string& path, time_t atime, time_t mtime);
uint64_t FileSize(const std::string& path);  // UINT64_MAX when missing
uint64_t FreeBytes(const std::string& dir);

[[noreturn]] void Die(const std::string& what);

struct Machine {
  std::string cpu;  // model name
  int cpus_online = 0;
  int cpus_usable = 0;  // in this process's affinity mask
  std::string virt;     // "virtual machine (KVM)" or "bare metal"
  std::string kernel;
  uint64_t mem_bytes = 0;
  std::string fs_type;  // of the scratch directory
  std::string fs_source;
  std::string fs_mount;
};
Machine DescribeMachine(const std::string& scratch);

}  // namespace vb
