// The C edge: every exported function is a short shim over a named C++
// function, wrapped once here so that no exception leaves the library.
//
//   extern "C" int VelkCgiFoo(CgiContext* ctx) {
//     return velk::Edge(0, __func__, [&] { return velk::Foo(ctx); });
//   }
//   extern "C" void VelkCgiBar(CgiContext* ctx) {
//     velk::EdgeVoid(__func__, [&] { velk::Bar(ctx); });
//   }
//
// Out of memory (or any other exception) gives the function's failure value
// and one log line naming the function.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "common/log.h"

namespace velk {

inline void LogEdgeFailure(const char* fn, const char* what) {
  LogError("velkcgi: %s failed: %s", fn, what);
}

template <typename R, typename F>
R Edge(R failure, const char* fn, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    LogEdgeFailure(fn, "out of memory");
  } catch (const std::exception& e) {
    LogEdgeFailure(fn, e.what());
  } catch (...) {
    LogEdgeFailure(fn, "unexpected error");
  }
  return failure;
}

template <typename F>
void EdgeVoid(const char* fn, F&& body) noexcept {
  Edge(0, fn, [&] {
    std::forward<F>(body)();
    return 0;
  });
}

}  // namespace velk
