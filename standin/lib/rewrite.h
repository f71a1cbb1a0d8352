// Reading a text file as lines and replacing it whole, shared by the
// configuration-file and line-file services.
#pragma once

#include <string>
#include <vector>

namespace standin {

// Reads the lines of path (without their newlines; a last line without a
// newline counts). false with errno set when the file cannot be opened or
// read; a missing file is such a failure.
bool ReadLines(const std::string& path, std::vector<std::string>* lines);

// Replaces path with the given lines (each followed by a newline) through a
// temporary file beside it and a rename, so readers see the old or the new
// file, never a half-written one. The new file keeps the mode and owner of
// the old one (only new_mode with force_mode); a file created anew gets
// new_mode. false with errno set on failure (path unchanged).
bool ReplaceLines(const std::string& path, const std::vector<std::string>& lines, unsigned new_mode,
                  bool force_mode = false);

// The words of a line: the runs of characters between spaces and tabs.
std::vector<std::string> Words(const std::string& line);

// A whole word as a decimal number (an optional sign, then digits only);
// false for anything else or a value out of range.
bool WordNumber(const std::string& word, long long* value);

}  // namespace standin
