// The Python face of a coroutine; see lazy.hpp.
#include "core/lazy.hpp"

#include "core/values.hpp"

#include <string>
#include <utility>

namespace mv {

namespace {

// The frame whose body this thread is running: a Held made now is its own.
thread_local FrameRefs* running_frame = nullptr;

}  // namespace

FrameRefs::~FrameRefs() {
  // The body's Held values are gone before the promise; one that escaped the
  // frame must not point back at it.
  while (held_) {
    Held* h = held_;
    held_ = h->next_;
    h->frame_ = nullptr;
    h->prev_ = h->next_ = nullptr;
  }
}

int FrameRefs::traverse(visitproc visit, void* arg) const {
  for (std::size_t i = 0; i < count_; ++i) Py_VISIT(params_[i]->ptr());
  for (const Held* h = held_; h; h = h->next_) Py_VISIT(h->ptr());
  return 0;
}

void Held::enter() noexcept {
  frame_ = running_frame;
  if (!frame_) return;
  next_ = frame_->held_;
  if (next_) next_->prev_ = this;
  frame_->held_ = this;
}

void Held::leave() noexcept {
  if (!frame_) return;
  if (prev_)
    prev_->next_ = next_;
  else
    frame_->held_ = next_;
  if (next_) next_->prev_ = prev_;
  frame_ = nullptr;
}

Each::Each(nb::handle iterable) : iterator_(checked(PyObject_GetIter(iterable.ptr()))) {}

void Each::step() {
  item_ = nb::steal(PyIter_Next(iterator_.ptr()));
  if (!item_.is_valid() && PyErr_Occurred()) rethrow();
}

namespace {

// Owns the coroutine frame through its handle. A null handle means the sequence is over, whether
// it ran out, failed, or was closed or thrown into.
struct LazyObject {
  PyObject_HEAD
  Walk::handle h;
  // Owned reference, used by the repr; null only if creating the string failed.
  PyObject* qualname;
  bool running;
};

// The handle is cleared before the frame is destroyed, because releasing the frame's references
// can run Python code that comes back to this object. Such code then finds a finished sequence
// instead of a frame being torn down. On a finished sequence this does nothing.
void finish(LazyObject* g) {
  if (g->h) {
    Walk::handle h = g->h;
    g->h = {};
    h.destroy();
  }
}

// Runs the coroutine to its next record. Returns a new reference, or nullptr
// with no error set at the end of the sequence, or nullptr with an error.
PyObject* advance(LazyObject* g) {
  if (!g->h) return nullptr;
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  g->running = true;
  FrameRefs* outer = std::exchange(running_frame, &g->h.promise().refs);
  g->h.resume();
  running_frame = outer;
  g->running = false;
  auto& p = g->h.promise();
  if (p.error) {
    std::exception_ptr error = std::exchange(p.error, nullptr);
    finish(g);
    restore_error(error, PyExc_RuntimeError);
    return nullptr;
  }
  if (g->h.done()) {
    finish(g);
    return nullptr;
  }
  return std::exchange(p.value, nb::object()).release().ptr();
}

PyObject* lazy_iternext(PyObject* self) { return advance(reinterpret_cast<LazyObject*>(self)); }

// The value sent is ignored: the call acts as a plain request for the next record. Unlike the
// iternext slot, a method may not return null without an error, so the end of the sequence is
// turned into StopIteration.
PyObject* lazy_send(PyObject* self, PyObject*) {
  PyObject* r = advance(reinterpret_cast<LazyObject*>(self));
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return r;
}

PyObject* lazy_close(PyObject* self, PyObject*) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  // Works before the first request and after the end as well, so closing twice is harmless.
  finish(g);
  Py_RETURN_NONE;
}

// throw(type[, value[, traceback]]) or throw(exception): the sequence ends
// where it stands and the exception reaches the caller.
PyObject* lazy_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    // A value that is already an instance of the class is raised as it is. Otherwise the class is
    // called: throw(ValueError, ("a", 1)) makes ValueError("a", 1), while throw(ValueError, "a")
    // passes the one argument.
    if (val != Py_None && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
      exc = Py_NewRef(val);
    } else if (val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (!exc) return nullptr;
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  // The sequence ends only once the exception object exists. Bad arguments or a failing exception
  // constructor return earlier and leave it usable.
  finish(g);
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  // PyErr_SetObject takes its own reference, so the one held here is dropped afterwards.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

// Destroying the frame releases every reference it holds; nothing of the
// body runs.
void drop_frame(LazyObject* g) {
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);  // the frame's destructors must not disturb a pending error
  finish(g);
  PyErr_Restore(et, ev, etb);
}

void lazy_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  PyObject_GC_UnTrack(self);
  drop_frame(g);
  Py_CLEAR(g->qualname);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

int lazy_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  Py_VISIT(g->qualname);
  Py_VISIT(Py_TYPE(self));
  if (!g->h) return 0;
  const Walk::promise_type& p = g->h.promise();
  Py_VISIT(p.value.ptr());
  return p.refs.traverse(visit, arg);
}

int lazy_clear(PyObject* self) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  if (!g->running) drop_frame(g);
  return 0;
}

PyObject* lazy_repr(PyObject* self) {
  auto* g = reinterpret_cast<LazyObject*>(self);
  return PyUnicode_FromFormat("<generator object %U at %p>", g->qualname, self);
}

PyObject* lazy_iter(PyObject* self) { return Py_NewRef(self); }

PyMethodDef lazy_methods[] = {
    {"send", lazy_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", lazy_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* lazy_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(lazy_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(lazy_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(lazy_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(lazy_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(lazy_iternext)},
        {Py_tp_repr, reinterpret_cast<void*>(lazy_repr)},
        {Py_tp_methods, lazy_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"mivra.generator", sizeof(LazyObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

nb::object lazy(Walk walk, const char* qualname) {
  // The allocation does not initialise the fields declared here, so all of them are set before the
  // collector can see the object. If it fails, the frame is still owned by walk and destroyed with
  // it.
  auto* g = PyObject_GC_New(LazyObject, lazy_type());
  if (!g) rethrow();
  g->h = walk.release();
  g->running = false;
  g->qualname = PyUnicode_FromString(qualname);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
  // The object gets its owner before the name is checked, so on failure its deallocator releases
  // the frame too.
  nb::object result = nb::steal(reinterpret_cast<PyObject*>(g));
  if (!g->qualname) rethrow();
  return result;
}

}  // namespace mv
