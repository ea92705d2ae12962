// control.window.AppendableReferenceBuffer, AsyncWindowBuffer and
// AppendableWindowBuffer.
//
// The buffers are thread-safe natively, so the binding adds no lock; the
// calls that wait or produce (`wait_until_samples`, `join`, `close`, `pop`,
// `prefill`) release the interpreter lock, the others keep it and take the
// buffer's own lock only briefly. No worker thread ever calls into Python.
//
// Time-outs are seconds; a time-out longer than any wait the steady clock
// can express (about 292 years, 1e300 s included) waits like none instead
// of overflowing into "do not wait".

#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "docs/window_stream_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/window/appendable_reference_buffer.h"
#include "vantrel/control/window/appendable_window_buffer.h"
#include "vantrel/control/window/async_window_buffer.h"
#include "vantrel/control/window/finite_window_producer.h"
#include "vantrel/control/window/window_timeout.h"
#include "vantrel/native/error_types.h"
#include "window_bindings.h"

namespace vantrel::bindings {
namespace {

using control::window::AppendableReferenceBuffer;
using control::window::AppendableWindowBuffer;
using control::window::AsyncWindowBuffer;
using control::window::WindowPayload;
using control::window::WindowTimeout;

// Converted before the interpreter lock is released.
WindowTimeout TimeoutFromObject(std::optional<double> timeout_s) {
  if (!timeout_s) return std::nullopt;
  if (!std::isfinite(*timeout_s) || *timeout_s < 0.0) {
    throw native::InvalidArgumentError("timeout_s must be finite and non-negative when provided.", "timeout_s");
  }
  return control::window::TimeoutFromSeconds(*timeout_s);
}

// `append_reference` of both appendable classes: rows are samples, columns
// joints; a 1-d command is samples of one joint.
template <typename Buffer, typename... Options>
void DefineAppendReference(py::class_<Buffer, Options...>& cls, const char* doc) {
  cls.def(
      "append_reference",
      [](Buffer& buffer, py::object command) {
        return buffer.AppendReference(MatrixNamedFromObject(command, "command"));
      },
      py::arg("command"), doc);
}

void BindAppendableReferenceBuffer(py::module_& window) {
  using B = AppendableReferenceBuffer;
  namespace doc = docs::reference_buffer;
  py::class_<B, std::shared_ptr<B>> reference(window, "AppendableReferenceBuffer", doc::kClass, py::is_final());
  reference.def(py::init([](std::optional<std::size_t> num_joints) {
                  return std::make_shared<B>(CheckedCount(num_joints, "num_joints"));
                }),
                py::arg("num_joints") = py::none(), doc::kInit);
  DefineAppendReference(reference, doc::kAppendReference);
  reference.def("finish", &B::Finish, doc::kFinish)
      .def("available_samples", &B::available_samples, doc::kAvailableSamples)
      .def("is_finished", &B::is_finished, doc::kIsFinished)
      .def(
          "wait_until_samples",
          [](B& buffer, std::size_t min_samples, std::optional<double> timeout_s) {
            CheckedCount(min_samples, "min_samples");
            const WindowTimeout timeout = TimeoutFromObject(timeout_s);
            py::gil_scoped_release release;
            return buffer.WaitUntilSamples(min_samples, timeout);
          },
          py::arg("min_samples"), py::arg("timeout_s") = py::none(), doc::kWaitUntilSamples)
      .def(
          "extend_hold_to",
          [](B& buffer, std::size_t min_samples) {
            return buffer.ExtendHoldTo(CheckedCount(min_samples, "min_samples"));
          },
          py::arg("min_samples"), doc::kExtendHoldTo)
      .def(
          "positions_copy", [](const B& buffer) { return MoveToArray(buffer.PositionsCopy()); }, doc::kPositionsCopy)
      .def(
          "window_with_terminal_padding",
          [](const B& buffer, std::size_t start_index, std::size_t stop_index) {
            CheckedCount(start_index, "start_index");
            CheckedCount(stop_index, "stop_index");
            auto [positions, padding] = buffer.WindowWithTerminalPadding(start_index, stop_index);
            return py::make_tuple(MoveToArray(std::move(positions)), padding);
          },
          py::arg("start_index"), py::arg("stop_index"), doc::kWindowWithTerminalPadding);
}

std::unique_ptr<AsyncWindowBuffer> MakeAsyncWindowBuffer(std::vector<WindowPayload> windows,
                                                         std::vector<WindowPayload> terminal_windows,
                                                         std::size_t prefill_windows,
                                                         std::optional<std::size_t> max_buffered_windows) {
  CheckedCount(prefill_windows, "prefill_windows");
  CheckedCount(max_buffered_windows, "max_buffered_windows");
  // The producer validates every payload before the buffer checks its
  // capacity arguments.
  auto producer =
      std::make_unique<control::window::FiniteWindowProducer>(std::move(windows), std::move(terminal_windows));
  return std::make_unique<AsyncWindowBuffer>(std::move(producer), prefill_windows, max_buffered_windows);
}

void BindAsyncWindowBuffer(py::module_& window) {
  using B = AsyncWindowBuffer;
  namespace doc = docs::async_buffer;
  py::class_<B>(window, "AsyncWindowBuffer", doc::kClass)
      .def(py::init(&MakeAsyncWindowBuffer), py::arg("windows"),
           py::arg("terminal_windows") = std::vector<WindowPayload>(), py::arg("prefill_windows") = 0,
           py::arg("max_buffered_windows") = py::none(), doc::kInit)
      .def("start", &B::Start, doc::kStart)
      .def("stop", &B::Stop, doc::kStop)  // virtual: an appendable buffer also finishes its reference
      .def(
          "join",
          [](B& buffer, std::optional<double> timeout_s) {
            const WindowTimeout timeout = TimeoutFromObject(timeout_s);
            py::gil_scoped_release release;
            return buffer.Join(timeout);
          },
          py::arg("timeout_s") = py::none(), doc::kJoin)
      .def(
          "close",
          [](B& buffer) {
            py::gil_scoped_release release;
            buffer.Close();
          },
          doc::kClose)
      .def(
          "pop",
          [](B& buffer, std::optional<double> timeout_s) {
            const WindowTimeout timeout = TimeoutFromObject(timeout_s);
            py::gil_scoped_release release;
            return buffer.Pop(timeout);  // moved into its Python object once the lock is back
          },
          py::arg("timeout_s") = py::none(), doc::kPop)
      .def("pop_nowait", &B::PopNowait, doc::kPopNowait)
      .def("has_buffered_data", &B::HasBufferedData, doc::kHasBufferedData)
      .def("is_complete", &B::IsComplete, doc::kIsComplete)
      .def("last_error", &B::LastError, doc::kLastError)
      .def(
          "prefill",
          [](B& buffer, std::size_t count) {
            CheckedCount(count, "count");
            py::gil_scoped_release release;
            return buffer.Prefill(count);
          },
          py::arg("count"), doc::kPrefill)
      .def("qualify", &B::Qualify, py::arg("compute_fraction_limit"), doc::kQualify);
}

void BindAppendableWindowBuffer(py::module_& window) {
  using B = AppendableWindowBuffer;
  namespace doc = docs::appendable_window_buffer;
  // Made only by the backend; Python gets its methods.
  py::class_<B, AsyncWindowBuffer> buffer(window, "AppendableWindowBuffer", doc::kClass, py::is_final());
  DefineAppendReference(buffer, doc::kAppendReference);
  buffer.def("finish", &B::Finish, doc::kFinish)
      .def(
          "reference_positions", [](const B& buffer) { return MoveToArray(buffer.ReferencePositions()); },
          doc::kReferencePositions)
      .def("available_reference_samples", &B::AvailableReferenceSamples, doc::kAvailableReferenceSamples);
}

}  // namespace

void BindWindowBuffers(py::module_& window) {
  BindAppendableReferenceBuffer(window);
  BindAsyncWindowBuffer(window);
  BindAppendableWindowBuffer(window);
}

}  // namespace vantrel::bindings
