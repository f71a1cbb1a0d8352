// The outgoing side of a request: header lines and cookies with fuzzed
// names, values, paths and domains, the header block, the three redirects,
// the browser type and the percent-encoding.
//
// Checked besides the sanitizers:
// - the header block is exactly the lines of the accepted headers (the last
//   value of each name, "P3P" included) and cookies, each ended by CR LF,
//   then the empty line; no CR or LF anywhere else;
// - a header is accepted unless its name is empty or holds CR, LF or ":",
//   or its value holds CR or LF;
// - an accepted cookie's text is exactly the encoded value, then ";expires="
//   (when asked for), ";path=", ";domain=" and ";secure" as the caller set
//   them, and nothing else: its path and domain hold no ";" or control
//   character, and the whole fits in 255 characters; a refused cookie
//   changes nothing; a cookie with a plain name, path and domain that fits
//   is accepted;
// - the Location response is one line of the scheme (https only over TLS or
//   as a trusted proxy forwards it), the client's Host and the path less one
//   leading slash, then an empty line; without a usable Host, "/" and the
//   path less every leading slash and backslash;
// - the frame page is the fixed page around one script string that cannot
//   end the string or the script, and reads as the address asked for;
// - the browser type follows its substring rules; the percent-encoding is
//   the encoding of the longest prefix that fits.
//
// Input: three bytes pick counts and flags (below); the rest is fields
// separated by NUL bytes, taken in turn as names, values and so on.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velkcgi.h"

namespace {

constexpr const char* kTarget = "response";
constexpr size_t kCookieTextLimit = 255;

struct Fields {
  std::string rest;
  std::string Next() { return fuzz::NextField(rest); }
};

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool CookieNameChar(unsigned char c) { return Unreserved(c) && c != '.'; }

// Characters of a path or domain that no rule may refuse.
bool PlainAttributeChar(unsigned char c) { return Unreserved(c) || c == '/'; }

bool All(const std::string& s, bool (*pred)(unsigned char)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

bool Has(const std::string& s, const char* chars) {
  return s.find_first_of(chars) != std::string::npos;
}

bool HasControlOrSemicolon(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == ';') return true;
  return false;
}

std::string Encoded(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string Expiry(time_t when) {
  struct tm tm;
  char buf[64] = "";
  if (gmtime_r(&when, &tm) != nullptr) strftime(buf, sizeof buf, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
  return buf;
}

void CheckNoBreak(const std::string& s, const char* what) {
  if (Has(s, "\r\n")) fuzz::Fail(kTarget, std::string("line break inside ") + what);
}

// The lines of a header block, which must end in the empty line; each line
// without its CR LF.
std::vector<std::string> BlockLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t crlf = out.find("\r\n", start);
    if (crlf == std::string::npos) fuzz::Fail(kTarget, "header block without its empty line");
    std::string line = out.substr(start, crlf - start);
    CheckNoBreak(line, "a header line");
    start = crlf + 2;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (start != out.size()) fuzz::Fail(kTarget, "output after the header block's empty line");
  return lines;
}

// The header block printed for the accepted headers and cookies.
void CheckBlock(const std::string& out, const std::map<std::string, std::string>& headers,
                const std::map<std::string, std::string>& cookies) {
  std::multiset<std::string> want, got;
  for (const auto& [n, v] : headers) want.insert(n + ": " + v);
  for (const auto& [n, t] : cookies) want.insert("Set-Cookie: " + n + "=" + t);
  for (const std::string& l : BlockLines(out)) got.insert(l);
  if (got != want) {
    std::string missing, extra;
    for (const std::string& l : want)
      if (got.count(l) == 0) missing += "[" + l + "]";
    for (const std::string& l : got)
      if (want.count(l) == 0) extra += "[" + l + "]";
    fuzz::Fail(kTarget, "header block: missing " + missing + " extra " + extra);
  }
}

// Reads the script string of the frame page back: its escapes are \xHH and
// \u2028/\u2029; none of the characters that end a string, a script or a
// line may stand in it unescaped.
bool ReadScriptString(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&')
      return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (s.compare(i, 6, "\\u2028") == 0 || s.compare(i, 6, "\\u2029") == 0) {
      *out += s[i + 5] == '8' ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
      i += 5;
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x' || !isxdigit(static_cast<unsigned char>(s[i + 2])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 3])))
      return false;
    *out += static_cast<char>(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
    i += 3;
  }
  return true;
}

constexpr const char* kPageHead =
    "<html>\n<body onload=\"OnLoad();\">\n \t\t\t\t<script type=\"text/javascript\" "
    "language=\"javascript\"> \n \t\t \t\t\tfunction OnLoad(){ \n"
    "\t\t\ttop.window.location.replace(\"";
constexpr const char* kPageTail = "\") \n\t\t} \n \t\t\t\t</script> \n \t\t   </body>\n</html>\n";

// Checks a frame page (header block, then the page) and returns the address
// its script reads.
std::string CheckFramePage(const std::string& out, std::map<std::string, std::string> headers,
                           const std::map<std::string, std::string>& cookies) {
  // Its own "Content-type" line makes the block at least one line long.
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) fuzz::Fail(kTarget, "frame page without its header block");
  const size_t body = end + 4;
  headers["Content-type"] = "text/html; charset=\"UTF-8\"";
  CheckBlock(out.substr(0, body), headers, cookies);
  const std::string page = out.substr(body);
  const std::string head = kPageHead, tail = kPageTail;
  if (page.size() < head.size() + tail.size() || page.compare(0, head.size(), head) != 0 ||
      page.compare(page.size() - tail.size(), tail.size(), tail) != 0)
    fuzz::Fail(kTarget, "frame page is not the fixed page around its address");
  std::string target;
  if (!ReadScriptString(page.substr(head.size(), page.size() - head.size() - tail.size()), &target))
    fuzz::Fail(kTarget, "the frame page's address breaks out of its script string");
  return target;
}

void CheckEncode(const std::string& src, int size) {
  std::vector<char> dst(static_cast<size_t>(size > 0 ? size : 1) + 8, '#');
  int r = VelkCgiURLEncode(src.c_str(), dst.data(), size);
  if (src.empty() || size == 0) {
    if (r != -1 || dst[0] != '#') fuzz::Fail(kTarget, "encoding of nothing wrote or succeeded");
    return;
  }
  if (size < 0) {
    if (r != -1 || dst[0] != '\0') fuzz::Fail(kTarget, "encoding into a negative size");
    return;
  }
  // The longest prefix whose encoding fits with its NUL.
  std::string want;
  size_t used = 0;
  for (unsigned char c : src) {
    std::string e = Encoded(std::string(1, static_cast<char>(c)));
    if (want.size() + e.size() + 1 > static_cast<size_t>(size)) break;
    want += e;
    ++used;
  }
  if (dst[static_cast<size_t>(size)] != '#') fuzz::Fail(kTarget, "encoding wrote past its size");
  if (want != dst.data() || r != (used == src.size() ? 0 : -1))
    fuzz::Fail(kTarget, "encoding differs from the longest prefix that fits");
}

void CheckBrowser(const std::string& agent) {
  setenv("HTTP_USER_AGENT", agent.c_str(), 1);
  const char* got = VelkCgiGetBrowserType();
  auto has = [&](const char* s) { return agent.find(s) != std::string::npos; };
  const char* want = has("MSIE") && has("Windows") ? "WinIE"
                     : has("MSIE") && has("Mac")   ? "MacIE"
                     : has("Safari")               ? "Safari"
                     : has("Firefox")              ? "Firefox"
                                                   : nullptr;
  if ((got == nullptr) != (want == nullptr) || (got != nullptr && strcmp(got, want) != 0))
    fuzz::Fail(kTarget, "browser type against its rules");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string& root = fuzz::Root();
  const uint8_t b0 = data[0], b1 = data[1], b2 = data[2];
  Fields f{std::string(reinterpret_cast<const char*>(data + 3), size - 3)};

  setenv("REQUEST_METHOD", "GET", 1);
  unsetenv("QUERY_STRING");
  unsetenv("HTTP_X_FORWARDED_PROTO");
  if (b0 & 0x40)
    setenv("HTTPS", b0 & 0x80 ? "ON" : "off", 1);
  else
    unsetenv("HTTPS");
  if ((b0 & 0xC0) == 0x80) setenv("HTTP_X_FORWARDED_PROTO", "HTTPS", 1);

  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "fuzz", root.c_str()) != 1) fuzz::Fail(kTarget, "init failed");
  std::map<std::string, std::string> headers;
  // The header the context starts with.
  {
    std::string out = fuzz::CaptureStdout([&] { VelkCgiPrintHTTPHeader(&ctx); });
    for (const std::string& l : BlockLines(out)) {
      size_t colon = l.find(": ");
      if (colon == std::string::npos) fuzz::Fail(kTarget, "a header line without its colon");
      headers[l.substr(0, colon)] = l.substr(colon + 2);
    }
  }

  for (int i = 0; i < (b0 & 3); ++i) {
    const std::string name = f.Next(), value = f.Next();
    const int r = VelkCgiSetHTTPHeader(&ctx, name.c_str(), value.c_str());
    const bool good = !name.empty() && !Has(name, "\r\n:") && !Has(value, "\r\n");
    if (r != (good ? 1 : 0))
      fuzz::Fail(kTarget, "header '" + name + "' " + (r ? "accepted" : "refused"));
    if (r == 1) headers[name] = value;
  }

  std::map<std::string, std::string> cookies;
  static const int kMinutes[] = {0, -1, 1, 43200, INT_MAX, 0, -1, 30};
  for (int i = 0; i < ((b0 >> 2) & 3); ++i) {
    const std::string flags = f.Next();
    const std::string name = f.Next(), value = f.Next(), path = f.Next(), domain = f.Next();
    const unsigned char fl = flags.empty() ? 0 : static_cast<unsigned char>(flags[0]);
    const int minutes = kMinutes[fl & 7];
    const bool secure = fl & 8, no_path = fl & 16, no_domain = fl & 32, del = fl & 64;
    const char* p = no_path ? nullptr : path.c_str();
    const char* d = no_domain ? nullptr : domain.c_str();
    const time_t t0 = time(nullptr);
    const int r =
        del ? VelkCgiDelCookies(&ctx, name.c_str(), p, d)
            : VelkCgiSetCookies(&ctx, name.c_str(), value.c_str(), minutes, p, d, secure ? 1 : 0);
    const time_t t1 = time(nullptr);
    const int m = del ? -1 : minutes;
    const std::string v = del ? "" : value;
    const bool s = !del && secure;
    auto text = [&](time_t base) {
      std::string t = Encoded(v);
      if (m < 0) t += ";expires=Thu, 01-Jan-1970 00:00:01 GMT";
      if (m > 0) t += ";expires=" + Expiry(base + static_cast<time_t>(m) * 60);
      if (p != nullptr) t += ";path=" + path;
      if (d != nullptr) t += ";domain=" + domain;
      if (s) t += ";secure";
      return t;
    };
    const std::string want0 = text(t0), want1 = text(t1);
    const bool name_ok = !name.empty() && All(name, CookieNameChar);
    if (r == 1) {
      if (!name_ok) fuzz::Fail(kTarget, "cookie with the name '" + name + "' accepted");
      if ((p != nullptr && HasControlOrSemicolon(path)) ||
          (d != nullptr && HasControlOrSemicolon(domain)))
        fuzz::Fail(kTarget, "cookie accepted whose path or domain adds to its attributes");
      if (want0.size() > kCookieTextLimit)
        fuzz::Fail(kTarget, "cookie accepted whose text does not fit: " + want0);
      cookies[name] = want0;
      // The text is checked against the block below; the second reading of
      // the clock covers a second that passed during the call.
      std::string out = fuzz::CaptureStdout([&] { VelkCgiPrintHTTPHeader(&ctx); });
      const std::string line = "Set-Cookie: " + name + "=" + want1;
      if (want1 != want0 && out.find(line + "\r\n") != std::string::npos) cookies[name] = want1;
    } else if (r == 0) {
      const bool plain = (p == nullptr || All(path, PlainAttributeChar)) &&
                         (d == nullptr || All(domain, PlainAttributeChar));
      if (name_ok && plain && want0.size() <= kCookieTextLimit && want1.size() <= kCookieTextLimit)
        fuzz::Fail(kTarget, "a plain cookie that fits was refused: " + name + "=" + want0);
    } else {
      fuzz::Fail(kTarget, "cookie call returned " + std::to_string(r));
    }
  }

  const std::string block = fuzz::CaptureStdout([&] {
    if (VelkCgiPrintHTTPHeader(&ctx) != 1) fuzz::Fail(kTarget, "header block failed");
  });
  CheckBlock(block, headers, cookies);

  switch ((b0 >> 4) & 3) {
    case 1: {
      const std::string path = f.Next(), host = f.Next();
      if (b1 & 1)
        unsetenv("HTTP_HOST");
      else
        setenv("HTTP_HOST", host.c_str(), 1);
      // A peer that is a trusted proxy (by default the loopback) or not.
      const bool from_proxy = (b1 & 2) != 0;
      setenv("REMOTE_ADDR", from_proxy ? "127.0.0.1" : "192.0.2.1", 1);
      int r = 0;
      std::string out = fuzz::CaptureStdout([&] { r = VelkCgiRedirect(&ctx, path.c_str()); });
      unsetenv("REMOTE_ADDR");
      if (r != 1) {
        if (!out.empty()) fuzz::Fail(kTarget, "a refused redirect printed");
        if (!Has(path, "\r\n") && ((b1 & 1) != 0 || !Has(host, "\r\n")))
          fuzz::Fail(kTarget, "redirect refused a path without line break");
        break;
      }
      const char* https = getenv("HTTPS");
      const char* proto = getenv("HTTP_X_FORWARDED_PROTO");
      const bool tls = (https != nullptr && strcasecmp(https, "ON") == 0) ||
                       (from_proxy && proto != nullptr && strcasecmp(proto, "https") == 0);
      const std::string prefix = std::string("Location: ") + (tls ? "https" : "http") + "://";
      const std::string rest = path.compare(0, 1, "/") == 0 ? path.substr(1) : path;
      const std::string with_host = prefix + host + "/" + rest + "\n\n";
      // Without a usable host: a path of this server, no slash or backslash
      // in front that a browser could read a host after.
      const size_t lead = path.find_first_not_of("/\\");
      const std::string without =
          "Location: /" + (lead == std::string::npos ? std::string() : path.substr(lead)) + "\n\n";
      if (((b1 & 1) != 0 || out != with_host) && out != without)
        fuzz::Fail(kTarget, "Location response is not the one line asked for");
      if (out.find_first_of("\r\n") != out.size() - 2)
        fuzz::Fail(kTarget, "line break inside the Location line");
      break;
    }
    case 2: {
      const std::string url = f.Next(), query = f.Next();
      const bool no_query = b1 & 2;
      int r = 0;
      std::string out = fuzz::CaptureStdout([&] {
        r = VelkCgiRedirectOutFrame(&ctx, url.c_str(), no_query ? nullptr : query.c_str());
      });
      if (r != 1) {
        if (!out.empty()) fuzz::Fail(kTarget, "a refused frame redirect printed");
        break;
      }
      std::string target = CheckFramePage(out, headers, cookies);
      const std::string want = no_query || query.empty() ? url : url + "?" + query;
      // Addresses within the site are sent as they are.
      if (url.compare(0, 1, "/") == 0 && url.compare(0, 2, "//") != 0 &&
          All(url, PlainAttributeChar) && target != want)
        fuzz::Fail(kTarget, "frame page sends to '" + target + "', not '" + want + "'");
      break;
    }
    case 3: {
      const int reason = static_cast<int8_t>(b1), service = static_cast<int8_t>(b2) * 1000003;
      int r = 0;
      std::string out =
          fuzz::CaptureStdout([&] { r = VelkCgiRedirectLogin(&ctx, reason, service); });
      if (r != 1) fuzz::Fail(kTarget, "login redirect failed");
      char query[64];
      if (reason == -1 || reason == -3)
        snprintf(query, sizeof query, "error=%s&service_type=%d",
                 reason == -1 ? "error_timeout" : "error_interrupt", service);
      else
        snprintf(query, sizeof query, "service_type=%d", service);
      if (CheckFramePage(out, headers, cookies) != std::string("/index.cgi?") + query)
        fuzz::Fail(kTarget, "login redirect sends elsewhere");
      break;
    }
    default:
      break;
  }
  VelkCgiFree(&ctx);

  CheckBrowser(f.Next());
  const std::string src = f.Next();
  CheckEncode(src, static_cast<int>(b2 & 0x7F) - 4);
  return 0;
}
