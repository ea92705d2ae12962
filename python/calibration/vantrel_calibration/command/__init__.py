"""`vantrel-calibrate` (and ``python -m vantrel_calibration``): the command
over every room, its arguments checked before any work.

README.md beside this file lists its modules and the rooms it uses."""
