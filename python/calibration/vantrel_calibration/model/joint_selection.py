"""Which joints of a robot as its vendor ships it are calibrated, where the
others are held, and which link is the tool: the command's `--joints`,
`--hold NAME=VALUE` and `--tool-frame`.

A shipped URDF often holds more than the arm: the Panda of
example-robot-data has two prismatic fingers and no `tool0`. The joints
the calibration steps are the ones `--joints` names (default: every movable
joint not given to `--hold`); every other movable joint is held still, at
its `--hold` position or, without one, at the middle of its limits (always
a position the joint can take, and a gripper half open). The model is then
pinocchio's reduced model with those joints locked (`robot_model`, and the
C++ `JointSelection`), and the arm-model file states them.

`JointSelection.from_flags` refuses, before any arm time is spent, what
the calibration would refuse after it, naming the flag.
"""

from dataclasses import dataclass, field
import math

from .arm_model import CONTINUOUS_JOINT_LIMIT_RAD, TOOL_FRAME, _urdf_model


class SelectionRefusal(ValueError):
    """A `--joints`, `--hold` or `--tool-frame` the robot does not allow;
    the text starts with the flag."""


@dataclass(frozen=True)
class JointSelection:
    """`held_joints` {name: position, rad or m} and the `tool_frame` (a
    link of the URDF); the default is the URDF as it is, the tool
    `TOOL_FRAME`."""

    held_joints: dict = field(default_factory=dict)
    tool_frame: str = TOOL_FRAME

    @property
    def is_default(self):
        """Every joint calibrated and the tool on `tool0`: what a robot was
        before the choice."""
        return not self.held_joints and self.tool_frame == TOOL_FRAME

    def arm_model_arguments(self):
        """The keywords of `ArmModel` for this selection."""
        return {"held_joints": dict(self.held_joints), "tool_frame": self.tool_frame}

    def dynamics_arguments(self):
        """The keywords of `_shaper_core.Dynamics` for this selection (none
        for the default, which loads as before)."""
        if self.is_default:
            return {}
        return {"held_joints": dict(self.held_joints), "tool_frame": self.tool_frame}

    @classmethod
    def of_model(cls, model):
        """The selection an `ArmModel` is of."""
        return cls(dict(model.held_joints), model.tool_frame)

    @classmethod
    def from_flags(cls, urdf_path, joints=None, holds=None, tool_frame=None):
        """The selection of `--joints` (names, or None), `--hold` ("NAME=VALUE"
        texts, or None) and `--tool-frame` (a link, or None) for the robot
        of `urdf_path`.

        Raises
        ------
        SelectionRefusal
            Naming the flag: a joint that is not a movable joint of the URDF,
            named twice, or both calibrated and held; a prismatic joint named
            by `--joints` (the calibration steps revolute joints); a `--hold`
            that is not NAME=VALUE, or a position that is not finite or lies
            outside the joint's limits; a `--tool-frame` that is not a link.
        """
        model = _urdf_model(urdf_path)
        movable = [model.names[j] for j in range(1, model.njoints)]
        joint_of = {model.names[j]: model.joints[j] for j in range(1, model.njoints)}

        def known(name, flag):
            if name not in joint_of:
                raise SelectionRefusal(f"{flag} {name}: not a movable joint of the URDF {urdf_path} (its joints: "
                                       f"{', '.join(movable)})")

        def limits(name):
            joint = joint_of[name]
            if joint.nq != 1:
                return -CONTINUOUS_JOINT_LIMIT_RAD, CONTINUOUS_JOINT_LIMIT_RAD
            return float(model.lowerPositionLimit[joint.idx_q]), float(model.upperPositionLimit[joint.idx_q])

        held = {}
        for text in holds or ():
            name, sign, value = text.partition("=")
            try:
                position = float(value) if sign else math.nan
            except ValueError:
                position = None
            if not sign or position is None:
                raise SelectionRefusal(f"--hold {text}: give NAME=VALUE, the joint and its position (rad, or m for "
                                       f"a prismatic joint)")
            known(name, "--hold")
            if name in held:
                raise SelectionRefusal(f"--hold {name}: named twice")
            lower, upper = limits(name)
            if not (math.isfinite(position) and lower <= position <= upper):
                raise SelectionRefusal(f"--hold {text}: the position must be finite and within the joint's limits "
                                       f"[{lower:g}, {upper:g}]")
            held[name] = position
        if joints is not None:
            for k, name in enumerate(joints):
                known(name, "--joints")
                if name in joints[:k]:
                    raise SelectionRefusal(f"--joints {name}: named twice")
                if name in held:
                    raise SelectionRefusal(f"--joints {name}: also held by --hold; a joint is calibrated or held")
                if joint_of[name].shortname().startswith("JointModelP"):
                    raise SelectionRefusal(f"--joints {name}: a prismatic joint (a gripper's finger?); the "
                                           f"calibration steps revolute joints only: leave it out, and it is held")
            for name in movable:
                if name not in joints and name not in held:
                    lower, upper = limits(name)
                    held[name] = 0.5 * (lower + upper)
        if len(held) >= len(movable):
            raise SelectionRefusal(f"--hold holds every joint of the URDF {urdf_path}: at least one must be "
                                   f"calibrated")
        tool = TOOL_FRAME if tool_frame is None else tool_frame
        if tool_frame is not None:
            import pinocchio as pin

            if not model.existFrame(tool_frame, pin.BODY):
                raise SelectionRefusal(f"--tool-frame {tool_frame}: not a link of the URDF {urdf_path}")
        return cls({name: held[name] for name in sorted(held)}, tool)
