#pragma once
// `__init__` runs once per instance. The binding library silently ignores a second `__init__`
// (before it even looks at the arguments), so `d.__init__("entropy")` on a gini instance would
// return None and leave it splitting by gini. The constructor registered by the binding library
// is therefore wrapped: the wrapper refuses an instance whose holder is already constructed with
// TypeError and hands every other call, arguments untouched, to that constructor, which keeps its
// signature line, its argument errors and the construction itself.
#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace discretizers::bindings {

namespace py = pybind11;

template <typename Holder>
class InitialiseOnce {
 public:
  /// Replaces the `__init__` of `cls`, which must already be defined, by the wrapper.
  static void install(py::class_<Holder>& cls) {
    constructor() = cls.attr("__init__");  // the binding library's function itself
    doc() = py::str(constructor().attr("__doc__"));
    method().ml_doc = doc().c_str();
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method());
    if (descriptor == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(descriptor);
    if (PyObject_SetAttrString(cls.ptr(), "__init__", owned.ptr()) != 0) {
      throw py::error_already_set();
    }
  }

 private:
  // Process-lifetime storage: the module, and with it the class, is never unloaded.
  static py::object& constructor() {
    static py::object* object = new py::object();
    return *object;
  }
  static std::string& doc() {
    static std::string* text = new std::string();
    return *text;
  }
  static PyMethodDef& method() {
    static PyMethodDef def{"__init__",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};
    return def;
  }

  /// `self` is an instance of the class or of a subclass: the method descriptor checks that.
  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
      const py::detail::type_info* info = py::detail::get_type_info(typeid(Holder));
      const py::detail::value_and_holder slot =
          reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(info);
      if (slot.holder_constructed()) {
        PyErr_Format(PyExc_TypeError,
                     "%s.__init__() must not be called on an instance that is already "
                     "initialised",
                     Py_TYPE(self)->tp_name);
        return nullptr;
      }
      const Py_ssize_t count = PyTuple_GET_SIZE(args);
      const py::tuple withSelf(count + 1);
      withSelf[0] = py::handle(self);
      for (Py_ssize_t i = 0; i < count; ++i)
        withSelf[i + 1] = py::handle(PyTuple_GET_ITEM(args, i));
      return PyObject_Call(constructor().ptr(), withSelf.ptr(), kwargs);
    } catch (py::error_already_set& error) {
      error.restore();
    } catch (const std::exception& error) {
      PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
  }
};

}  // namespace discretizers::bindings
