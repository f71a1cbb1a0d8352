// The FastCGI record reader and the name-value pairs of a record, against a
// reading of the protocol written out here: every record taken lies within
// the bytes given (its header, content and padding all there), with the
// type, request id and content the bytes say, none is taken before all of
// it arrived, and a stream cut anywhere gives the same records. Pairs
// decode, in both length encodings, only when every length lies within the
// record, to the names and values the bytes hold, and encode back to
// pairs that decode the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fcgi.h"
#include "fuzz_support.h"

namespace {

struct Expected {
  int type, id;
  std::string content;
};

std::vector<Expected> Records(std::string_view in) {
  std::vector<Expected> out;
  auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  for (size_t at = 0; in.size() - at >= 8;) {
    size_t length = (static_cast<size_t>(b(at + 4)) << 8) | b(at + 5);
    size_t total = 8 + length + b(at + 6);
    if (in.size() - at < total) break;
    out.push_back(
        {b(at + 1), (b(at + 2) << 8) | b(at + 3), std::string(in.substr(at + 8, length))});
    at += total;
  }
  return out;
}

// A length of a pair: one byte below 0x80, else four with the top bit set.
bool Length(std::string_view* in, size_t* len) {
  if (in->empty()) return false;
  auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>((*in)[i])); };
  if (b(0) < 0x80) {
    *len = b(0);
    in->remove_prefix(1);
    return true;
  }
  if (in->size() < 4) return false;
  *len = ((b(0) & 0x7f) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  in->remove_prefix(4);
  return true;
}

bool Pairs(std::string_view in, std::vector<std::pair<std::string, std::string>>* out) {
  while (!in.empty()) {
    size_t n = 0, v = 0;
    if (!Length(&in, &n) || !Length(&in, &v) || n > in.size() || v > in.size() - n) return false;
    out->emplace_back(in.substr(0, n), in.substr(n, v));
    in.remove_prefix(n + v);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0 and 1: where the stream is cut in two; the rest is the stream.
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t cut = ((static_cast<size_t>(data[0]) << 8) | data[1]) % (in.size() + 1);
  const std::vector<Expected> expected = Records(in);

  // A heap copy of exactly the bytes: AddressSanitizer sees a read past them.
  std::vector<char> first(in.begin(), in.begin() + static_cast<long>(cut));
  std::vector<char> second(in.begin() + static_cast<long>(cut), in.end());
  warm::RecordReader reader(-1);
  std::vector<warm::Record> got;
  warm::Record r;
  reader.Append(std::string_view(first.data(), first.size()));
  while (reader.Next(&r)) got.push_back(r);
  // Only records whole within the first part were taken.
  if (got.size() > Records(in.substr(0, cut)).size())
    fuzz::Fail("fcgi_records", "a record was taken before all of it arrived");
  reader.Append(std::string_view(second.data(), second.size()));
  while (reader.Next(&r)) got.push_back(r);
  if (got.size() != expected.size()) fuzz::Fail("fcgi_records", "not the records the bytes hold");
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].type != expected[i].type || got[i].request_id != expected[i].id ||
        got[i].content != expected[i].content)
      fuzz::Fail("fcgi_records", "a record's type, id or content differs from its bytes");
    if (got[i].type < 0 || got[i].type > 255 || got[i].request_id < 0 ||
        got[i].request_id > 0xffff || got[i].content.size() > 0xffff)
      fuzz::Fail("fcgi_records", "a record field out of its range");
  }

  // The pairs of every record's content, and of the stream as a whole (a
  // PARAMS stream spans records).
  std::vector<std::string> contents;
  std::string joined;
  for (const auto& rec : got) {
    contents.push_back(rec.content);
    joined += rec.content;
  }
  contents.push_back(joined);
  contents.emplace_back(in);
  for (const std::string& c : contents) {
    std::vector<char> exact(c.begin(), c.end());
    std::vector<std::pair<std::string, std::string>> pairs, want;
    bool ok = warm::DecodePairs(std::string_view(exact.data(), exact.size()), &pairs);
    if (ok != Pairs(c, &want))
      fuzz::Fail("fcgi_records",
                 "pairs decoded where their lengths leave the record, or refused where they fit");
    if (!ok) continue;
    if (pairs != want) fuzz::Fail("fcgi_records", "pairs differ from their bytes");
    size_t bytes = 0;
    for (const auto& [n, v] : pairs) bytes += n.size() + v.size();
    if (bytes > c.size()) fuzz::Fail("fcgi_records", "pairs hold more bytes than the record");
    std::string again;
    for (const auto& [n, v] : pairs) warm::EncodePair(n, v, &again);
    std::vector<std::pair<std::string, std::string>> back;
    if (!warm::DecodePairs(again, &back) || back != pairs)
      fuzz::Fail("fcgi_records", "encoded pairs do not decode to the same");
  }
  return 0;
}
