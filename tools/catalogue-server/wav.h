#pragma once

// Generated audio for chapter files, so that no recording has to be shipped.

#include <string>

namespace catalogue {

// A mono 16-bit PCM WAV file holding a sine tone.
std::string makeToneWav(double seconds, int sampleRate = 22050, double frequency = 440.0);

// A mono 16-bit PCM WAV file whose loudness changes every `stepSeconds` (levels from a fixed sequence,
// the same in every run), so that a waveform drawn from it has a shape.
std::string makeVaryingToneWav(double seconds, int sampleRate, double stepSeconds, double frequency = 440.0);

}  // namespace catalogue
