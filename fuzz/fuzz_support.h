// Helpers shared by the fuzz targets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VLIBCSzHash;

namespace fuzz {

// A private root for the process (VELKCGI_ROOT), made on first use with the
// directories the library expects; removed at exit. Its name carries the
// process id ("velkfuzz.<pid>.XXXXXX" in TMPDIR or /tmp), so that the first
// call can remove the roots that earlier runs left behind when they crashed
// or were killed (only those whose process is gone).
const std::string& Root();

// Runs fn with data as standard input (an in-memory file on descriptor 0),
// then restores the previous standard input.
void WithStdin(std::string_view data, const std::function<void()>& fn);

// Runs fn and returns what it printed on standard output (an in-memory file
// on descriptor 1 meanwhile; stdout is flushed before and after).
std::string CaptureStdout(const std::function<void()>& fn);

// The boundary of the upload targets' bodies; "BND" in an input stands for it.
inline constexpr const char* kUploadBoundary = "----fuzzB0undary";

// The multipart body of an upload target's input: the bytes with every
// "BND" replaced by kUploadBoundary. Also shortens the upload reader's waits,
// so a body shorter than announced ends in a second.
std::string UploadBody(const uint8_t* data, size_t size);

// Removes every entry of the directory (not the directory itself).
void EmptyDir(const std::string& dir);

// Removes path and everything below it (links are removed, never followed).
void RemoveTree(const std::string& path);

// The names of the entries of dir (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Splits the input at the first NUL byte: the part before and after it.
std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size);

// The next NUL-terminated field of rest (all of it when there is no NUL);
// rest keeps what follows.
std::string NextField(std::string& rest);

// The whole content of a file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);
// Writes text to path (created or truncated) with the given mode; aborts on
// failure, as a target cannot go on without its fixture.
void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644);

// Sets the access time of path (the modification time stays).
void SetAtime(const std::string& path, time_t when);

// Every name and value of a string hash of the library (empty for null).
std::map<std::string, std::string> Table(const VLIBCSzHash* hash);

// Reports a broken invariant on standard error and aborts, so that libFuzzer
// keeps the input.
[[noreturn]] void Fail(const char* target, const std::string& what);

}  // namespace fuzz
