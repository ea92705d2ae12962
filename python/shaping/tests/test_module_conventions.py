"""Conventions every class of `_shaper_core` keeps, checked by walking the
module tree: classes are final, read-only and closed to new attributes,
classes without a constructor cannot be created, and enumeration members are
reached only through their type."""

import json
import pathlib
import types

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing
import backend_scene
import residual_scene
import switch_problems
from conftest import UR5_URDF

# Python may derive from these (their handles and buffers are meant to be
# wrapped).
SUBCLASSABLE = {"TrajectoryWindowHandle", "TaskSpaceWindowHandle", "AsyncWindowBuffer"}
WITHOUT_CONSTRUCTOR = {"ImpulseShaperDiagnostics", "ShaperRuntimeFeatureSchema", "JointControllerPole",
                       "JointControllerAxis", "JointControllerModel", "ModelBundle", "ModelBundleDomain",
                       "ModelBundleCalibration",
                       "ModelLoader", "TrajOptReport",
                       "DiscreteModalCascade", "ExplicitModalSwitchQpReport", "ExplicitModalSwitchOptimizationResult",
                       "ResampledExplicitModalSwitchOptimizationResult", "InverseKinematicsReport",
                       "WindowQualificationResult", "ShaperWindowQualificationResult", "TrajectoryWindowHandle",
                       "TaskSpaceWindowHandle", "AppendableWindowBuffer", "ResidualSwitchCandidateDiagnostics",
                       "ResidualSwitchAttemptDiagnostics", "ResidualFallbackModalDiagnostics",
                       "ResidualSwitchSearchDiagnostics", "ResidualSwitchSolution", "ResidualSwitchPlanResult",
                       "ResidualAlignmentTarget", "ResidualAlignmentPlan", "BackendCapabilities",
                       "ElasticArmRun", "ElasticArmTangentRun", "TapScheduleDiagnostics"}
# Plain records that Python fills attribute by attribute.
READ_WRITE = {"TrajectoryQpPositionCost", "TrajectoryQpRequest"}


def walk(module, seen=None):
    seen = set() if seen is None else seen
    for name, value in vars(module).items():
        if isinstance(value, types.ModuleType) and value.__name__.startswith("_shaper_core.") and value not in seen:
            seen.add(value)
            yield from walk(value, seen)
        elif isinstance(value, type) and value.__module__.startswith("_shaper_core"):
            yield module, name, value


CLASSES = {f"{module.__name__}.{name}": cls for module, name, cls in walk(_shaper_core)}
ENUMS = {path: cls for path, cls in CLASSES.items() if hasattr(cls, "__members__")}


def test_the_walk_finds_the_registered_areas():
    assert {"_shaper_core.control.runtime.ImpulseShaper", "_shaper_core.control.shaper.ShapedTrajectory",
            "_shaper_core.control.runtime.ModalInferenceService"} <= set(CLASSES)


@pytest.mark.parametrize("cls", CLASSES.values(), ids=CLASSES.keys())
def test_classes_are_final(cls):
    if cls.__name__ in SUBCLASSABLE:
        pytest.skip("meant to be derived from")
    with pytest.raises(TypeError):
        types.new_class("Derived", (cls,))


@pytest.mark.parametrize("cls", CLASSES.values(), ids=CLASSES.keys())
def test_properties_are_read_only(cls):
    if cls.__name__ in READ_WRITE:
        pytest.skip("a record with read-write attributes")
    for name, attribute in vars(cls).items():
        if isinstance(attribute, property):
            assert attribute.fset is None, f"{cls.__name__}.{name} has a setter"


@pytest.mark.parametrize("cls", CLASSES.values(), ids=CLASSES.keys())
def test_only_the_named_classes_lack_a_constructor(cls):
    if cls in ENUMS.values():
        return
    # Without a bound constructor the class keeps the binding library's slot
    # that refuses every call.
    refusing_slot = isinstance(vars(cls).get("__init__"), type(object.__init__))
    assert refusing_slot == (cls.__name__ in WITHOUT_CONSTRUCTOR)


@pytest.mark.parametrize("name", sorted(WITHOUT_CONSTRUCTOR))
def test_a_class_without_constructor_cannot_be_created(name):
    cls = next(cls for cls in CLASSES.values() if cls.__name__ == name)
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", ENUMS.values(), ids=ENUMS.keys())
def test_enumeration_members_are_not_exported(cls):
    module = _shaper_core
    for part in cls.__module__.split(".")[1:]:
        module = getattr(module, part)
    for member in cls.__members__:
        assert not hasattr(module, member)


def stating_calibration(directory):
    """`directory`'s bundle, its manifest stating what it was calibrated with."""
    manifest = pathlib.Path(directory) / "model_bundle.json"
    document = json.loads(manifest.read_text())
    document["calibrated_with"] = {"sample_time_s": 0.001}
    manifest.write_text(json.dumps(document))
    return directory


def model_instances(write_bundle):
    model = _shaper_core.model
    bundle = model.ModelBundle.load(write_bundle("legacy-random"))
    joint = model.JointControllerModel.load(write_bundle("joint-controller"))
    head = model.ShaperLinearHead(np.ones((1, 3)), np.ones(1))
    return {
        "ShaperRuntimeFeatureSchema": bundle.feature_schema,
        "JointControllerPole": joint.axes[0].poles[0],
        "JointControllerAxis": joint.axes[0],
        "JointControllerModel": joint,
        "ShaperDenseLayer": model.ShaperDenseLayer(np.ones((3, 3)), np.ones(3)),
        "ShaperLinearHead": head,
        "ShaperNet": model.ShaperNet(3, [], head, model.ShaperLinearHead(np.ones((4, 3)), np.ones(4))),
        "ModelBundle": bundle,
        "ModelBundleDomain": model.ModelBundle.load(write_bundle("payload-domain")).domain,
        "ModelBundleCalibration": model.ModelBundle.load(stating_calibration(write_bundle("payload-domain"))
                                                         ).calibrated_with,
        "ModelWorkspace": model.ModelWorkspace(bundle),
        "ModelLoader": None,  # holds only static methods; nothing to make
    }


def timing_instances():
    timing = _shaper_core.util.timing
    box = timing.JointStateBox([0.0], [1.0])
    return {
        "JointStateBox": box,
        "JointStateLimits": timing.JointStateLimits(q=box),
        "JointTrajectory": timing.JointTrajectory([0.0, 1.0], dt=0.1),
    }


def planning_instances():
    trajopt = _shaper_core.util.trajopt
    shaper = _shaper_core.control.shaper
    request = switch_problems.rest_to_rest_request(samples=10)
    resampled = shaper.solve_resampled_explicit_modal_switch_trajectory(**switch_problems.switch_arguments())
    return {
        "TrajectoryQpPositionCost": trajopt.TrajectoryQpPositionCost(),
        "TrajOptReport": trajopt.plan_trajectory_qp(request)[1],
        "TrajectoryQpRequest": request,
        "TrajectoryQpWorkspace": trajopt.TrajectoryQpWorkspace(),
        "DiscreteModalCascade": shaper.build_discrete_modal_cascade(np.array([[30.0, 0.1]]), 0.01),
        "ExplicitModalSwitchQpReport": resampled.coarse_result.report,
        "ExplicitModalSwitchOptimizationResult": resampled.coarse_result,
        "ResampledExplicitModalSwitchOptimizationResult": resampled,
    }


def dynamics_instances():
    dynamics = _shaper_core.Dynamics(UR5_URDF)
    target = np.r_[0.3, 0.1, 0.4, 0.0, 0.0, 0.0, 1.0]
    _, report = dynamics.get_inverse_kinematics(target, np.zeros(6), max_iters=3, get_report=True)
    arm = _shaper_core.ElasticJointArm(dynamics, np.full(6, 500.0), np.full(6, 1.0))
    stream = _shaper_core.ModelFeedforwardStream(0.001, arm_model={
        "urdf_path": str(UR5_URDF), "stiffness_nm_rad": np.full(6, 500.0), "damping_nms_rad": np.full(6, 1.0)},
        payload_kg=0.0)
    return {"Dynamics": dynamics, "InverseKinematicsReport": report, "ElasticJointArm": arm,
            "ElasticArmRun": arm.simulate(np.zeros((2, 6)), 0.001),
            "ElasticArmTangentRun": arm.simulate_tangent(np.zeros((2, 6)), 0.001, body_inertias=[1]),
            "ModelFeedforwardStream": stream}


def window_instances():
    window = _shaper_core.control.window
    rows = np.ones((2, 1))
    shaped = window.ShapedTrajectoryWindow(rows, rows, rows, [0.0, 0.1], 0, 2, False, 0.0)
    trajectory = window.TaskSpaceShapedTrajectory(np.ones((2, 3)), None, np.ones((2, 3)), np.ones((2, 3)), rows, rows,
                                                  rows, [0.0, 0.1])
    payload = window.WindowPayload(rows, start_index=0, stop_index=2, compute_time_s=0.0)
    buffer = window.AsyncWindowBuffer([payload])
    reference = window.AppendableReferenceBuffer()
    return {
        "WindowSlice": window.WindowSlice(rows, start_index=0, stop_index=2),
        "WindowPayload": payload,
        "WindowQualificationResult": buffer.qualify(1.0),
        "ShaperWindowQualificationResult": testing.shaper_window_qualification(0.1, [], [], 0, 1.0),
        "TrajectoryWindow": window.TrajectoryWindow(rows, [], rows, rows, [0.0, 0.1], 0, 2),
        "ShapedTrajectoryWindow": shaped,
        "TaskSpaceShapedTrajectory": trajectory,
        "TaskSpaceShapedWindow": window.TaskSpaceShapedWindow(trajectory, 0, 2, False, 0.0),
        "TrajectoryWindowHandle": testing.fake_trajectory_window_handle([shaped], 1)[0],
        "TaskSpaceWindowHandle": testing.fake_task_space_window_handle([])[0],
        "AppendableReferenceBuffer": reference,
        "AsyncWindowBuffer": buffer,
        "AppendableWindowBuffer": testing.appendable_window_buffer([], reference),
    }


def residual_instances():
    shaper = _shaper_core.control.shaper
    # Any planned result serves; this command-space one would be declined
    # against plain shaping.
    result = shaper.ResidualSwitchPlanner(0.01).plan(residual_scene.delayed_request(
        modal_params_by_axis=[np.array([[30.0, 0.05]]), np.array([[40.0, 0.05]])],
        search_policy=shaper.ResidualSwitchSearchPolicy.RESIDUAL_OPTIMAL, max_residual_ratio_to_plain_shaping=np.inf))
    diagnostics = result.diagnostics
    aligner = shaper.ResidualAlignmentOrchestrator(0.01, 2, 2, shaper.ResidualPathScope.ALL_JOINTS, False)
    target = aligner.detect_target(np.outer(np.sin(np.linspace(0, np.pi, 50)), [1.0, 1.0]),
                                   np.outer(np.cos(np.linspace(0, np.pi, 50)), [1.0, 1.0]), 0.05)
    raw = _shaper_core.util.timing.JointTrajectory(np.zeros((50, 2)), dt=0.01)
    return {
        "ResidualSwitchLimits": shaper.ResidualSwitchLimits(),
        "ResidualSwitchCandidateDiagnostics": diagnostics.candidates[0],
        "ResidualSwitchAttemptDiagnostics": diagnostics.attempt_details[0],
        "ResidualFallbackModalDiagnostics": diagnostics.attach_point_modes[0],
        "ResidualSwitchSearchDiagnostics": diagnostics,
        "ResidualSwitchSolution": result.solution,
        "ResidualSwitchPlanResult": result,
        "ResidualSwitchRequest": residual_scene.delayed_request(),
        "ResidualSwitchPlanner": shaper.ResidualSwitchPlanner(0.01),
        "ResidualAlignmentTarget": target,
        "ResidualAlignmentPlan": aligner.make_window_plan(raw, target, 1.0),
        "ResidualAlignmentOrchestrator": aligner,
    }


def backend_instances():
    core = backend_scene.session()
    core.set_tcp_payload_mass_kg(0.0)  # stated: the model check reads it into the arm model
    arm_model = {"urdf_path": UR5_URDF, "stiffness_nm_rad": np.full(6, 500.0), "damping_nms_rad": np.full(6, 1.0)}
    return {"BackendConfiguration": backend_scene.configuration(), "BackendCapabilities": core.capabilities,
            "ShaperCore": core, "ModelCheck": _shaper_core.ModelCheck(core, arm_model=arm_model)}


def instances(write_bundle):
    runtime = _shaper_core.control.runtime
    shaper = _shaper_core.control.shaper
    return {
        "ImpulseShaper": runtime.ImpulseShaper(0.01),
        "ImpulseShaperDiagnostics": runtime.ImpulseShaper(0.01).diagnostics,
        "TapScheduleSmoothing": runtime.TapScheduleSmoothing(),
        "TapScheduleDiagnostics": runtime.ImpulseShaper(0.01).tap_schedule_diagnostics,
        "SharedAxisShaperSession": runtime.SharedAxisShaperSession(2, 0.01),
        "ShapingWeightTransition": runtime.ShapingWeightTransition(0.2, 0.8, 10),
        "ShapingWeightState": runtime.ShapingWeightState(0.5, 0.5),
        "WeightingService": runtime.WeightingService(0.01),
        "ModalInferenceService": runtime.ModalInferenceService(2, 0.5, "axis0"),
        "ResidualSwitchModalConfig": shaper.ResidualSwitchModalConfig(),
        "ShapedTrajectory": shaper.ShapedTrajectory(np.zeros(2), np.zeros(2), np.zeros(2), np.zeros(2)),
        **model_instances(write_bundle),
        **timing_instances(),
        **planning_instances(),
        **dynamics_instances(),
        **window_instances(),
        **residual_instances(),
        **backend_instances(),
    }


@pytest.fixture(scope="module")
def all_instances(write_bundle):
    return instances(write_bundle)


CONSTRUCTIBLE = sorted({cls.__name__ for cls in CLASSES.values() if cls not in ENUMS.values()})


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_instances_take_no_new_attributes_and_no_assignment(name, all_instances):
    instance = all_instances[name]
    if instance is None:
        pytest.skip("no instances")
    with pytest.raises(AttributeError):
        instance.not_an_attribute = 1
    if name in READ_WRITE:
        return
    for attribute, value in vars(type(instance)).items():
        if isinstance(value, property):
            with pytest.raises(AttributeError):
                setattr(instance, attribute, getattr(instance, attribute))


def test_every_class_with_instances_is_covered(all_instances):
    assert set(CONSTRUCTIBLE) == set(all_instances)
