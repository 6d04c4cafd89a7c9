#pragma once
// Registration of the members shared by the four Python classes, in their fixed order after
// `__init__` and `Train`. A holder exposes `visit(fn)`, which calls fn on its discretizer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bindings/output_methods.hpp"
#include "bindings/training_arguments.hpp"

namespace discretizers::bindings {

namespace py = pybind11;

/// Registers `getLeafNodeWeights`, `transform`, `getInSampleDiscretizations`,
/// `getBinPredictions` and the `numLeaves` property, in this order.
template <typename PredictionElement, typename Holder>
void defineOutputMembers(py::class_<Holder>& cls) {
  cls.def("getLeafNodeWeights", [](Holder& holder) {
    return holder.visit([](auto& discretizer) { return leafNodeWeightsList(discretizer); });
  });
  cls.def(
      "transform",
      [](Holder& holder, const FloatArray& X) {
        return holder.visit([&X](auto& discretizer) { return transformToBins(discretizer, X); });
      },
      py::arg("X"));
  cls.def("getInSampleDiscretizations", [](Holder& holder) {
    return holder.visit(
        [](auto& discretizer) { return inSampleDiscretizationsList(discretizer); });
  });
  cls.def("getBinPredictions", [](Holder& holder) {
    return holder.visit(
        [](auto& discretizer) { return binPredictionsArray<PredictionElement>(discretizer); });
  });
  cls.def_property(
      "numLeaves",
      [](Holder& holder) {
        return holder.visit(
            [](auto& discretizer) -> std::uint64_t { return discretizer.numLeaves(); });
      },
      [](Holder& holder, std::uint64_t value) {
        holder.visit([value](auto& discretizer) { discretizer.numLeaves_ = value; });
      });
}

/// Registers `Train` of a classification class.
template <typename Holder>
void defineClassificationTrain(py::class_<Holder>& cls) {
  cls.def(
      "Train",
      [](Holder& holder, const FloatArray& X, const UInt64Array& features, const UInt64Array& y,
         const py::object& numClasses, unsigned long minLeafSize, double minGainSplit,
         unsigned long maxDepth, unsigned long maxLeafNodes, const py::object& sampleWeight) {
        ClassificationArguments args =
            convertClassificationArguments(X, features, y, numClasses, sampleWeight);
        holder.visit([&](auto& discretizer) {
          discretizer.Train(args.X, args.features, args.y, args.numClasses, minLeafSize,
                            minGainSplit, maxDepth, maxLeafNodes, args.weights);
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
      [](Holder& holder, const FloatArray& X, const UInt64Array& features, const FloatArray& y,
         unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
         unsigned long maxLeafNodes, const py::object& sampleWeight) {
        RegressionArguments args = convertRegressionArguments(X, features, y, sampleWeight);
        holder.visit([&](auto& discretizer) {
          discretizer.Train(args.X, args.features, args.y, minLeafSize, minGainSplit, maxDepth,
                            maxLeafNodes, args.weights);
        });
      },
      py::arg("X"), py::arg("features"), py::arg("y"), py::arg("minLeafSize") = 1,
      py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
      py::arg("sample_weight") = py::none());
}

}  // namespace discretizers::bindings
