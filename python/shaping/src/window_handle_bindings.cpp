// control.window.TrajectoryWindowHandle and TaskSpaceWindowHandle: the
// window streams a shaping backend hands to Python. Python never constructs
// one and may derive from both.
//
// Every operation runs with the interpreter lock released, `pop_window` and
// `has_next` included: the backend's handles serialise their operations on
// the lock of their child session, so a pop issued while another thread
// fills the same handle waits for the whole fill, and must not hold every
// other Python thread while it does. Results are converted once the lock is
// taken back. The binding adds no lock of its own; the handles' own
// serialisation is what makes concurrent calls safe.

#include <pybind11/stl.h>

#include <cstddef>
#include <optional>

#include "docs/window_stream_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/control/window/task_space_window_handle.h"
#include "vantrel/control/window/trajectory_window_handle.h"
#include "window_bindings.h"

namespace vantrel::bindings {
namespace {

using control::window::TaskSpaceWindowHandle;
using control::window::TrajectoryWindowHandle;

// `operation` on the handle with the interpreter lock released; a present
// window is returned by value and moved into its Python object afterwards.
template <typename Handle, typename Operation>
auto Released(Operation operation) {
  return [operation](Handle& handle) {
    py::gil_scoped_release release;
    return operation(handle);
  };
}

// `fill_available` of both handles: at most `max_windows`, all without one.
template <typename Handle>
void DefineFillAvailable(py::class_<Handle>& cls, const char* doc) {
  cls.def(
      "fill_available",
      [](Handle& handle, std::optional<std::size_t> max_windows) {
        CheckedCount(max_windows, "max_windows");
        py::gil_scoped_release release;
        return handle.PrefillWindows(max_windows);
      },
      py::arg("max_windows") = py::none(), doc);
}

void BindTrajectoryWindowHandle(py::module_& window) {
  using H = TrajectoryWindowHandle;
  namespace doc = docs::trajectory_window_handle;
  py::class_<H> handle(window, "TrajectoryWindowHandle", doc::kClass);
  handle.def("prefill", Released<H>([](H& h) { return h.PrefillWindows(); }), doc::kPrefill);
  DefineFillAvailable(handle, doc::kFillAvailable);
  handle.def("pop_window", Released<H>([](H& h) { return h.PopWindow(); }), doc::kPopWindow)
      .def("has_next", Released<H>([](H& h) { return h.HasNext(); }), doc::kHasNext)
      .def("finalize_tail", Released<H>([](H& h) { return h.FinishTail(); }), doc::kFinalizeTail)
      .def("close", Released<H>([](H& h) { h.Close(); }), doc::kClose)
      .def_property_readonly("handed_out_raw_rows", Released<H>([](H& h) { return h.HandedOutRawRows(); }),
                             doc::kHandedOutRawRows);
}

void BindTaskSpaceWindowHandle(py::module_& window) {
  using H = TaskSpaceWindowHandle;
  namespace doc = docs::task_space_window_handle;
  py::class_<H> handle(window, "TaskSpaceWindowHandle", doc::kClass);
  handle.def(
      "prefill",
      [](H& h, std::size_t prefill_windows) {
        CheckedCount(prefill_windows, "prefill_windows");
        py::gil_scoped_release release;
        return h.PrefillWindows(prefill_windows);
      },
      py::arg("prefill_windows"), doc::kPrefill);
  DefineFillAvailable(handle, doc::kFillAvailable);
  handle.def("pop_window", Released<H>([](H& h) { return h.PopWindow(); }), doc::kPopWindow)
      .def("has_next", Released<H>([](H& h) { return h.HasNext(); }), doc::kHasNext)
      .def("close", Released<H>([](H& h) { h.Close(); }), doc::kClose);
}

}  // namespace

void BindWindowHandles(py::module_& window) {
  BindTrajectoryWindowHandle(window);
  BindTaskSpaceWindowHandle(window);
}

}  // namespace vantrel::bindings
