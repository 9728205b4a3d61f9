#!/usr/bin/python3
"""Reference log-mel features for the transducer front end, written with numpy from the front
end's constants alone: pre-emphasis 0.97, 256 zeros of padding on each side, a symmetric Hann
window of 400 samples at the start of a 512-point FFT, hop 160, a 128-band Slaney mel filterbank
with area normalisation over 0..8000 Hz, log(x + 2^-24), and per-band normalisation with the
sample deviation plus 1e-5.

Usage: feature_reference.py <samples.f32> <features.f32>
  samples: raw little-endian 32-bit floats, 16 kHz mono; features: frames x 128 raw floats.
"""
import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 512
WIN = 400
HOP = 160
BANDS = 128


# The Slaney mel scale: linear below 1 kHz, logarithmic above.
F_SP = 200.0 / 3
MIN_LOG_HZ = 1000.0
MIN_LOG_MEL = MIN_LOG_HZ / F_SP
LOGSTEP = np.log(6.4) / 27.0


def slaney_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    return np.where(hz >= MIN_LOG_HZ, MIN_LOG_MEL + np.log(np.maximum(hz, 1e-10) / MIN_LOG_HZ) / LOGSTEP, hz / F_SP)


def slaney_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    return np.where(mel >= MIN_LOG_MEL, MIN_LOG_HZ * np.exp(LOGSTEP * (mel - MIN_LOG_MEL)), F_SP * mel)


def filterbank():
    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1)
    mel_points = np.linspace(slaney_mel(0.0), slaney_mel(SAMPLE_RATE / 2), BANDS + 2)
    hz_points = slaney_hz(mel_points)
    widths = np.diff(hz_points)
    ramps = hz_points[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / widths[:-1, None]
    upper = ramps[2:] / widths[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    enorm = (2.0 / (hz_points[2:] - hz_points[:-2])).astype(np.float32)
    return weights.astype(np.float32) * enorm[:, None]


def features(x):
    x = x.astype(np.float32)
    if len(x) > 0:
        x = np.concatenate([x[:1], x[1:] - np.float32(0.97) * x[:-1]])
    padded = np.pad(x, (N_FFT // 2, N_FFT // 2))
    frames = (len(padded) - N_FFT) // HOP + 1
    k = np.arange(WIN, dtype=np.float32)
    window = np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(2 * np.pi) * k / np.float32(WIN - 1))
    idx = np.arange(WIN)[None, :] + HOP * np.arange(frames)[:, None]
    framed = np.zeros((frames, N_FFT), dtype=np.float32)
    framed[:, :WIN] = padded[idx] * window[None, :]
    spectrum = np.fft.rfft(framed.astype(np.float64), axis=1)
    re = spectrum.real.astype(np.float32)
    im = spectrum.imag.astype(np.float32)
    power = re * re + im * im                               # frames x 257
    mel = (filterbank().astype(np.float64) @ power.T.astype(np.float64)).astype(np.float32)
    logmel = np.log(mel + np.float32(2.0 ** -24)).T         # frames x 128
    if frames > 1:
        mean = logmel.astype(np.float64).mean(axis=0)
        std = np.sqrt(logmel.astype(np.float64).var(axis=0, ddof=1))
        logmel = ((logmel - mean) / (std + 1e-5)).astype(np.float32)
    return logmel.astype(np.float32)


def main():
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    features(samples).astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
