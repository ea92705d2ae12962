"""Moves between the default plan's poses, played raw on a simulated arm
with a MEMS-class sensor: the recordings the validation, the second session
and the refinement suites read."""

import numpy as np

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.recording.recording import Recording
from vantrel_calibration.plan.validation_moves import plan_validation_moves

T = 0.001
URDF = vc.example_ur5_urdf()
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD) * [1.1, 0.9, 1.2, 0.85, 1.1, 1.2]
HARDENING_RAD2 = 100.0
SENSOR = vc.Accelerometer(sample_time_s=0.00125, offset_m=(0.05, 0.0, 0.0), noise_m_s2=0.05, seed=4)
PAYLOAD_KG = 1.5


def played_moves(arm, count, hold_s, name=None, **fields):
    """`count` moves (seed 2) played on `arm`, each goal held `hold_s`:
    [(the command, its Recording)], the k-th named `name.format(k)` (None:
    no path) and carrying `fields` besides."""
    out = []
    drawn = plan_validation_moves(_shaper_core.Dynamics(URDF), URDF, vc.workspace_plan(URDF).poses_rad, count=count,
                                  seed=2)
    for k, move in enumerate(drawn):
        command = move.reference(T, 0.3, hold_s)
        run = arm.play(command, T, SENSOR)
        out.append((command, Recording(0, command[0], command, T, PAYLOAD_KG,
                                       tool_acceleration_m_s2=run.accelerometer_m_s2,
                                       tool_acceleration_sample_time_s=SENSOR.sample_time_s,
                                       accelerometer_offset_m=np.array(SENSOR.offset_m),
                                       path=None if name is None else name.format(k), experiment="move",
                                       **fields)))
    return out
