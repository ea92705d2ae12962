// The windowed buffers of a session: each runs on a child session of its
// own, built from a copy of the session's configuration.

#include <memory>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "window_children.h"

namespace vantrel::control::shaper::backend {

// Serves a session's window streams, and qualification runs, on child cores so that their shaping
// does not advance the caller's own core. For a stream, a windowing service on the child makes the
// handle, a shared state takes ownership of the parts, and that state is registered with the
// session before a wrapper around it goes to the caller. Joint streams keep their service in the
// state, while task-space streams and qualification drop it before returning.
std::unique_ptr<window::TrajectoryWindowHandle> ShaperCore::Impl::CreateWindowedBuffer(
    const ShaperWindowRequest& request) {
  auto child = std::make_unique<ShaperCore>(configuration);
  // The service holds on to the child by address; moving the unique_ptr into the state below
  // leaves the core where it is, so that address stays valid.
  auto service = std::make_unique<WindowingService>(*child, child.get());
  std::unique_ptr<window::TrajectoryWindowHandle> handle = service->CreateWindowedBuffer(request);
  auto state = std::make_shared<detail::JointWindowChildState>(std::move(child), std::move(service), std::move(handle),
                                                               window_residual_switch_diagnostics);
  // Registered as an lvalue, because the wrapper still needs the state; the move into the wrapper
  // has to come last.
  children.Register(state);
  return std::make_unique<detail::RegisteredJointWindowHandle>(std::move(state));
}

std::unique_ptr<window::TaskSpaceWindowHandle> ShaperCore::Impl::CreateTaskSpaceWindowedBuffer(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver* solver) {
  auto child = std::make_unique<ShaperCore>(configuration);
  std::unique_ptr<window::TaskSpaceWindowHandle> handle;
  {
    // The service is needed only while the whole command is processed.
    WindowingService service(*child, child.get());
    // A null solver is a valid argument and selects the service's own road without a caller's
    // solver.
    handle = solver ? service.CreateTaskSpaceWindowedBufferWithSolver(request, *solver)
                    : service.CreateTaskSpaceWindowedBuffer(request);
  }
  auto state = std::make_shared<detail::TaskWindowChildState>(std::move(child), std::move(handle));
  children.Register(state);
  return std::make_unique<detail::RegisteredTaskWindowHandle>(std::move(state));
}

// Runs on a temporary child that ends with the call, so the result is all that remains. A null
// candidate list qualifies the window in the request itself; a non-null list, even an empty one,
// goes to the selection.
ShaperWindowQualificationResult QualifyOnChildSession(BackendConfiguration configuration,
                                                      const ShaperWindowRequest& request,
                                                      const std::vector<double>* window_candidates_s,
                                                      double compute_fraction_limit) {
  ShaperCore child(std::move(configuration));
  // Declared after the child it refers to, so it is destroyed first.
  WindowingService service(child, &child);
  return window_candidates_s ? service.SelectQualifiedWindow(request, *window_candidates_s, compute_fraction_limit)
                             : service.QualifyWindowedBuffer(request, compute_fraction_limit);
}

}  // namespace vantrel::control::shaper::backend
