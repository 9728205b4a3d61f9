#!/bin/sh
# Makes benchmark_clip.wav, the speech the speed test transcribes: 10.42 s of espeak-ng speech,
# mono 16-bit PCM at 16 kHz, 166,720 samples behind a 46-byte header (an 18-byte format chunk).
# The program takes the samples at offset 46 as they are, so the size is exact.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 170 -w "$tmp/voice.wav" \
  "Good morning everyone. Let's start with the release plan. The build is green, the tests pass, \
and we agreed to ship on Friday. Maria will write the summary for the team."
# 16 kHz with a fifth of a second of silence before the voice; the header step pads the end with
# silence (or cuts it) to exactly 166,720 samples.
sox "$tmp/voice.wav" -c 1 -b 16 -e signed-integer -t raw "$tmp/voice.raw" rate 16000 pad 0.2
/usr/bin/python3 - "$tmp/voice.raw" benchmark_clip.wav <<'PY'
import struct, sys
samples = open(sys.argv[1], 'rb').read()[:333440].ljust(333440, b'\0')
header = b'RIFF' + struct.pack('<I', 38 + len(samples)) + b'WAVE'
header += b'fmt ' + struct.pack('<IHHIIHHH', 18, 1, 1, 16000, 32000, 2, 16, 0)
header += b'data' + struct.pack('<I', len(samples))
assert len(header) == 46
open(sys.argv[2], 'wb').write(header + samples)
PY
