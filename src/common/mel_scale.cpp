#include "common/mel_scale.h"

#include <cmath>

namespace quorvel {
namespace {

constexpr double kMelLinearStep = 200.0 / 3.0;
constexpr double kMelBreakHz = 1000.0;
const double kMinLogMel = kMelBreakHz / kMelLinearStep;
const double kLogStep = std::log(6.4) / 27.0;

}  // namespace

// Both are written operation for operation as the reference implementations compute them, so
// filter banks built on them come out the same to the last bit.
double slaney_hz_to_mel(double hz) {
  if (hz < kMelBreakHz) return hz / kMelLinearStep;
  return kMinLogMel + std::log(hz / kMelBreakHz) / kLogStep;
}

double slaney_mel_to_hz(double mel) {
  if (mel < kMinLogMel) return kMelLinearStep * mel;
  return kMelBreakHz * std::exp((mel - kMinLogMel) * kLogStep);
}

}  // namespace quorvel
