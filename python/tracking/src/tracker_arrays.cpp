/*
 * Turns array-like Python arguments into the joint tracker's samples and trajectories, and
 * trajectories back into new arrays. On the way in an argument passes through ToFloat64, then a
 * shape test, and only then is it read through a raw pointer, so the later steps can rely on
 * contiguous doubles of known extent. On the way out the array is sized from the trajectory's
 * counts and filled in sample order.
 */
#include "tracker_arrays.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/native/shape_refusal.h"

namespace tracking {

namespace {

using vantrel::joint_tracker::JointSample;
using vantrel::joint_tracker::JointTrajectory;

// Aligned as well as C-contiguous: the values are read through a double
// pointer, and a view at an odd byte offset of a buffer (NumPy's `aligned`
// flag false) would be read at an address no double may be read from.
using Float64Array =
    py::array_t<double, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Casts and copies when needed; NumPy's error propagates when it cannot.
Float64Array ToFloat64(const py::object& value) { return Float64Array(value); }

// "<message>. Expected shape <expected>; got <the array's shape>.".
std::string ShapeRefusal(const std::string& message, const std::string& expected, const Float64Array& array) {
  return vantrel::native::ShapeRefusal(message, expected, {array.shape(), array.shape() + array.ndim()});
}

// A flat copy is right only because Float64Array is C-contiguous; a strided view would otherwise
// yield the wrong elements.
std::vector<double> Values(const Float64Array& array) {
  const double* data = array.data();
  return std::vector<double>(data, data + array.size());
}

// `field` selects which vector of the samples is written. The array has room for count × joints
// values and the copy does not check, so the selected vector must hold `joint_count` values in
// each sample: 3 samples of 2 joints advance `out` by 6.
py::array_t<double> Rows(const JointTrajectory& trajectory, std::vector<double> JointSample::*field) {
  const auto count = static_cast<py::ssize_t>(trajectory.sample_count());
  const auto joints = static_cast<py::ssize_t>(trajectory.joint_count());
  py::array_t<double> rows({count, joints});
  double* out = rows.mutable_data();
  for (const JointSample& sample : trajectory.samples()) {
    const std::vector<double>& values = sample.*field;
    out = std::copy(values.begin(), values.end(), out);
  }
  return rows;
}

// The values of `value` (None: empty), which must be one-dimensional of
// length `length`.
std::vector<double> optional_vector_from_array(const py::object& value, std::size_t length, const char* name) {
  if (value.is_none()) {
    return {};
  }
  const Float64Array array = ToFloat64(value);
  const std::string expected = vantrel::native::ShapeText({static_cast<std::ptrdiff_t>(length)});
  // The rank comes first, since a zero-dimensional array has no shape(0) to compare.
  if (array.ndim() != 1) {
    throw std::invalid_argument(ShapeRefusal(std::string(name) + " must be one-dimensional.", expected, array));
  }
  // An empty list is not the same as None: with two positions it is refused here, while None means
  // absent.
  if (static_cast<std::size_t>(array.shape(0)) != length) {
    throw std::invalid_argument(
        ShapeRefusal(std::string(name) + " must match positions_rad length.", expected, array));
  }
  return Values(array);
}

}  // namespace

JointSample make_joint_sample(const py::object& positions_rad, const py::object& velocities_rad_s,
                              const py::object& accelerations_rad_s2, double time_s) {
  const Float64Array positions = ToFloat64(positions_rad);
  if (positions.ndim() != 1) {
    throw std::invalid_argument(ShapeRefusal("positions_rad must be one-dimensional.", "(J,)", positions));
  }
  JointSample sample;
  sample.positions_rad = Values(positions);
  const std::size_t length = sample.positions_rad.size();
  sample.velocities_rad_s = optional_vector_from_array(velocities_rad_s, length, "velocities_rad_s");
  sample.accelerations_rad_s2 = optional_vector_from_array(accelerations_rad_s2, length, "accelerations_rad_s2");
  sample.time_s = time_s;
  return sample;
}

JointTrajectory make_joint_trajectory(const py::object& positions_rad, const py::object& time_s,
                                      const py::object& sample_time_s) {
  const Float64Array positions = ToFloat64(positions_rad);
  if (positions.ndim() != 1 && positions.ndim() != 2) {
    throw std::invalid_argument(
        ShapeRefusal("positions_rad must be one-dimensional or two-dimensional.", "(N,) or (N, J)", positions));
  }
  const auto count = static_cast<std::size_t>(positions.shape(0));
  // One-dimensional input is one joint over time, so three values become three samples of one
  // joint, not one sample of three joints.
  const std::size_t joints = positions.ndim() == 2 ? static_cast<std::size_t>(positions.shape(1)) : 1;

  std::vector<double> times;
  // `time_s` wins when both are given; `sample_time_s` is then not even converted.
  if (time_s.is_none()) {
    if (sample_time_s.is_none()) {
      throw std::invalid_argument("JointTrajectory requires time_s or sample_time_s.");
    }
    const double period = sample_time_s.cast<double>();
    // Refused here, not left to the trajectory's own checks, which see only
    // the derived times: none without samples, and no order with one.
    if (!std::isfinite(period) || !(period > 0.0)) {
      throw std::invalid_argument("JointTrajectory sample_time_s must be finite and positive.");
    }
    times.resize(count);
    // Multiplied rather than summed up, so rounding errors do not accumulate: with a period of
    // 0.002, sample 3 is at 0.006.
    for (std::size_t k = 0; k < count; ++k) times[k] = static_cast<double>(k) * period;
  } else {
    const Float64Array given = ToFloat64(time_s);
    if (given.ndim() != 1 || static_cast<std::size_t>(given.shape(0)) != count) {
      const std::string expected = vantrel::native::ShapeText({static_cast<std::ptrdiff_t>(count)});
      throw std::invalid_argument(ShapeRefusal("time_s must be one-dimensional and sample-aligned.", expected, given));
    }
    times = Values(given);
  }

  std::vector<JointSample> samples(count);
  const double* values = positions.data();
  for (std::size_t k = 0; k < count; ++k) {
    // Row k starts k · joints values in: with 2 joints, sample 1 takes values 2 and 3. Velocities
    // and accelerations stay empty.
    samples[k].positions_rad.assign(values + k * joints, values + (k + 1) * joints);
    samples[k].time_s = times[k];
  }
  return JointTrajectory(std::move(samples));
}

py::array_t<double> trajectory_times_to_array(const JointTrajectory& trajectory) {
  py::array_t<double> times(static_cast<py::ssize_t>(trajectory.sample_count()));
  double* out = times.mutable_data();
  for (const JointSample& sample : trajectory.samples()) *out++ = sample.time_s;
  return times;
}

py::array_t<double> trajectory_positions_to_array(const JointTrajectory& trajectory) {
  return Rows(trajectory, &JointSample::positions_rad);
}

py::object trajectory_optional_field_to_array(const JointTrajectory& trajectory,
                                              std::vector<double> JointSample::*field) {
  // The count is tested first because front() of an empty list is undefined. The first sample
  // decides for all, which relies on a field being present in every sample or in none.
  if (trajectory.sample_count() == 0 || (trajectory.samples().front().*field).empty()) {
    return py::none();
  }
  return Rows(trajectory, field);
}

}  // namespace tracking
