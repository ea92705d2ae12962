// control.window.WindowSlice, WindowPayload, WindowQualificationResult and
// ShaperWindowQualificationResult: the payload records a window buffer
// queues, built and validated once and read-only from Python, and the two
// qualification results that only the qualifying operations produce.
//
// Arrays are copied in once, at construction, and out on every read;
// metadata comes back as a new dict in ascending byte order of its keys.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "docs/window_record_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/shaper_window_qualification_result.h"
#include "vantrel/control/window/window_payload.h"
#include "vantrel/control/window/window_qualification.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/native/error_types.h"
#include "window_bindings.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ShaperWindowQualificationResult;
using control::window::WindowMetadata;
using control::window::WindowPayload;
using control::window::WindowQualificationResult;
using control::window::WindowSlice;

// Keys and values given as bytes are stored byte for byte; every later read
// decodes them as str, so text that does not decode is refused here rather
// than on each read.
WindowMetadata CheckedMetadata(WindowMetadata metadata) {
  // An empty map passes. One key or value that is not UTF-8 refuses the whole map, so a record
  // keeps either all of its metadata or is not built.
  for (const auto& [key, value] : metadata) {
    if (!IsUtf8(key) || !IsUtf8(value)) {
      throw native::InvalidArgumentError("metadata keys and values must be UTF-8 text", "metadata");
    }
  }
  return metadata;
}

// The fields WindowSlice and WindowPayload share, converted in field order.
template <typename Record>
Record SliceRecord(py::handle positions, py::handle velocities, py::handle accelerations, py::handle time,
                   std::size_t start_index, std::size_t stop_index, WindowMetadata metadata) {
  // Runs before any array is converted, so a call with both bad metadata and a bad array reports
  // the metadata. The map is moved into the check, back out and finally into the record.
  metadata = CheckedMetadata(std::move(metadata));
  Record record;
  // The order of these conversions decides which error a caller sees when several arguments are
  // bad. Positions are required; the optional variants below receive the None that the
  // constructors default to.
  record.positions = MatrixNamedFromObject(positions, "positions");
  record.velocities = OptionalMatrixNamedFromObject(velocities, "velocities");
  record.accelerations = OptionalMatrixNamedFromObject(accelerations, "accelerations");
  record.time_s = OptionalFlattenedVectorFromObject(time);
  // Each index is checked on its own here. How start and stop relate to each other or to the row
  // count is left to the validation the constructors run on the finished record.
  record.start_index = CheckedCount(start_index, "start_index");
  record.stop_index = CheckedCount(stop_index, "stop_index");
  record.metadata = std::move(metadata);
  return record;
}

// Works for any record with these member names. It leaves out metadata and compute_time_s, so each
// caller registers those itself.
template <typename Record>
void DefineSliceFields(py::class_<Record>& cls) {
  namespace doc = docs::window_slice;
  // The array getters are lambdas that build a fresh array per read, so writing into a returned
  // array does not change the record. The two indices are plain numbers and need no such copy.
  cls.def_property_readonly(
         "positions", [](const Record& r) { return CopyToArray(r.positions); }, doc::kPositions)
      .def_property_readonly(
          "velocities", [](const Record& r) { return CopyToArrayOrNone(r.velocities); }, doc::kVelocities)
      .def_property_readonly(
          "accelerations", [](const Record& r) { return CopyToArrayOrNone(r.accelerations); }, doc::kAccelerations)
      .def_property_readonly(
          "time", [](const Record& r) { return CopyToArrayOrNone(r.time_s); }, doc::kTime)
      .def_readonly("start_index", &Record::start_index, doc::kStartIndex)
      .def_readonly("stop_index", &Record::stop_index, doc::kStopIndex);
}

void BindWindowSlice(py::module_& window) {
  // Python cannot derive from the class: py::is_final makes a subclass statement raise TypeError.
  py::class_<WindowSlice> slice(window, "WindowSlice", docs::window_slice::kClass, py::is_final());
  // The arrays arrive as py::object, so the named converters in SliceRecord see what the caller
  // passed. start_index and stop_index have no default but follow arguments that do, so a caller
  // who skips the optional arrays names them, as in WindowSlice(p, start_index=0, stop_index=4).
  slice.def(py::init([](py::object positions, py::object velocities, py::object accelerations, py::object time,
                        std::size_t start_index, std::size_t stop_index, WindowMetadata metadata) {
              // A unique_ptr is the default holder of py::class_, so the Python object takes over
              // this allocation without a further copy of the matrices.
              auto record = std::make_unique<WindowSlice>(SliceRecord<WindowSlice>(
                  positions, velocities, accelerations, time, start_index, stop_index, std::move(metadata)));
              // Validation needs the complete record, so it comes after the last field is set. If
              // it throws, the unique_ptr frees the record and Python gets no object.
              control::window::ValidateWindowSlice(*record);
              return record;
            }),
            py::arg("positions"), py::arg("velocities") = py::none(), py::arg("accelerations") = py::none(),
            py::arg("time") = py::none(), py::arg("start_index"), py::arg("stop_index"),
            py::arg("metadata") = py::dict(), docs::window_slice::kInit);
  DefineSliceFields(slice);
  slice.def_readonly("metadata", &WindowSlice::metadata, docs::window_slice::kMetadata);
}

void BindWindowPayload(py::module_& window) {
  py::class_<WindowPayload> payload(window, "WindowPayload", docs::window_payload::kClass, py::is_final());
  // compute_time_s is required and sits before metadata, so metadata is the eighth positional
  // argument here but the seventh of WindowSlice. Code that passes everything by position cannot
  // swap one class for the other.
  payload.def(py::init([](py::object positions, py::object velocities, py::object accelerations, py::object time,
                          std::size_t start_index, std::size_t stop_index, double compute_time_s,
                          WindowMetadata metadata) {
                auto record = std::make_unique<WindowPayload>(SliceRecord<WindowPayload>(
                    positions, velocities, accelerations, time, start_index, stop_index, std::move(metadata)));
                // SliceRecord fills only the shared fields, so this one must be set before the
                // validation below; otherwise the check would judge the field's initial value
                // instead of the caller's.
                record->compute_time_s = compute_time_s;
                control::window::ValidateWindowPayload(*record);
                return record;
              }),
              py::arg("positions"), py::arg("velocities") = py::none(), py::arg("accelerations") = py::none(),
              py::arg("time") = py::none(), py::arg("start_index"), py::arg("stop_index"),
              py::arg("compute_time_s"), py::arg("metadata") = py::dict(), docs::window_payload::kInit);
  DefineSliceFields(payload);
  payload.def_readonly("compute_time_s", &WindowPayload::compute_time_s, docs::window_payload::kComputeTimeS)
      .def_readonly("metadata", &WindowPayload::metadata, docs::window_slice::kMetadata);
}

// The nine fields both qualification results carry, in their record order.
template <typename Result>
void DefineQualificationFields(py::class_<Result>& cls) {
  namespace doc = docs::window_qualification;
  // The member pointers are taken on Result itself, so the two result types need the same field
  // names but no common base. Renaming a field in one of them breaks the build here.
  cls.def_readonly("passed", &Result::passed, doc::kPassed)
      .def_readonly("compute_fraction_limit", &Result::compute_fraction_limit, doc::kComputeFractionLimit)
      .def_readonly("prefill_windows", &Result::prefill_windows, doc::kPrefillWindows)
      .def_readonly("max_window_s", &Result::max_window_s, doc::kMaxWindowS)
      .def_readonly("p99_window_s", &Result::p99_window_s, doc::kP99WindowS)
      .def_readonly("min_buffer_margin_s", &Result::min_buffer_margin_s, doc::kMinBufferMarginS)
      .def_readonly("underruns", &Result::underruns, doc::kUnderruns)
      .def_readonly("measured_windows", &Result::measured_windows, doc::kMeasuredWindows)
      .def_readonly("qualification_elapsed_s", &Result::qualification_elapsed_s, doc::kQualificationElapsedS);
}

}  // namespace

void BindWindowPayloadRecords(py::module_& window) {
  BindWindowSlice(window);
  BindWindowPayload(window);
  // Produced only by the qualifying operations, which move their result in.
  namespace doc = docs::window_qualification;
  // No py::init is registered for either result class, so calling the class from Python raises
  // TypeError.
  py::class_<WindowQualificationResult> result(window, "WindowQualificationResult", doc::kClass, py::is_final());
  DefineQualificationFields(result);
  py::class_<ShaperWindowQualificationResult> shaper_result(window, "ShaperWindowQualificationResult",
                                                             doc::kShaperClass, py::is_final());
  shaper_result.def_readonly("window_s", &ShaperWindowQualificationResult::window_s, doc::kWindowS);
  DefineQualificationFields(shaper_result);
  // The wait reason is turned into its name on each read, so Python code compares names and the
  // enumeration's numbers can change without affecting it.
  shaper_result
      .def_property_readonly(
          "waited_for",
          [](const ShaperWindowQualificationResult& r) { return control::shaper::QualificationWaitName(r.waited_for); },
          doc::kWaitedFor)
      .def_readonly("switch_deadline_margin_s", &ShaperWindowQualificationResult::switch_deadline_margin_s,
                    doc::kSwitchDeadlineMarginS);
}

}  // namespace vantrel::bindings
