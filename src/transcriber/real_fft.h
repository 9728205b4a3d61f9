#pragma once
// A forward real-to-complex FFT of one fixed power-of-two length, unscaled. It computes in double
// precision: the log-mel features of weak frequency bands would otherwise carry the rounding noise
// of the strong ones.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "common/result.h"

namespace quorvel {

class RealFft {
 public:
  // `length` must be a power of two, at least 4.
  explicit RealFft(std::size_t length);

  std::size_t length() const { return length_; }
  std::size_t bins() const { return length_ / 2 + 1; }

  // Transforms `length()` samples into `bins()` complex values (bin 0 to the Nyquist bin).
  // `scratch` is reused between calls to avoid allocating per frame.
  Result<void> forward(std::span<const float> input, std::span<std::complex<double>> output,
                       std::vector<std::complex<double>>& scratch) const;

 private:
  std::size_t length_;
  std::size_t half_;
  std::vector<std::size_t> bit_reverse_;          // over the half-length complex transform
  std::vector<std::complex<double>> twiddles_;    // e^{-2πik/half}, k < half/2
  std::vector<std::complex<double>> unpack_;      // e^{-2πik/length}, k <= half
};

}  // namespace quorvel
