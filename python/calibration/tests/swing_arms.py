"""The arm whose swings the move fit's suites fit: the UR5 with springs
off the URDF's, a different hardening on every joint, and an
accelerometer 25 mm off where its recordings say; its swings recorded as
the plan's are, and the modal fit the move fit refines."""

import numpy as np

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model import model_identification as mi
from vantrel_calibration.model import model_start
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.move_fit import fit_moves, move_free
from vantrel_calibration.plan.swings import plan_swings
from vantrel_calibration.recording.recording import Recording

import arm_observations

T = 0.001
URDF = vc.example_ur5_urdf()
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD) * [1.1, 0.9, 1.2, 0.85, 1.1, 1.2]
HARDENING_RAD2 = np.array([100.0, 30.0, 30.0, 50.0, 60.0, 80.0])
SENSOR_AT_M = np.array([0.05, 0.02, 0.015])
STATED_SENSOR_AT_M = np.array([0.05, 0.0, 0.0])
PAYLOAD_KG = 1.5
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])


def make_arm(payload_kg):
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=payload_kg, hardening_rad2=HARDENING_RAD2)


def swing_recordings(arm, poses):
    """Every joint's swing played on `arm`, recorded as the plan's are."""
    recordings = []
    for swing in plan_swings(_shaper_core.Dynamics(URDF), URDF, poses):
        command = swing.command(T, 0.3, 1.0)
        sensor = vc.Accelerometer(sample_time_s=0.00125, offset_m=tuple(SENSOR_AT_M), noise_m_s2=0.05,
                                  seed=swing.joint)
        run = arm.play(command, T, sensor)
        recordings.append(Recording(swing.joint, swing.pose_rad, command, T, arm.payload_kg,
                                    tool_acceleration_m_s2=run.accelerometer_m_s2,
                                    tool_acceleration_sample_time_s=sensor.sample_time_s,
                                    accelerometer_offset_m=STATED_SENSOR_AT_M, path=f"swing{swing.joint}",
                                    experiment="swing"))
    return recordings


def two_payload_swings(make):
    """The swings of `make(payload_kg)`'s arm, bare and carrying
    `PAYLOAD_KG`, at the default plan's poses."""
    poses = vc.workspace_plan(URDF).poses_rad
    return [r for payload in (0.0, PAYLOAD_KG) for r in swing_recordings(make(payload), poses)]


def modal_fit_and_swings(arm):
    """The modal fit of `arm` (a hardening shared, from synthetic
    identified modes at the default plan's poses), those modes, and the
    arm's recorded swings."""
    poses = vc.workspace_plan(URDF).poses_rad
    truth = ArmModel(URDF, arm.stiffness_nm_rad, arm.damping_nms_rad, hardening_rad2=HARDENING_RAD2)
    observations = arm_observations.observe(arm, truth, poses, seed=3)
    start = mi.fit_model(observations, model_start.initial_model(URDF, observations),
                         free=("stiffness", "damping")).model
    modal = mi.fit_model(observations, start, free=("stiffness", "damping", "common_hardening"))
    return modal, observations, swing_recordings(arm, poses)


def springs_fits():
    """The modal fit of the springs arm at `PAYLOAD_KG`, the fit to its
    recorded swings that refines it, and the modes it was fitted to."""
    modal, observations, recordings = modal_fit_and_swings(make_arm(PAYLOAD_KG))
    return modal, fit_moves(modal, observations, recordings, move_free(modal.free)), observations
