// The lazy sequence: a C++20 coroutine that yields Python objects, wrapped in a
// Python object with __iter__, __next__, send, throw and close.
//
// Nothing runs until the first request; each request resumes the coroutine up
// to its next co_yield. Closing, throwing into it or dropping it destroys the
// coroutine frame where it stands, so nothing after that point ever runs (the
// frame's destructors only release references). A Python error raised in the
// body (nb::python_error) ends the sequence and reaches the caller of the
// request that was running. The sequence takes part in the cycle collector
// like a generator: it reports what its frame holds (see FrameRefs) and
// clearing it destroys the frame.
#pragma once

#include "core/signature.hpp"

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace mv {

class Held;

// The Python references a coroutine frame holds, reported to the cycle
// collector as a generator reports its frame's locals: its nb::object
// parameters (taken by value) and every Held alive in its body.
class FrameRefs {
 public:
  static constexpr std::size_t max_params = 8;

  FrameRefs() = default;
  FrameRefs(const FrameRefs&) = delete;
  FrameRefs& operator=(const FrameRefs&) = delete;
  ~FrameRefs();

  template <typename A>
  void param(A& p) {
    using P = std::remove_cv_t<A>;
    static_assert(!std::is_base_of_v<Held, P>, "a sequence takes its Python parameters as plain nb::object");
    if constexpr (std::is_base_of_v<nb::object, P>) {
      // (a const reference parameter would point outside the frame)
      static_assert(!std::is_const_v<A>, "a sequence takes its Python parameters by value");
      params_[count_++] = &p;
    }
  }
  int traverse(visitproc visit, void* arg) const;

 private:
  friend class Held;
  std::array<nb::object*, max_params> params_{};
  std::size_t count_ = 0;
  Held* held_ = nullptr;
};

// An nb::object that a sequence's frame reports to the cycle collector.
// Whatever the body keeps across a co_yield is declared Held (a local, or a
// member of a struct the body declares); a Held made while a sequence runs
// belongs to that frame and must not outlive it. Made outside any sequence it
// is a plain nb::object.
class Held : public nb::object {
 public:
  Held() { enter(); }
  Held(nb::object o) : nb::object(std::move(o)) { enter(); }  // NOLINT: implicit on purpose
  Held(nb::handle h, nb::detail::borrow_t b) : nb::object(h, b) { enter(); }
  Held(nb::handle h, nb::detail::steal_t s) : nb::object(h, s) { enter(); }
  Held(const Held& o) : nb::object(o) { enter(); }
  Held(Held&& o) noexcept : nb::object(std::move(o)) { enter(); }
  ~Held() { leave(); }

  Held& operator=(const Held& o) {
    nb::object::operator=(o);
    return *this;
  }
  Held& operator=(Held&& o) noexcept {
    nb::object::operator=(std::move(o));
    return *this;
  }
  template <typename T, std::enable_if_t<!std::is_base_of_v<Held, std::decay_t<T>>, int> = 0>
  Held& operator=(T&& v) {
    nb::object::operator=(nb::object(std::forward<T>(v)));
    return *this;
  }

 private:
  friend class FrameRefs;
  void enter() noexcept;
  void leave() noexcept;
  FrameRefs* frame_ = nullptr;
  Held* prev_ = nullptr;
  Held* next_ = nullptr;
};

// A loop over a Python iterable whose iterator and current item are Held:
// for (nb::handle x : Each(iterable)) { ... co_yield ...; }
class Each {
 public:
  explicit Each(nb::handle iterable);
  Each(const Each&) = delete;
  Each& operator=(const Each&) = delete;

  struct End {};
  class Cursor {
   public:
    explicit Cursor(Each* e) : e_(e) {}
    nb::handle operator*() const { return e_->item_; }
    Cursor& operator++() {
      e_->step();
      return *this;
    }
    bool operator!=(End) const { return e_->item_.is_valid(); }

   private:
    Each* e_;
  };
  Cursor begin() {
    step();
    return Cursor(this);
  }
  End end() const { return {}; }

 private:
  void step();
  Held iterator_, item_;
};

class Walk {
 public:
  struct promise_type {
    nb::object value;
    std::exception_ptr error;
    FrameRefs refs;

    promise_type() = default;
    template <typename... A>
    explicit promise_type(A&... params) {
      static_assert(sizeof...(A) <= FrameRefs::max_params, "too many parameters for a sequence");
      (refs.param(params), ...);
    }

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
