"""The main job's move shaped by the standalone impulse_shaper module:
`python -m vantrel_examples.impulse_shaper_ur5_move --help` says what it takes (see
`vantrel_examples.programs`)."""

if __name__ == "__main__":
    from vantrel_examples.programs import run

    run("impulse_shaper_ur5_move")
