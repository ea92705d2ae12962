"""The arm's physical model, its file, and every fit of it: to the identified
modes, to recorded moves, to production moves; and its check against moves
it was never fitted to.

README.md beside this file lists its modules and the rooms it uses."""
