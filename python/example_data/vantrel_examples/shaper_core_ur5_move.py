"""The main job: a UR5 move shaped through the whole _shaper_core pipeline:
`python -m vantrel_examples.shaper_core_ur5_move --help` says what it takes (see
`vantrel_examples.programs`)."""

if __name__ == "__main__":
    from vantrel_examples.programs import run

    run("shaper_core_ur5_move")
