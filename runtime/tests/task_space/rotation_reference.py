"""Reference orientations from SciPy's rotation module for the task-space
tests: quaternion normalisation (Rotation.from_quat) and spherical linear
interpolation (Slerp), on seeded random cases. The library under test is not
involved. Quaternions are x, y, z, w throughout.

    python rotation_reference.py --out <file.json>
"""

import argparse
import json

import numpy as np
from scipy.spatial.transform import Rotation, Slerp


def random_quaternions(rng, count):
    # Unnormalised on purpose: the library must normalise like SciPy does.
    quaternions = Rotation.random(count, random_state=rng).as_quat()
    scales = rng.uniform(0.05, 20.0, size=(count, 1))
    signs = rng.choice([-1.0, 1.0], size=(count, 1))
    return quaternions * scales * signs


def rotated_by(rng, quaternion, angle_rad):
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    step = Rotation.from_rotvec(axis * angle_rad)
    return (step * Rotation.from_quat(quaternion)).as_quat()


def slerp_pairs(rng):
    cases = []
    starts = random_quaternions(rng, 60)
    for index, q0 in enumerate(starts):
        kind = index % 4
        if kind == 0:
            q1 = random_quaternions(rng, 1)[0]
        elif kind == 1:
            # Near the half turn, where the shorter arc matters most.
            q1 = rotated_by(rng, q0, rng.uniform(2.8, 3.1)) * rng.uniform(0.5, 2.0)
        elif kind == 2:
            # Close enough for the linear blend of the library.
            q1 = rotated_by(rng, q0, rng.uniform(1e-6, 1e-3))
        else:
            # The same rotations one hemisphere apart: the shorter arc needs
            # the sign of q1 flipped.
            q1 = -rotated_by(rng, q0, rng.uniform(0.1, 2.0))
        for fraction in [0.0, 0.25, rng.uniform(0.0, 1.0), 0.5, 1.0]:
            rotations = Rotation.from_quat(np.vstack([q0, q1]))
            expected = Slerp([0.0, 1.0], rotations)([fraction]).as_quat()[0]
            cases.append({"q0": list(q0), "q1": list(q1), "fraction": fraction, "expected": list(expected)})
    return cases


def slerp_sequences(rng):
    cases = []
    for count in [2, 3, 7, 20]:
        sample_times = np.cumsum(rng.uniform(0.01, 0.5, size=count)) - 0.2
        quaternions = random_quaternions(rng, count)
        queries = np.concatenate([sample_times, rng.uniform(sample_times[0], sample_times[-1], size=25)])
        expected = Slerp(sample_times, Rotation.from_quat(quaternions))(queries).as_quat()
        cases.append({
            "sample_times": list(sample_times),
            "quaternions": quaternions.tolist(),
            "query_times": list(queries),
            "expected": expected.tolist(),
        })
    return cases


def normalisations(rng):
    quaternions = np.vstack([random_quaternions(rng, 30), [[1e-150, 0.0, 0.0, 3e-150], [0.0, 0.0, 0.0, 2.0]]])
    expected = Rotation.from_quat(quaternions).as_quat(canonical=False)
    return {"input": quaternions.tolist(), "expected": expected.tolist()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()
    rng = np.random.default_rng(20240611)
    reference = {
        "normalisation": normalisations(rng),
        "slerp_pairs": slerp_pairs(rng),
        "slerp_sequences": slerp_sequences(rng),
    }
    with open(arguments.out, "w", encoding="utf-8") as stream:
        json.dump(reference, stream, indent=1)


if __name__ == "__main__":
    main()
