"""What an experiment measured and the files it travels in: the recording
format, the checks every file passes, the robot a file names, and the
progress the long steps show. The lowest room: it uses no other.

README.md beside this file lists its modules and the rooms it uses."""
