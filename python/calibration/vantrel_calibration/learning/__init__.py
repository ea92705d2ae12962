"""A repeated move's command learnt from the accelerometer's recordings of
its plays, the model's springs refitted to each.

README.md beside this file lists its modules and the rooms it uses."""
