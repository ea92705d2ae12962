"""An arm to measure before touching hardware: the simulated elastic arm, the
ways a real arm differs from its URDF, and a cell's drifting trials.

README.md beside this file lists its modules and the rooms it uses."""
