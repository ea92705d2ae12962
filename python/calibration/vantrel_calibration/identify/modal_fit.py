"""The modal fit of a free response: a constant plus decaying oscillations
with poles shared by every channel, found by the eigensystem realization
algorithm and refined by variable projection.

1. The free response is averaged over blocks of L samples, L chosen so that
   the reduced rate still keeps 2.5 times the band's upper frequency. A block
   average of a decaying oscillation is the same oscillation with a complex
   gain that is known once its pole is, so the model stays exact, the noise
   becomes 1/L as strong per sample, and there are no filter transients.
2. The eigensystem realization algorithm (ERA: a block-Hankel matrix of all
   channels, its leading left singular vectors and the shift invariance of
   the observability matrix they span) gives candidate poles at a generous
   order; those that are not physical (unstable, ζ >= 0.5, outside the band)
   are left out.
3. Variable projection refines the poles against the data: the poles are the
   nonlinear parameters (SciPy's `least_squares`, Levenberg-Marquardt, with
   Kaufman's Jacobian), a constant and the modes' amplitudes per channel the
   linear ones, solved for at every step.
4. Each mode must earn its place: removing it from the model (other poles
   fixed, amplitudes refitted) must raise the residual by much more than
   noise fitted by a pole would (`_SIGNIFICANCE` noise variances) and by
   more than `_RELATIVE_FLOOR` of the response. The least significant mode
   that fails is removed and the rest refined again until all pass, so noise
   modes, a mode split in two and modes that only mop up model error are not
   reported. Two modes closer than the record resolves (overlapping resonance
   peaks and shapes the channels do not tell apart) are thereby reported as
   one mode whose frequency lies between theirs; a pair the data resolves
   stays two.
5. ERA looks again, in what the fit leaves: a weak mode beside strong ones
   that escaped the first look joins the candidates, and 3-4 are repeated.
"""

from dataclasses import dataclass
import math

import numpy as np
from scipy.optimize import least_squares

from .blas_threads import one_blas_thread

# The reduced rate keeps this multiple of the band's upper frequency, so that
# the band's top is well inside the reduced Nyquist frequency.
_OVERSAMPLING = 2.5
# Modes ERA may propose: well above the modes a step excites, so that noise
# and model error have poles of their own to go to rather than bending the
# real ones.
_CANDIDATE_MODES = 12
# A pole outside these is not a mode of an arm: less damped than any joint
# (a persistent tone, or noise fitted), or hardly oscillating.
_MIN_DAMPING_RATIO = 1e-3
_MAX_DAMPING_RATIO = 0.5
# Refinement from ERA's poles takes 5-50 evaluations; a pole that wanders off
# (a noise-free recording's model error) is pruned whatever it did.
_MAX_EVALUATIONS = 100
# Looks for modes in what a fit leaves, after the first.
_SEARCHES_OF_THE_RESIDUAL = 2
# Rows of ERA's block-Hankel matrix (samples times channels): twice the
# candidates' order and more; its columns, the many samples, average the noise.
_HANKEL_ROWS = 60
# A pole fitted to white noise takes about χ² with 2p + 2 degrees of freedom,
# maximised over the band; for p <= 6 channels that stays below about 40
# noise variances. A mode must raise the residual by this many when removed.
_SIGNIFICANCE = 100.0
# ... and by this fraction of the response's energy (about 0.1 % of its
# amplitude): without noise, a model's error (the arm's nonlinearity, the
# integrator) would otherwise be fitted as modes.
_RELATIVE_FLOOR = 1e-6


@dataclass(frozen=True)
class ModalFit:
    """A free response's modes and how well they fit it; RMS values and
    peaks in the signal's units, at its own rate."""

    poles: np.ndarray  # (m,) complex, upper half plane, 1/s
    amplitudes: np.ndarray  # (m, channels) complex c of 2 Re(c e^{s t}), t from the free response's first sample
    quality: float  # 1 - residual energy / energy of the response less the fitted constant, in [0, 1]
    noise_rms: float  # the residual's
    response_rms: float  # the free response's less its mean
    peak: float  # the largest excursion of the fitted oscillations, over samples and channels
    frequency_deviations: np.ndarray  # (m,) standard deviations of |s|, rad/s, from the noise
    damping_deviations: np.ndarray  # (m,) standard deviations of the damping ratios


def fit_free_response(free, period, low, high):
    """The modal fit of the free response `free` [samples, channels] sampled
    every `period` s, with poles of frequencies in [low, high] rad/s; high
    lies well inside the signal's Nyquist frequency.

    The same samples give the same fit to the bit, whatever the number of
    threads NumPy's and SciPy's BLAS may use: the fit runs on one of them
    (`blas_threads`)."""
    with one_blas_thread():
        return _fit_free_response(free, period, low, high)


def _fit_free_response(free, period, low, high):
    block = max(1, int(np.pi / (_OVERSAMPLING * high * period) + 1e-9))
    blocks = len(free) // block
    averaged = free[:blocks * block].reshape(blocks, block, -1).mean(axis=1)
    step = block * period
    times = step * np.arange(blocks)
    model = _Model(times, averaged, low, high)
    poles = model.fit(_era(averaged - averaged.mean(axis=0), step, low, high))
    for _ in range(_SEARCHES_OF_THE_RESIDUAL):
        # A weak mode beside strong ones may escape ERA's first look; it
        # stands out in what the fit leaves.
        residual = model.solve(poles)[4]
        extra = _era(residual - residual.mean(axis=0), step, low, high)
        if len(model.prune(np.concatenate([poles, extra]))) <= len(poles):
            break
        poles = model.fit(np.concatenate([poles, extra]))
    order = np.argsort(np.abs(poles), kind="stable")
    poles = poles[order]
    coefficients = model.coefficients(poles)
    deviations = model.deviations(poles)
    # c_fit = c g(s) with g(s) the mean of e^{s τ} over one block's samples.
    gain = np.ones(len(poles), dtype=complex)
    if block > 1:
        gain = np.exp(np.outer(poles, period * np.arange(block))).mean(axis=1)
    amplitudes = 0.5 * (coefficients[1::2] - 1j * coefficients[2::2]) / gain[:, None]
    # The residual at the signal's own rate: its noise, unaveraged.
    full_times = period * np.arange(len(free))
    rest = coefficients[0]
    prediction = rest + 2.0 * np.real(np.exp(np.outer(full_times, poles)) @ amplitudes)
    residual = free - prediction
    response = free - rest
    energy = float(np.sum(response ** 2))
    quality = 1.0 - float(np.sum(residual ** 2)) / energy if energy > 0.0 else 0.0
    return ModalFit(poles, amplitudes, float(np.clip(quality, 0.0, 1.0)), float(np.sqrt(np.mean(residual ** 2))),
                    float(np.sqrt(np.mean((free - free.mean(axis=0)) ** 2))),
                    float(np.max(np.abs(prediction - rest), initial=0.0)), *deviations)


def _era(response, step, low, high):
    """Candidate poles (1/s, upper half plane, physical, in the band) of the
    free response [samples, channels] sampled every `step` s."""
    samples, channels = response.shape
    rows = max(2, min(samples // 4, _HANKEL_ROWS // channels))
    columns = samples - rows + 1
    # Odd, so that a constant left in the response has a real pole of its own.
    order = min(2 * _CANDIDATE_MODES + 1, 2 * ((min(columns, (rows - 1) * channels) - 1) // 2) + 1)
    if order < 2:
        return np.zeros(0, dtype=complex)
    # Block-Hankel: block row i holds samples i .. i + columns - 1.
    hankel = np.lib.stride_tricks.sliding_window_view(response, columns, axis=0)[:rows]
    hankel = hankel.reshape(rows * channels, columns)
    # Its left singular vectors, from the small Gram matrix.
    energy, vectors = np.linalg.eigh(hankel @ hankel.T)
    energy, vectors = energy[::-1], vectors[:, ::-1]
    if not energy[0] > 0.0:
        return np.zeros(0, dtype=complex)
    rank = min(order, int(np.count_nonzero(energy > energy[0] * 1e-14)))
    observability = vectors[:, :rank] * np.sqrt(np.sqrt(energy[:rank]))
    transition = np.linalg.lstsq(observability[:-channels], observability[channels:], rcond=None)[0]
    z = np.linalg.eigvals(transition)
    z = z[(z.imag > 0.0) & (np.abs(z) > 0.0)]
    return _physical(np.log(z) / step, low, high)


def _physical(poles, low, high):
    frequency = np.abs(poles)
    damping = -poles.real / np.where(frequency > 0.0, frequency, 1.0)
    keep = (poles.imag > 0.0) & (frequency >= low) & (frequency <= high) & (damping > _MIN_DAMPING_RATIO) \
        & (damping < _MAX_DAMPING_RATIO)
    return poles[keep]


class _Model:
    """A constant plus decaying oscillations, fitted to `data` [samples,
    channels] at `times` s: for poles s_k, the columns 1, e^{Re s t} cos(Im s
    t), e^{Re s t} sin(Im s t), with one coefficient per column and channel,
    by least squares.

    The least squares go through the normal equations of unit-norm columns:
    all matrices but the data's are as small as the columns are few, which
    keeps a threaded BLAS from spending more on waking its threads than on
    the work."""

    def __init__(self, times, data, low, high):
        self.times = times
        self.data = data
        self.low, self.high = low, high
        self.energy = float(np.sum((data - data.mean(axis=0)) ** 2))

    def basis(self, poles):
        decay = np.exp(np.outer(self.times, poles.real))
        angle = np.outer(self.times, poles.imag)
        columns = np.empty((len(self.times), 1 + 2 * len(poles)))
        columns[:, 0] = 1.0
        columns[:, 1::2] = decay * np.cos(angle)
        columns[:, 2::2] = decay * np.sin(angle)
        return columns

    def solve(self, poles):
        """The basis, its columns' norms, the inverse normal matrix of the
        unit-norm columns, the coefficients (of the basis) and the
        residual."""
        basis = self.basis(poles)
        norms = np.sqrt(np.einsum("ij,ij->j", basis, basis))
        norms[norms == 0.0] = 1.0
        unit = basis / norms
        # Two poles refined onto each other make it singular; the pseudo-
        # inverse then gives one of them the fit and the other nothing.
        inverse = np.linalg.pinv(unit.T @ unit, hermitian=True)
        scaled = inverse @ (unit.T @ self.data)
        return basis, norms, inverse, scaled / norms[:, None], self.data - unit @ scaled

    def coefficients(self, poles):
        return self.solve(poles)[3]

    def refine(self, poles):
        """Variable projection from `poles`: the poles that minimise the
        residual with the linear coefficients at their optimum (Kaufman's
        Jacobian; the parameters are the logarithms of each pole's decay rate
        and damped frequency, which keeps them positive)."""
        m = len(poles)
        # A trial step far outside the band would make columns vanish (no
        # frequency, no length) or alias (beyond the Nyquist frequency): the
        # parameters are held within a wide margin of the band, from which the
        # solver comes back or the pole is pruned.
        floor = np.full(2 * m, math.log(0.25 * self.low))
        floor[:m] = math.log(0.1 * _MIN_DAMPING_RATIO * self.low)
        ceiling = math.log(np.pi / (self.times[1] - self.times[0]))
        cache = {}

        def evaluate(x):
            key = x.tobytes()
            if key not in cache:
                cache.clear()
                x = np.clip(x, floor, ceiling)
                cache[key] = self.solve(-np.exp(x[:m]) + 1j * np.exp(x[m:]))
            return cache[key]

        def residual(x):
            return evaluate(x)[4].ravel()

        def jacobian(x):
            derivative = self.jacobian(evaluate(x), np.exp(np.clip(x, floor, ceiling)))
            # Held at the margin, a parameter no longer moves the residual.
            derivative[:, (x < floor) | (x > ceiling)] = 0.0
            return derivative

        x0 = np.concatenate([np.log(-poles.real), np.log(poles.imag)])
        solution = least_squares(residual, x0, jac=jacobian, method="lm", x_scale=1.0, xtol=1e-10, ftol=1e-12,
                                 max_nfev=_MAX_EVALUATIONS)
        x = np.clip(solution.x, floor, ceiling)
        return -np.exp(x[:m]) + 1j * np.exp(x[m:])

    def jacobian(self, solved, parameters):
        """Kaufman's Jacobian of the residual (samples and channels by
        parameter) in the logarithms of the poles' decay rates and damped
        frequencies, `parameters` = (rates, frequencies), at `solved` =
        `solve` of those poles."""
        basis, norms, inverse, coefficients, _ = solved
        m = len(parameters) // 2
        t = self.times[:, None, None]
        samples, channels = self.data.shape
        cosine, sine = basis[:, 1::2, None], basis[:, 2::2, None]
        a, b = coefficients[1::2][None], coefficients[2::2][None]
        rate, frequency = parameters.reshape(2, 1, m, 1)
        # d/dσ of e^{-σt} (cos, sin) is -t (cos, sin); d/dω turns them to t (-sin, cos);
        # times σ and ω for their logarithms.
        by_rate = -t * (cosine * a + sine * b) * rate
        by_frequency = t * (cosine * b - sine * a) * frequency
        derivative = np.concatenate([by_rate, by_frequency], axis=1).reshape(samples, 2 * m * channels)
        unit = basis / norms
        derivative = derivative - unit @ (inverse @ (unit.T @ derivative))
        return -derivative.reshape(samples, 2 * m, channels).transpose(0, 2, 1).reshape(-1, 2 * m)

    def deviations(self, poles):
        """The standard deviations of each pole's |s| (rad/s) and damping
        ratio that the residual's noise leaves, if it is white: the
        least-squares covariance s² (JᵀJ)⁻¹ of the logarithms of the decay
        rates and damped frequencies, carried to |s| and ζ to first order."""
        m = len(poles)
        if not m:
            return np.zeros(0), np.zeros(0)
        solved = self.solve(poles)
        derivative = self.jacobian(solved, np.concatenate([-poles.real, poles.imag]))
        dof = max(1, self.data.size - solved[0].shape[1] * self.data.shape[1] - 2 * m)
        covariance = float(np.sum(solved[4] ** 2)) / dof * np.linalg.pinv(derivative.T @ derivative, hermitian=True)
        rate, frequency, magnitude = -poles.real, poles.imag, np.abs(poles)
        damping = rate / magnitude
        # d|s| = (σ² dlnσ + ω² dlnω) / |s|; dζ = ζ (1 - ζ²) (dlnσ - dlnω).
        by_magnitude = np.zeros((m, 2 * m))
        by_damping = np.zeros((m, 2 * m))
        k = np.arange(m)
        by_magnitude[k, k], by_magnitude[k, m + k] = rate ** 2 / magnitude, frequency ** 2 / magnitude
        by_damping[k, k] = damping * (1.0 - damping ** 2)
        by_damping[k, m + k] = -by_damping[k, k]
        return (np.sqrt(np.einsum("ij,jk,ik->i", by_magnitude, covariance, by_magnitude)),
                np.sqrt(np.einsum("ij,jk,ik->i", by_damping, covariance, by_damping)))

    def fit(self, candidates):
        """The significant poles refined from `candidates`."""
        poles = self.prune(candidates)
        while poles.size:
            # Refinement may carry a pole out of the band or make it
            # redundant; the rest are refined again without it.
            refined = self.refine(poles)
            kept = self.prune(refined)
            if kept.size == refined.size:
                return refined
            poles = kept
        return poles

    def prune(self, poles):
        """`poles` less the unphysical ones and, one at a time, the least
        significant that does not raise the residual enough when left out."""
        poles = _physical(poles, self.low, self.high)
        channels = self.data.shape[1]
        while poles.size:
            basis, norms, inverse, coefficients, residual = self.solve(poles)
            dof = max(1, self.data.size - basis.shape[1] * channels - 2 * len(poles))
            needed = max(_SIGNIFICANCE * float(np.sum(residual ** 2)) / dof, _RELATIVE_FLOOR * self.energy)
            # Leaving out the columns G raises the residual by b_G' (C_GG)^-1 b_G per
            # channel, with C the inverse normal matrix and b the coefficients
            # of the unit-norm columns.
            scaled = coefficients * norms[:, None]
            gains = np.empty(len(poles))
            for k in range(len(poles)):
                group = [1 + 2 * k, 2 + 2 * k]
                b = scaled[group]
                gains[k] = np.sum(b * (np.linalg.pinv(inverse[np.ix_(group, group)], hermitian=True) @ b))
            weakest = int(np.argmin(gains))
            if gains[weakest] >= needed:
                break
            poles = np.delete(poles, weakest)
        return poles

