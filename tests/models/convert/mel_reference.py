#!/usr/bin/python3
"""Whisper's mel filter banks written with numpy from their definition alone: Slaney mel scale,
n_mels + 2 points evenly spaced in mel from 0 Hz to 8000 Hz, triangles over the 201 bins of a
400-point FFT at 16 kHz stored as float32, then scaled by 2 / (f[i+2] - f[i]) (Slaney area
normalisation) and stored as float32 again.

Usage: mel_reference.py <n_mels> <out.f32>   (raw little-endian float32, n_mels x 201)
"""
import sys

import numpy as np

F_SP = 200.0 / 3
MIN_LOG_HZ = 1000.0
MIN_LOG_MEL = (MIN_LOG_HZ - 0.0) / F_SP
LOGSTEP = np.log(6.4) / 27.0


def hz_to_mel(hz):
    hz = np.asanyarray(hz, dtype=np.float64)
    mel = hz / F_SP
    log_t = hz >= MIN_LOG_HZ
    mel = np.where(log_t, MIN_LOG_MEL + np.log(np.maximum(hz, MIN_LOG_HZ) / MIN_LOG_HZ) / LOGSTEP, mel)
    return mel


def mel_to_hz(mel):
    mel = np.asanyarray(mel, dtype=np.float64)
    hz = F_SP * mel
    log_t = mel >= MIN_LOG_MEL
    return np.where(log_t, MIN_LOG_HZ * np.exp(LOGSTEP * (mel - MIN_LOG_MEL)), hz)


def filters(n_mels):
    fft_freqs = np.linspace(0, 8000.0, 201)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, fft_freqs)
    weights = np.zeros((n_mels, 201), dtype=np.float32)
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, np.newaxis]
    return weights


if __name__ == "__main__":
    filters(int(sys.argv[1])).astype("<f4").tofile(sys.argv[2])
