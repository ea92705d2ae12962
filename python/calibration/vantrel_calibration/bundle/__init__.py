"""From the arm's modes to a shaper bundle: the networks trained on the
model over the workspace, the bundle's files, and the calibrations that
run it all from a folder of recordings.

README.md beside this file lists its modules and the rooms it uses."""
