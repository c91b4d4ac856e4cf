#pragma once

// Generated audio for chapter files, so that no recording has to be shipped.

#include <string>

namespace catalogue {

// A mono 16-bit PCM WAV file holding a sine tone.
std::string makeToneWav(double seconds, int sampleRate = 22050, double frequency = 440.0);

}  // namespace catalogue
