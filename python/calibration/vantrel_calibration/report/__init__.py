"""What a calibration, a refinement or a learning found, for a person:
summaries, JSON records and plots.

README.md beside this file lists its modules and the rooms it uses."""
