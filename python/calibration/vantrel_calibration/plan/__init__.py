"""What the arm is asked to play: the excitation plan's steps, swings and
validation moves over the workspace, the plan file, and the second
session's feedforward commands.

README.md beside this file lists its modules and the rooms it uses."""
