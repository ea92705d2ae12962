"""A single link turning about the vertical, for the suites that check a
joint's effects against the textbook: gravity does no work on it, so the arm
is exactly linear in its joint, I q'' = tau, with I = 0.05 + 2 * 0.25^2
kg*m^2 about the axis; the tool point 0.5 m out."""

import numpy as np

TURNTABLE_URDF = """<robot name="turntable">
  <link name="base_link"/>
  <link name="arm">
    <inertial><origin xyz="0.25 0 0" rpy="0 0 0"/><mass value="2.0"/>
      <inertia ixx="0.005" ixy="0" ixz="0" iyy="0.045" iyz="0" izz="0.05"/></inertial>
  </link>
  <link name="tool0"/>
  <joint name="turn" type="revolute">
    <parent link="base_link"/><child link="arm"/><origin xyz="0 0 0.1" rpy="0 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="50" velocity="3"/>
  </joint>
  <joint name="tool0_joint" type="fixed">
    <parent link="arm"/><child link="tool0"/><origin xyz="0.5 0 0" rpy="0 0 0"/>
  </joint>
</robot>
"""
TURNTABLE_INERTIA_KGM2 = 0.05 + 2.0 * 0.25**2
TURNTABLE_TOOL_M = 0.5


def servo_gains(bandwidth_hz, damping_ratio, rotor_kgm2, integral_ratio):
    """(K_p, K_d, K_i) of the loop whose poles alone are the promised
    -zeta w +- i w sqrt(1 - zeta^2) and -rho w (w = 2 pi bandwidth): J_m
    times their polynomial, J_m s^3 + K_d s^2 + K_p s + K_i, from the poles
    alone and not from the servo's own formula."""
    omega = 2 * np.pi * bandwidth_hz
    zeta = damping_ratio
    # An overdamped pair (zeta > 1) is two real poles.
    turn = 1j * omega * np.emath.sqrt(1 - zeta**2)
    promised = [-zeta * omega + turn, -zeta * omega - turn, -integral_ratio * omega]
    _, kd, kp, ki = rotor_kgm2 * np.real(np.poly(promised))
    return kp, kd, ki
