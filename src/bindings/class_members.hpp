#pragma once
// Registration of the members shared by the four Python classes, in their fixed order after
// `__init__` and `Train`. A holder exposes `visit(fn)`, which calls fn on its discretizer. Every
// member takes its holder as `ConstructedHolder`, so an instance whose `__init__` never ran is
// refused with TypeError instead of being used.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bindings/constructed_holder.hpp"
#include "bindings/count_argument.hpp"
#include "bindings/output_methods.hpp"
#include "bindings/signal_checkpoint.hpp"
#include "bindings/training_arguments.hpp"

namespace discretizers::bindings {

namespace py = pybind11;

/// Registers `getLeafNodeWeights`, `transform`, `getInSampleDiscretizations`,
/// `getBinPredictions` and the `numLeaves` property, in this order, and last `__reduce__`.
template <typename PredictionElement, typename Holder>
void defineOutputMembers(py::class_<Holder>& cls) {
  cls.def("getLeafNodeWeights", [](ConstructedHolder<Holder> holder) {
    return holder->visit([](auto& discretizer) { return leafNodeWeightsList(discretizer); });
  });
  cls.def(
      "transform",
      [](ConstructedHolder<Holder> holder, const typename Holder::XMatrix::Input& X) {
        return holder->visit([&X](auto& discretizer) { return transformToBins(discretizer, X); });
      },
      py::arg("X"));
  cls.def("getInSampleDiscretizations", [](ConstructedHolder<Holder> holder) {
    return holder->visit(
        [](auto& discretizer) { return inSampleDiscretizationsList(discretizer); });
  });
  cls.def("getBinPredictions", [](ConstructedHolder<Holder> holder) {
    return holder->visit(
        [](auto& discretizer) { return binPredictionsArray<PredictionElement>(discretizer); });
  });
  cls.def_property(
      "numLeaves",
      [](ConstructedHolder<Holder> holder) {
        return holder->visit(
            [](auto& discretizer) -> std::uint64_t { return discretizer.numLeaves(); });
      },
      [](ConstructedHolder<Holder> holder, CountArgument count) {
        holder->visit([count](auto& discretizer) { discretizer.numLeaves_ = count.value; });
      });
  // Instances cannot be pickled or copied. Without this member, pickling with protocol 0 or 1
  // (and `__reduce__()` itself) would reach copyreg's fallback, which calls the binding
  // library's base type on the instance and aborts the process; every protocol now raises the
  // TypeError that protocols 2 and above raise by default.
  cls.def("__reduce__", [](const py::handle& self) -> py::object {
    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                         "' object");
  });
}

/// Registers `Train` of a classification class.
template <typename Holder>
void defineClassificationTrain(py::class_<Holder>& cls) {
  cls.def(
      "Train",
      [](ConstructedHolder<Holder> holder, const typename Holder::XMatrix::Input& X,
         const UInt64Array& features, const UInt64Array& y, const py::object& numClasses,
         CountArgument minLeafSize, double minGainSplit, CountArgument maxDepth,
         CountArgument maxLeafNodes, const py::object& sampleWeight) {
        ClassificationArguments<typename Holder::XMatrix> args(X, features, y, numClasses,
                                                               sampleWeight);
        holder->visit([&](auto& discretizer) {
          discretizer.checkpoint = raisePendingSignals;
          discretizer.Train(args.rows, args.features, args.y, args.numClasses, minLeafSize.value,
                            minGainSplit, maxDepth.value, maxLeafNodes.value, args.weights);
        });
      },
      py::arg("X"), py::arg("features"), py::arg("y"), py::arg("numClasses"),
      py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
      py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
}

/// Registers `Train` of a regression class.
template <typename Holder>
void defineRegressionTrain(py::class_<Holder>& cls) {
  cls.def(
      "Train",
      [](ConstructedHolder<Holder> holder, const typename Holder::XMatrix::Input& X,
         const UInt64Array& features, const FloatArray& y, CountArgument minLeafSize,
         double minGainSplit, CountArgument maxDepth, CountArgument maxLeafNodes,
         const py::object& sampleWeight) {
        RegressionArguments<typename Holder::XMatrix> args(X, features, y, sampleWeight);
        holder->visit([&](auto& discretizer) {
          discretizer.checkpoint = raisePendingSignals;
          discretizer.Train(args.rows, args.features, args.y, minLeafSize.value, minGainSplit,
                            maxDepth.value, maxLeafNodes.value, args.weights);
        });
      },
      py::arg("X"), py::arg("features"), py::arg("y"), py::arg("minLeafSize") = 1,
      py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
      py::arg("sample_weight") = py::none());
}

}  // namespace discretizers::bindings
