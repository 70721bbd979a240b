// The lazy sequence: a C++20 coroutine that yields Python objects, wrapped in a
// Python object with __iter__, __next__, send, throw and close.
//
// Nothing runs until the first request; each request resumes the coroutine up
// to its next co_yield. Closing, throwing into it or dropping it destroys the
// coroutine frame where it stands, so nothing after that point ever runs (the
// frame's destructors only release references). A Python error raised in the
// body (nb::python_error) ends the sequence and reaches the caller of the
// request that was running.
#pragma once

#include "core/signature.hpp"

#include <coroutine>
#include <exception>
#include <utility>

namespace mv {

class Walk {
 public:
  struct promise_type {
    nb::object value;
    std::exception_ptr error;

    Walk get_return_object() { return Walk(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(nb::object v) {
      value = std::move(v);
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };
  using handle = std::coroutine_handle<promise_type>;

  explicit Walk(handle h) : h_(h) {}
  Walk(Walk&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    if (h_) h_.destroy();
  }
  handle release() { return std::exchange(h_, {}); }

 private:
  handle h_;
};

// Wraps the coroutine in the Python sequence object. `qualname` names it in
// its repr, as a generator is named after its function.
nb::object lazy(Walk walk, const char* qualname);

}  // namespace mv
