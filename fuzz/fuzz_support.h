// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fuzz {

// A private root for the process (VELKCGI_ROOT), made on first use with the
// directories the library expects; removed at exit.
const std::string& Root();

// Runs fn with data as standard input (an in-memory file on descriptor 0),
// then restores the previous standard input.
void WithStdin(std::string_view data, const std::function<void()>& fn);

// The boundary of the upload targets' bodies; "BND" in an input stands for it.
inline constexpr const char* kUploadBoundary = "----fuzzB0undary";

// The multipart body of an upload target's input: the bytes with every
// "BND" replaced by kUploadBoundary. Also shortens the upload reader's waits,
// so a body shorter than announced ends in a second.
std::string UploadBody(const uint8_t* data, size_t size);

// Removes every entry of the directory (not the directory itself).
void EmptyDir(const std::string& dir);

// Splits the input at the first NUL byte: the part before and after it.
std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size);

}  // namespace fuzz
