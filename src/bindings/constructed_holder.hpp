#pragma once
// The holder of `self` for every member registered after `__init__`, refused when `__init__`
// never ran on the instance.
//
// `cls.__new__(cls)` (which copyreg and pickle-like tools call) makes an instance without a
// holder. Taking `Holder&` directly would let the binding library hand such an instance a lazily
// allocated block of uninitialised memory in place of the holder, and the first member call
// would then run on garbage. Members take `ConstructedHolder<Holder>` instead, whose caster
// checks that the holder was constructed and otherwise raises TypeError.
#include <pybind11/pybind11.h>

#include <string>

namespace discretizers::bindings {

/// The constructed holder of a Python instance.
template <typename Holder>
struct ConstructedHolder {
  Holder* holder = nullptr;
  Holder* operator->() const { return holder; }
};

}  // namespace discretizers::bindings

namespace pybind11::detail {

template <typename Holder>
class type_caster<discretizers::bindings::ConstructedHolder<Holder>> {
 public:
  // The generated signatures name the Python class, as for a plain `Holder&` argument.
  PYBIND11_TYPE_CASTER(discretizers::bindings::ConstructedHolder<Holder>,
                       make_caster<Holder>::name);

  /// Accepts instances of the class bound to `Holder` (or of Python subclasses of it) whose
  /// holder has been constructed; refuses other objects like any argument of the wrong type.
  bool load(handle src, bool /*convert*/) {
    const type_info* info = get_type_info(typeid(Holder));
    if (info == nullptr || !src || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    value_and_holder slot = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
    if (!slot.holder_constructed()) {
      throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       ".__init__() must be called before the instance is used");
    }
    value.holder = slot.template value_ptr<Holder>();
    return true;
  }
};

}  // namespace pybind11::detail
