# What `pip install .` puts into site-packages: the three extension modules at
# its top, importable by name, and the project's shared libraries beneath
# them in a folder of their own. Every run path is relative to the file that
# carries it, so the install works wherever site-packages lies, without
# LD_LIBRARY_PATH; pinocchio and the libraries it brings come from the `pin`
# wheel's cmeel.prefix in the same site-packages.
#
# pyproject.toml builds only the modules' targets and installs the component
# below; tests and benchmarks are never built for the wheel.

set(VANTREL_WHEEL_LIBRARY_DIR vantrel_core_native.libs)
set(_vantrel_wheel_component python_modules)

set(_vantrel_wheel_libraries
  vantrel_shaper_common vantrel_shaper_model vantrel_shaper_trajectory vantrel_shaper_window
  vantrel_shaper_solver vantrel_shaper_dynamics vantrel_shaper_runtime vantrel_shaper_backend
  vantrel_joint_tracker)
foreach(_library IN LISTS _vantrel_wheel_libraries)
  set_target_properties(${_library} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${_library} LIBRARY DESTINATION ${VANTREL_WHEEL_LIBRARY_DIR} COMPONENT ${_vantrel_wheel_component})
endforeach()
# The one library that links pinocchio, and so the cmeel libraries.
set_target_properties(vantrel_shaper_dynamics PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/../cmeel.prefix/lib")

set_target_properties(_shaper_core _tracker_core PROPERTIES INSTALL_RPATH "$ORIGIN/${VANTREL_WHEEL_LIBRARY_DIR}")
# It links nothing of the project and needs no run path.
set_target_properties(impulse_shaper PROPERTIES INSTALL_RPATH "")
install(TARGETS _shaper_core _tracker_core impulse_shaper
  LIBRARY DESTINATION . COMPONENT ${_vantrel_wheel_component})

# The example bundles, into the package whose `bundle_directory` finds them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/shaper_bundle_6axis ${PROJECT_SOURCE_DIR}/examples/joint_controller_bundle_6axis
  DESTINATION vantrel_examples/bundles COMPONENT ${_vantrel_wheel_component}
  FILES_MATCHING PATTERN "*.json")

# The example programs and the helpers they share, into the folder from which
# `python -m vantrel_examples.<name>` runs them (vantrel_examples/programs.py).
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/joint_tracker_ur5_move.py ${PROJECT_SOURCE_DIR}/examples/impulse_shaper_ur5_move.py
    ${PROJECT_SOURCE_DIR}/examples/shaper_core_ur5_move.py ${PROJECT_SOURCE_DIR}/examples/ur5_flexible_move.py
    ${PROJECT_SOURCE_DIR}/examples/results_record.py
  DESTINATION vantrel_examples/programs COMPONENT ${_vantrel_wheel_component})
