// The request family's interface inside the library: the context, its
// options and header lines, cookies, parameters and the client's address,
// as the other families use them. Each function does what the export of the
// same name does (include/velkcgi/context.h, cookie.h, params.h, addr.h),
// without the C edge: what it throws reaches the edge of the export that
// called it.
#pragma once

#include <optional>
#include <string>

#include "cgi/addr_internal.h"
#include "cgi/param_line.h"
#include "velkcgi.h"

namespace velk {
namespace cgi {

// The context (VelkCgiInit, VelkCgiInitEx, VelkCgiSetSessionParam,
// VelkCgiSetSessionParamEx, VelkCgiFree).
int Init(const char* appDir, CgiContext* ctx);
int InitEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName, const char* appDir);
int SetSessionParam(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName,
                    const char* appDir);
int SetSessionParamEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* storeName,
                      const char* appDir);
void Free(CgiContext* ctx);

// Options (VelkCgiSetSzOption, VelkCgiGetOption, VelkCgiCheckOption,
// VelkCgiOptionToCurIndex); SetNumberOption stores a number option
// ("%d" and "%u" ones) as its decimal text, SetTextOption a text option
// cut to 1,023 bytes (as VelkCgiSetOption does).
int SetSzOption(CgiContext* ctx, unsigned int index, const char* text);
int SetNumberOption(CgiContext* ctx, unsigned int index, long long value);
int SetTextOption(CgiContext* ctx, unsigned int index, const char* text);
const char* GetOption(CgiContext* ctx, unsigned int index, const char* defaultText);
int CheckOption(CgiContext* ctx, unsigned int index, const char* text);
int OptionToCurIndex(unsigned int index);

// Header lines and the header block (VelkCgiSetHTTPHeader,
// VelkCgiPrintHTTPHeader).
int SetHTTPHeader(CgiContext* ctx, const char* name, const char* value);
int PrintHTTPHeader(CgiContext* ctx);

// Cookies of the request (VelkCgiLoadInCookies, VelkCgiGetInCookies).
int LoadInCookies(CgiContext* ctx);
const char* GetInCookies(CgiContext* ctx, const char* name, const char* defaultValue);
// The value of the request's cookie name, copied (the context's own text
// goes when its cookies change); nothing when the request has none.
std::optional<std::string> InCookie(CgiContext* ctx, const char* name);
// An outgoing cookie that removes name (VelkCgiDelCookies).
int DelCookies(CgiContext* ctx, const char* name, const char* path, const char* domain);

// Parameters (VelkCgiLoadCGIParam, VelkCgiGetCGIParam, VelkCgiSetCGIParam,
// VelkCgiParseCGIParam, VelkCgiGetRequestParam).
int LoadCGIParam(CgiContext* ctx);
const char* GetCGIParam(CgiContext* ctx, const char* name, const char* defaultValue);
int SetCGIParam(CgiContext* ctx, const char* name, const char* value);
int ParseCGIParam(CgiContext* ctx, char* line);
const char* GetRequestParam(CgiContext* ctx, const char* name, const char* defaultValue);

}  // namespace cgi
}  // namespace velk
