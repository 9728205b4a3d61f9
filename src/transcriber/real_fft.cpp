#include "transcriber/real_fft.h"

#include <cmath>
#include <numbers>

namespace quorvel {

namespace {

// Plain complex product: std::complex's operator* guards against infinities with a library call
// in every butterfly, which the finite samples here never need.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

RealFft::RealFft(std::size_t length) : length_(length), half_(length / 2) {
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < half_) ++bits;
  bit_reverse_.resize(half_);
  for (std::size_t i = 0; i < half_; ++i) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bit_reverse_[i] = r;
  }
  twiddles_.resize(half_ / 2);
  for (std::size_t k = 0; k < half_ / 2; ++k) {
    double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_);
    twiddles_[k] = {std::cos(angle), std::sin(angle)};
  }
  unpack_.resize(half_ + 1);
  for (std::size_t k = 0; k <= half_; ++k) {
    double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length_);
    unpack_[k] = {std::cos(angle), std::sin(angle)};
  }
}

Result<void> RealFft::forward(std::span<const float> input, std::span<std::complex<double>> output,
                              std::vector<std::complex<double>>& scratch) const {
  if (input.size() != length_) return failf("input of {} samples, expected {}", input.size(), length_);
  if (output.size() != bins()) return failf("output of {} bins, expected {}", output.size(), bins());

  // The even samples become the real parts and the odd ones the imaginary parts of a complex
  // transform of half the length, which is then untangled into the real transform.
  scratch.resize(half_);
  for (std::size_t i = 0; i < half_; ++i) {
    scratch[bit_reverse_[i]] = {input[2 * i], input[2 * i + 1]};
  }
  for (std::size_t size = 2; size <= half_; size *= 2) {
    std::size_t step = half_ / size;
    for (std::size_t start = 0; start < half_; start += size) {
      for (std::size_t k = 0; k < size / 2; ++k) {
        std::complex<double> t = mul(twiddles_[k * step], scratch[start + k + size / 2]);
        std::complex<double> u = scratch[start + k];
        scratch[start + k] = u + t;
        scratch[start + k + size / 2] = u - t;
      }
    }
  }
  for (std::size_t k = 0; k <= half_; ++k) {
    std::complex<double> z = scratch[k % half_];
    std::complex<double> z_mirror = std::conj(scratch[(half_ - k) % half_]);
    std::complex<double> even = 0.5 * (z + z_mirror);
    std::complex<double> diff = z - z_mirror;
    std::complex<double> odd(0.5 * diff.imag(), -0.5 * diff.real());  // diff / 2i
    output[k] = even + mul(unpack_[k], odd);
  }
  return {};
}

}  // namespace quorvel
