"""The modes each recording holds: the modal fit of its free response, the
sensor's noise, and single recordings' modes joined into the arm's modes by
pose, every fit on one BLAS thread.

README.md beside this file lists its modules and the rooms it uses."""
