// Proves that a pybind11 module builds for the venv interpreter and takes
// NumPy arrays through Eigen.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_toolchain_probe, m) {
  m.def("sum", [](const Eigen::MatrixXd& values) { return values.sum(); });
}
