/*
 * Builds complete WAV files in memory: a header whose sizes are computed from the sample count,
 * followed by that many 16-bit sine samples. Both makers must write exactly the number of samples
 * they gave to wavHeader.
 */
#include "tools/catalogue-server/wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace catalogue {
namespace {

// Lowest byte first, as WAV requires: 22050 is 0x5622 and is written in two bytes as 0x22, 0x56.
void appendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

namespace {

// The header of a mono 16-bit PCM file of `samples` samples.
std::string wavHeader(uint32_t samples, int sampleRate) {
  constexpr int kBytesPerSample = 2;
  const uint32_t dataBytes = samples * kBytesPerSample;
  std::string wav = "RIFF";
  // Counts the bytes after this field: 4 for "WAVE", 24 for the format chunk and 8 for the data
  // chunk's head make 36. One second at 22050 has 44100 data bytes, so 44136 is written.
  appendLittleEndian(wav, 36 + dataBytes, 4);
  wav += "WAVEfmt ";
  appendLittleEndian(wav, 16, 4);  // format chunk size
  appendLittleEndian(wav, 1, 2);   // PCM
  appendLittleEndian(wav, 1, 2);   // mono
  appendLittleEndian(wav, static_cast<uint32_t>(sampleRate), 4);
  appendLittleEndian(wav, static_cast<uint32_t>(sampleRate * kBytesPerSample), 4);
  appendLittleEndian(wav, kBytesPerSample, 2);
  appendLittleEndian(wav, 16, 2);  // bits per sample
  wav += "data";
  appendLittleEndian(wav, dataBytes, 4);
  return wav;
}

void appendSample(std::string& wav, double amplitude) {
  // The amplitude must stay within -1 to 1 to fit int16_t. Going through uint16_t keeps the two's
  // complement bits of negative samples.
  appendLittleEndian(wav, static_cast<uint16_t>(static_cast<int16_t>(amplitude * 32767)), 2);
}

}  // namespace

std::string makeToneWav(double seconds, int sampleRate, double frequency) {
  const auto samples = static_cast<uint32_t>(seconds * sampleRate);
  std::string wav = wavHeader(samples, sampleRate);
  wav.reserve(wav.size() + samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    appendSample(wav, 0.3 * std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
  }
  return wav;
}

std::string makeVaryingToneWav(double seconds, int sampleRate, double stepSeconds, double frequency) {
  const auto samples = static_cast<uint32_t>(seconds * sampleRate);
  // At least one sample, because a step of 0 would make the modulo below divide by zero.
  const auto step = std::max<uint32_t>(1, static_cast<uint32_t>(stepSeconds * sampleRate));
  std::string wav = wavHeader(samples, sampleRate);
  wav.reserve(wav.size() + samples * 2);
  uint32_t state = 2463534242u;  // xorshift: the same levels in every run
  double level = 0.3;
  for (uint32_t i = 0; i < samples; ++i) {
    // True for sample 0 as well, so the first level already comes from the sequence.
    if (i % step == 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The remainder is 0 to 999, so levels run from 0.05 to 0.6494, never silent and never
      // clipped.
      level = 0.05 + 0.6 * static_cast<double>(state % 1000) / 1000.0;
    }
    appendSample(wav, level * std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
  }
  return wav;
}

}  // namespace catalogue
