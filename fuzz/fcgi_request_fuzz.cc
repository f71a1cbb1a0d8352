// A relay's reading of a request, from a real socket pair the input is
// written to, against a model of what the relay documents: management
// records (request id 0) are answered, a BEGIN_REQUEST for a second id is
// refused with FCGI_CANT_MPX_CONN, the first BEGIN_REQUEST gives the id and
// the role as sent, the PARAMS stream may hold max_params bytes at most,
// its pairs are kept (in order) only when their name may reach a program's
// environment and dropped otherwise, the STDIN records that came with the
// request are kept for the relay, an ABORT_REQUEST or an end of the
// connection before the request ends it, and every answer is a whole
// record.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fcgi.h"
#include "fuzz_support.h"
#include "request.h"

namespace {

struct Rec {
  int version, type, id;
  std::string content;
};

std::vector<Rec> Records(std::string_view in, size_t* used = nullptr) {
  std::vector<Rec> out;
  auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  size_t at = 0;
  while (in.size() - at >= 8) {
    size_t length = (static_cast<size_t>(b(at + 4)) << 8) | b(at + 5);
    size_t total = 8 + length + b(at + 6);
    if (in.size() - at < total) break;
    out.push_back(
        {b(at), b(at + 1), (b(at + 2) << 8) | b(at + 3), std::string(in.substr(at + 8, length))});
    at += total;
  }
  if (used != nullptr) *used = at;
  return out;
}

struct Model {
  warm::ReadResult result = warm::ReadResult::kGone;
  int id = 0, role = 0;
  warm::Params kept;
  std::vector<std::string> dropped;
  std::string early_stdin;
  bool stdin_done = false;
  std::vector<int> refused;  // ids answered with FCGI_CANT_MPX_CONN
  size_t management = 0;     // answers to management records
};

Model Expect(const std::vector<Rec>& recs, size_t max_params) {
  Model m;
  bool begun = false, ended = false;
  std::string params;
  for (const Rec& r : recs) {
    if (r.id == 0) {
      // Answered, but a GET_VALUES whose names do not decode.
      warm::Params asked;
      if (r.type != FCGI_GET_VALUES || warm::DecodePairs(r.content, &asked)) ++m.management;
      continue;
    }
    if (ended) {  // what came with the end of the PARAMS stream
      if (r.id != m.id) {
        if (r.type == FCGI_BEGIN_REQUEST) m.refused.push_back(r.id);
      } else if (r.type == FCGI_STDIN) {
        m.stdin_done = m.stdin_done || r.content.empty();
        m.early_stdin += r.content;
      } else if (r.type == FCGI_ABORT_REQUEST) {
        m.result = warm::ReadResult::kGone;
        return m;
      }
      continue;
    }
    if (r.type == FCGI_BEGIN_REQUEST && !begun && r.content.size() >= 8) {
      begun = true;
      m.id = r.id;
      m.role = (static_cast<unsigned char>(r.content[0]) << 8) |
               static_cast<unsigned char>(r.content[1]);
    } else if (!begun || r.id != m.id) {
      if (r.type == FCGI_BEGIN_REQUEST) m.refused.push_back(r.id);
    } else if (r.type == FCGI_PARAMS && !r.content.empty()) {
      if (params.size() + r.content.size() > max_params) {
        m.result = warm::ReadResult::kTooLarge;
        return m;
      }
      params += r.content;
    } else if (r.type == FCGI_PARAMS) {
      warm::Params all;
      if (!warm::DecodePairs(params, &all)) return m;
      for (auto& p : all) {
        if (warm::FromRequest(p.first))
          m.kept.push_back(p);
        else
          m.dropped.push_back(p.first);
      }
      ended = true;
      m.result = warm::ReadResult::kRequest;
    } else if (r.type == FCGI_ABORT_REQUEST) {
      return m;
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: the bound on the parameters; the rest is what the web server
  // sent, all of it there at once (one read takes up to 64 KiB).
  if (size < 1 || size > 65536) return 0;
  warm::Settings settings;
  settings.max_params = 64 + 8 * static_cast<size_t>(data[0]);
  settings.header_timeout_s = 5;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    fuzz::Fail("fcgi_request", "no socket pair");
  // One write (the socket's buffer holds 64 KiB), then the end of it.
  if (!in.empty() && write(pair[0], in.data(), in.size()) != static_cast<ssize_t>(in.size()))
    fuzz::Fail("fcgi_request", "the input was not written at once");
  shutdown(pair[0], SHUT_WR);
  std::string answers;
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = read(pair[0], buf, sizeof buf)) > 0;)
      answers.append(buf, static_cast<size_t>(n));
  });
  warm::Request req;
  warm::ReadResult got;
  {
    warm::RecordReader reader(pair[1]);
    got = warm::ReadRequest(pair[1], &reader, settings, &req);
  }
  shutdown(pair[1], SHUT_WR);
  drain.join();
  close(pair[0]);
  close(pair[1]);

  const Model m = Expect(Records(in), settings.max_params);
  if (got != m.result) fuzz::Fail("fcgi_request", "the reading ended otherwise than documented");
  if (got != warm::ReadResult::kGone && req.id != m.id)
    fuzz::Fail("fcgi_request", "not the request id sent");
  if (got == warm::ReadResult::kRequest) {
    if (req.role != m.role || req.params != m.kept || req.dropped != m.dropped ||
        req.early_stdin != m.early_stdin || req.stdin_done != m.stdin_done)
      fuzz::Fail("fcgi_request",
                 "role, parameters, dropped names or early body differ from what was sent");
    size_t bytes = 0;
    for (const auto& [k, v] : req.params) {
      if (!warm::FromRequest(k))
        fuzz::Fail("fcgi_request", "a parameter kept that may not reach a program");
      bytes += k.size() + v.size();
    }
    if (bytes > settings.max_params) fuzz::Fail("fcgi_request", "parameters beyond the bound");
    for (const std::string& k : req.dropped)
      if (warm::FromRequest(k))
        fuzz::Fail("fcgi_request", "a name dropped that may reach a program");
  }

  // The answers: whole records of version 1, the refusals for exactly the
  // ids the model refused, and one answer per management record.
  size_t used = 0;
  std::vector<Rec> out = Records(answers, &used);
  if (used != answers.size()) fuzz::Fail("fcgi_request", "an answer is not a whole record");
  std::vector<int> refused;
  size_t management = 0;
  for (const Rec& r : out) {
    if (r.version != FCGI_VERSION_1) fuzz::Fail("fcgi_request", "an answer is not of version 1");
    if (r.type == FCGI_END_REQUEST) {
      if (r.content.size() != 8 || r.content[4] != FCGI_CANT_MPX_CONN)
        fuzz::Fail("fcgi_request", "an END_REQUEST that is not a refusal to multiplex");
      refused.push_back(r.id);
    } else if (r.type == FCGI_GET_VALUES_RESULT || r.type == FCGI_UNKNOWN_TYPE) {
      if (r.id != 0) fuzz::Fail("fcgi_request", "a management answer for a request id");
      ++management;
    } else {
      fuzz::Fail("fcgi_request", "an answer of a type the reading never sends");
    }
  }
  if (refused != m.refused) fuzz::Fail("fcgi_request", "not the second requests refused");
  if (management != m.management)
    fuzz::Fail("fcgi_request", "not one answer per management record");
  return 0;
}
