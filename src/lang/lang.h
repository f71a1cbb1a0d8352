// The interface language and strings inside the library
// (include/velkcgi/lang.h, without the C edge).
#pragma once

#include <cstdarg>

#include "velkcgi.h"

namespace velk::lang {

// The request's interface language (VelkCgiGetLang) and the one the browser
// asks for (VelkCgiSelectDefLang).
const char* RequestLang(CgiContext* ctx);
const char* SelectBrowserLang();

// Loads the string sections first, ... (a NULL-terminated list; VelkCgiLoadText).
int LoadSections(CgiContext* ctx, const char* first, va_list ap);

}  // namespace velk::lang
