// Category codes of a column of Python strings, in one pass over the object pointers.
//
// A string column read from a file or an Arrow table usually holds one string object per
// distinct value, shared by its rows, so a row is most often placed by its object's address
// alone, in a small cache of the objects seen last; other rows are placed in an
// open-addressing table keyed by the strings' cached hashes. Strings that are equal but distinct
// objects share a code (their contents are compared). Anything but an exact `str`, None or a NaN
// float makes the call give up (it returns None) so that the caller's general factorizer keeps the
// column's semantics.
#include "bindings/treebin/string_codes.hpp"

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace treebin {
namespace {

namespace py = pybind11;

bool sameString(PyObject* a, PyObject* b) {
  if (a == b) return true;
  // Strings are stored in their narrowest kind, so equal strings have equal kinds and bytes.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

/// The distinct strings seen so far and their codes, in first-seen order.
class StringNumbers {
 public:
  StringNumbers() : slots_(64) {}

  /// The code of `text`, numbered anew when it was not seen before.
  std::int64_t codeOf(PyObject* text, Py_hash_t hash) {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (slots_[at].text != nullptr) {
      if (slots_[at].hash == hash && sameString(slots_[at].text, text)) return slots_[at].code;
      at = (at + 1) & mask;
    }
    const auto code = static_cast<std::int64_t>(distinct_.size());
    slots_[at] = Slot{text, hash, code};
    distinct_.push_back(text);
    if (2 * distinct_.size() > slots_.size()) grow();
    return code;
  }

  const std::vector<PyObject*>& distinct() const { return distinct_; }

 private:
  struct Slot {
    PyObject* text = nullptr;
    Py_hash_t hash = 0;
    std::int64_t code = 0;
  };

  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.text == nullptr) continue;
      std::size_t at = static_cast<std::size_t>(slot.hash) & mask;
      while (slots_[at].text != nullptr) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<PyObject*> distinct_;
};

bool isMissing(PyObject* value) {
  return value == Py_None || (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)));
}

/// (codes, strings) of a 1-D object array of strings and missing values, or None.
py::object factorizeStrings(const py::array& values) {
  if (values.dtype().kind() != 'O' || values.ndim() != 1) return py::none();
  const py::ssize_t n = values.shape(0);
  const py::ssize_t stride = values.strides(0);
  const char* data = static_cast<const char*>(values.data());
  py::array_t<std::int64_t> codes(n);
  std::int64_t* out = codes.mutable_data();
  StringNumbers numbers;
  // The codes of recently seen objects, by their addresses: a row whose object is there is
  // placed without reading the object. A slot keeps the last object that hashed to it.
  struct Seen {
    PyObject* object = nullptr;
    std::int64_t code = 0;
  };
  constexpr int kSeenBits = 14;
  std::vector<Seen> seen(std::size_t{1} << kSeenBits);
  for (py::ssize_t i = 0; i < n; ++i) {
    PyObject* value = *reinterpret_cast<PyObject* const*>(data + i * stride);
    const auto address = reinterpret_cast<std::uintptr_t>(value);
    Seen& slot = seen[(address * 0x9E3779B97F4A7C15ull) >> (64 - kSeenBits)];
    if (slot.object == value) {
      out[i] = slot.code;
      continue;
    }
    std::int64_t code = -1;
    if (PyUnicode_CheckExact(value)) {
      // The hash of a string is computed once and kept in the object.
      const Py_hash_t hash = PyObject_Hash(value);
      if (hash == -1) throw py::error_already_set();
      code = numbers.codeOf(value, hash);
    } else if (!isMissing(value)) {
      return py::none();
    }
    slot = Seen{value, code};
    out[i] = code;
  }
  py::list strings(numbers.distinct().size());
  for (std::size_t k = 0; k < numbers.distinct().size(); ++k) {
    strings[k] = py::reinterpret_borrow<py::object>(numbers.distinct()[k]);
  }
  return py::make_tuple(std::move(codes), std::move(strings));
}

}  // namespace

void registerStringCodes(py::module_& module) {
  module.def("factorize_strings", &factorizeStrings, py::arg("values"),
             R"doc(The category codes of a 1-D object array of strings.

Returns (codes, strings): int64 codes in order of first appearance, -1 for None and NaN, and the
distinct strings in that order. Returns None when the array holds anything else (a number, bytes,
a str subclass, pandas' NA), or is not a 1-D object array.
)doc");
}

}  // namespace treebin
