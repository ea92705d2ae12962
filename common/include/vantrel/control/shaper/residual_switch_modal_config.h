#pragma once

#include <optional>
#include <variant>
#include <vector>

namespace vantrel::control::shaper {

/// Settings of the modal-aware residual switch: how strongly the predicted
/// residual oscillation weighs in the switch objective, over which terminal
/// horizon it is predicted, at which frequency the modal optimisation runs
/// and, optionally, a bound on the terminal residual (one value for every
/// axis, or one per modelled axis).
///
/// The constructor validates every value; the record is then plain and its
/// members are read directly.
struct ResidualSwitchModalConfig {
  /// A residual bound for every axis, or one bound per modelled axis.
  using ResidualBound = std::variant<double, std::vector<double>>;

  static constexpr double kDefaultObjectiveWeight = 100000.0;
  static constexpr double kDefaultTerminalHorizonS = 0.5;
  /// Rate of the coarse modal optimisation grid when none is configured.
  static constexpr double kDefaultOptimizationFrequencyHz = 100.0;

  /// @throws native::InvalidArgumentError naming the field when
  ///   `objective_weight` is negative or not finite, `terminal_horizon_s` is
  ///   not finite and positive, `optimization_frequency_hz` is set but not
  ///   finite and positive, or a residual bound is negative or not finite.
  explicit ResidualSwitchModalConfig(
      double objective_weight = kDefaultObjectiveWeight,
      double terminal_horizon_s = kDefaultTerminalHorizonS,
      std::optional<double> optimization_frequency_hz = std::nullopt,
      std::optional<ResidualBound> max_terminal_residual_rad = std::nullopt);

  /// The optimisation frequency in Hz for a native sample period: the
  /// explicit `optimization_frequency_hz` when set, else the default rate,
  /// lowered to the native rate 1 / `sample_time_s` when that is slower (a
  /// coarse grid never samples faster than the command). Always finite and
  /// positive.
  /// @throws native::InvalidArgumentError ("sample_time_s") when
  ///   `sample_time_s` is not finite and positive.
  double ResolveOptimizationFrequencyHz(double sample_time_s) const;

  double objective_weight;
  double terminal_horizon_s;
  std::optional<double> optimization_frequency_hz;
  std::optional<ResidualBound> max_terminal_residual_rad;
};

}  // namespace vantrel::control::shaper
