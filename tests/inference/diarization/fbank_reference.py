# NumPy reference of the voice-embedding front end: reads float32 samples, writes
# [frames x 80] float32 features. As pyannote's WeSpeaker wrapper (compute_fbank) feeds
# torchaudio's Kaldi fbank: the waveform times 2^15, Hamming window, no dither, log of the mel
# energies floored at float32 epsilon, then the mean over the frames subtracted.
import sys
import numpy as np


def fbank(samples):
    samples = np.asarray(samples, dtype=np.float64) * (1 << 15)
    length, shift, nfft, bands = 400, 160, 512, 80
    frames = 0 if len(samples) < length else 1 + (len(samples) - length) // shift

    def mel(f):
        return 1127.0 * np.log(1.0 + f / 700.0)

    low = mel(20.0)
    delta = (mel(8000.0) - low) / (bands + 1)
    m = mel(np.arange(nfft // 2) * 16000.0 / nfft)
    filters = np.zeros((bands, nfft // 2))
    for b in range(bands):
        left, centre, right = low + b * delta, low + (b + 1) * delta, low + (b + 2) * delta
        up = (m - left) / (centre - left)
        down = (right - m) / (right - centre)
        inside = (m > left) & (m < right)
        filters[b] = np.where(inside, np.where(m <= centre, up, down), 0.0)

    window = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(length) / (length - 1))
    out = np.zeros((frames, bands))
    for f in range(frames):
        x = samples[f * shift:f * shift + length].copy()
        x -= x.mean()
        x = np.concatenate([[x[0] - 0.97 * x[0]], x[1:] - 0.97 * x[:-1]])
        power = np.abs(np.fft.rfft(x * window, nfft))[: nfft // 2] ** 2
        out[f] = np.log(np.maximum(filters @ power, np.finfo(np.float32).eps))
    if frames:
        out -= out.mean(axis=0, keepdims=True)
    return out


if __name__ == "__main__":
    fbank(np.fromfile(sys.argv[1], dtype=np.float32)).astype(np.float32).tofile(sys.argv[2])
