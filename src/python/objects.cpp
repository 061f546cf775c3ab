// objects.cpp: receiver checks, instance creation and the borrow flag.
#include "objects.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "messages.hpp"

namespace varnolt::py {

namespace {

// A class that cannot be created while a call needs it is a failure of the module, not of the
// call's arguments.
template <class Get>
PyTypeObject* class_for_check(Get get, const char* name) {
  try {
    return get();
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
    throw InternalFailure(std::string("the class ") + name + " could not be created");
  }
}

template <class Object>
Object* allocate(PyTypeObject* cls) {
  // The base object type's creation slot with an empty argument tuple: it allocates through the
  // class's own allocator (zeroed memory), which subclasses may have replaced.
  PyRef empty = PyRef::steal(check(PyTuple_New(0)));
  PyObject* raw = check(PyBaseObject_Type.tp_new(cls, empty.get(), nullptr));
  return reinterpret_cast<Object*>(raw);
}

}  // namespace

ModelObject& downcast_model(PyObject* obj) {
  PyTypeObject* cls = class_for_check(model_type, "VarnoltModel");
  if (!PyObject_TypeCheck(obj, cls)) raise(PyExc_TypeError, not_an_instance(obj, "VarnoltModel"));
  return *reinterpret_cast<ModelObject*>(obj);
}

DatasetObject& downcast_dataset(PyObject* obj) {
  PyTypeObject* cls = class_for_check(dataset_type, "VarnoltDataset");
  if (!PyObject_TypeCheck(obj, cls)) {
    raise(PyExc_TypeError, not_an_instance(obj, "VarnoltDataset"));
  }
  return *reinterpret_cast<DatasetObject*>(obj);
}

// The records move into freshly allocated instances; a throwing move would leave an instance whose
// deallocator destroys a member that was never built.
static_assert(std::is_nothrow_move_constructible_v<VarnoltModel>);
static_assert(std::is_nothrow_move_constructible_v<DatasetRecord>);

PyRef adopt_model(PyTypeObject* cls, VarnoltModel&& model) {
  ModelObject* obj = allocate<ModelObject>(cls);
  // Nothing may fail between allocation and construction: the deallocator destroys the members.
  new (&obj->model) VarnoltModel(std::move(model));
  new (&obj->borrow) BorrowFlag(0);
  new (&obj->prepared) std::shared_ptr<const PreparedTrees>();
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

PyRef adopt_dataset(PyTypeObject* cls, DatasetRecord&& dataset) {
  DatasetObject* obj = allocate<DatasetObject>(cls);
  new (&obj->dataset) DatasetRecord(std::move(dataset));
  new (&obj->borrow) BorrowFlag(0);
  return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
  int64_t current = flag_.load(std::memory_order_acquire);
  for (;;) {
    if (current == -1) throw RuntimeError(msg::kAlreadyMutablyBorrowed);
    if (flag_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return;
    }
  }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  int64_t expected = 0;
  if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    throw RuntimeError(msg::kAlreadyBorrowed);
  }
}

}  // namespace varnolt::py
