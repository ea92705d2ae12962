"""Writes the inputs that once crashed, hung or exhausted a reader, one file
each, for the fuzz targets to run before they fuzz (scripts/fuzz_model_artifacts.sh):

- <out>/artifacts: bundle inputs of vantrel_model_artifacts_fuzz, the
  manifest, the shaper weights and the joint-controller artifact joined by
  NUL bytes;
- <out>/urdf: robots of vantrel_urdf_fuzz.

Usage: fuzz_regressions.py <out>
"""

import json
import math
import pathlib
import sys

CONTROLLER_TYPE = "joint_controller_tf_v1"


def bundle(manifest=None, weights=b"", controllers=None):
    """One input of the bundle target: its three files joined by NUL bytes."""
    def text(part):
        if part is None:
            return b""
        return part if isinstance(part, bytes) else json.dumps(part).encode()
    return text(manifest) + b"\0" + text(weights) + b"\0" + text(controllers)


def manifest(*artifacts):
    return {"schema_version": 1, "model_type": CONTROLLER_TYPE, "artifact_filenames": list(artifacts)}


def second_order(frequency_hz, zeta):
    w = 2.0 * math.pi * frequency_hz
    return [w * w], [1.0, 2.0 * zeta * w, w * w]


def controllers(numerator, denominator, model_type=CONTROLLER_TYPE):
    """Six axes, axis 0 with the given transfer function, the rest a 5 Hz loop."""
    axes = []
    for axis in range(6):
        num, den = (numerator, denominator) if axis == 0 else second_order(5.0, 0.7)
        axes.append({"axis": axis, "selected_pose": 0, "numerator": num, "denominator": den,
                     "poles": [{"real": -1.0, "imag": 0.0}], "natural_frequency_rad_s": 31.4,
                     "natural_frequency_hz": 5.0, "damping_ratio": 0.7, "measured_frequency_min_hz": 0.5,
                     "measured_frequency_max_hz": 50.0})
    return {"schema_version": 1, "model_type": model_type, "num_axes": 6, "output_sensor": "joint_encoder",
            "axes": axes}


def artifact_inputs():
    loop = controllers(*second_order(5.0, 0.7))
    return {
        # Artifacts that reach outside the bundle's folder or to no regular file.
        "artifact-outside-the-folder": bundle(manifest("../outside-artifact.json"), controllers=loop),
        "artifact-absolute-path": bundle(manifest("/etc/hostname"), controllers=loop),
        "artifact-dev-stdin": bundle(manifest("/dev/stdin"), controllers=loop),
        "artifact-proc-self-fd-0": bundle(manifest("/proc/self/fd/0"), controllers=loop),
        "artifact-folder-itself": bundle(manifest("."), controllers=loop),
        "artifact-name-too-long": bundle(manifest("a" * 804), controllers=loop),
        # Readers whose refusals named neither file nor key.
        "controller-unknown-model-type": bundle(controllers=controllers(*second_order(5.0, 0.7), model_type="x")),
        "controller-not-utf8": bundle(controllers=json.dumps(loop).encode().replace(b'"joint_encoder"',
                                                                                     b'"joint_\xff_encoder"')),
        "schema-type-error": bundle({"model_type": "shaper_nn_v1", "feature_names": 5}),
        "schema-unreadable-angle": bundle({"model_type": "shaper_nn_v1", "feature_names": "j0_rad",
                                           "base_joint_reference_angles": "0.5; x"}),
        # Controller models no call could finish with.
        "controller-zeta-0.05": bundle(controllers=controllers(*second_order(10.0, 0.05))),
        "controller-zeta-0.001": bundle(controllers=controllers(*second_order(10.0, 0.001))),
        "controller-undamped": bundle(controllers=controllers(*second_order(10.0, 0.0))),
        "controller-unstable-pole": bundle(controllers=controllers([1.0], [1.0, -1.0])),
        "controller-integrator": bundle(controllers=controllers([1.0], [1.0, 0.0])),
        "controller-order-2000": bundle(controllers=controllers([1.0], [1.0] + [0.5] * 2000)),
    }


INERTIA = '<inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/>'


def robot(links, joints):
    return f'<robot name="r">{"".join(links)}{"".join(joints)}</robot>'


def revolute(name, parent, child):
    return (f'<joint name="{name}" type="revolute"><parent link="{parent}"/><child link="{child}"/>'
            '<axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')


def one_joint(inertial):
    return robot(['<link name="base"/>', f'<link name="l1"><inertial>{inertial}</inertial></link>'],
                 [revolute("j1", "base", "l1")])


def chain(links):
    return robot([f'<link name="l{i}"/>' for i in range(links + 1)],
                 [revolute(f"j{i}", f"l{i}", f"l{i + 1}") for i in range(links)])


def urdf_inputs():
    return {
        "tool0-alone.urdf": robot(['<link name="tool0"/>'], []),
        "fixed-joints-only.urdf": robot(['<link name="base"/>', '<link name="tool0"/>'],
                                        ['<joint name="f" type="fixed"><parent link="base"/><child link="tool0"/>'
                                         '</joint>']),
        "chain-of-6000-links.urdf": chain(6000),
        "negative-mass.urdf": one_joint(f'<mass value="-1"/>{INERTIA}'),
        "mass-1e308.urdf": one_joint(f'<mass value="1e308"/>{INERTIA}'),
        "mass-nan.urdf": one_joint(f'<mass value="nan"/>{INERTIA}'),
        "negative-inertia.urdf": one_joint('<mass value="1"/><inertia ixx="-0.1" ixy="0" ixz="0" iyy="0.1" '
                                           'iyz="0" izz="0.1"/>'),
        "overflowing-inertia.urdf": one_joint('<mass value="1"/><inertia ixx="1e308" ixy="1e308" ixz="0" '
                                              'iyy="1e308" iyz="0" izz="1e308"/>'),
        "cycle.urdf": robot(['<link name="a"/>', '<link name="b"/>'],
                            [revolute("ab", "a", "b"), revolute("ba", "b", "a")]),
        "two-parents.urdf": robot(['<link name="a"/>', '<link name="b"/>', '<link name="c"/>'],
                                  [revolute("ac", "a", "c"), revolute("bc", "b", "c")]),
    }


def main(out):
    out = pathlib.Path(out)
    for folder, inputs in (("artifacts", artifact_inputs()), ("urdf", urdf_inputs())):
        (out / folder).mkdir(parents=True, exist_ok=True)
        for name, content in inputs.items():
            (out / folder / name).write_bytes(content if isinstance(content, bytes) else content.encode())


if __name__ == "__main__":
    main(sys.argv[1])
