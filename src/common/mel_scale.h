#pragma once
// The Slaney mel scale (as librosa and Whisper use it): linear below 1 kHz, logarithmic above.

namespace quorvel {

double slaney_hz_to_mel(double hz);
double slaney_mel_to_hz(double mel);

}  // namespace quorvel
