"""The joint tracker on the main job's move through the example joint-controller bundle:
`python -m vantrel_examples.joint_tracker_ur5_move --help` says what it takes (see
`vantrel_examples.programs`)."""

if __name__ == "__main__":
    from vantrel_examples.programs import run

    run("joint_tracker_ur5_move")
