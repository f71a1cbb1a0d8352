// Helpers of the request tests: run a request in a child and show the
// parameter and cookie tables it produced as comparable text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace cgitest {

using Env = std::vector<std::pair<std::string, std::string>>;

// Bytes outside printable ASCII shown as \xHH, so that a row's expected text
// can hold blanks, NULs and line breaks visibly.
std::string Visible(const std::string& s);

// "name=value" per entry, sorted by name, one per line, both Visible.
// "(none)" when the hash does not exist.
std::string Dump(const VLIBC_SZHASH* hash);

// Runs body in a child with env and standard input written in pieces
// (each its own read; a body arriving in several reads).
vt::ChildResult Request(const Env& env, const std::vector<std::string>& pieces,
                        const std::function<int()>& body);

// A zeroed context made ready the way a program does, without the session
// directory (the request functions do not need it).
CgiContext NewContext();

}  // namespace cgitest
