#include "tools/catalogue-server/wav.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace catalogue {
namespace {

void appendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string makeToneWav(double seconds, int sampleRate, double frequency) {
  constexpr int kBytesPerSample = 2;
  const auto samples = static_cast<uint32_t>(seconds * sampleRate);
  const uint32_t dataBytes = samples * kBytesPerSample;
  std::string wav = "RIFF";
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
  for (uint32_t i = 0; i < samples; ++i) {
    double amplitude = 0.3 * std::sin(2 * std::numbers::pi * frequency * i / sampleRate);
    appendLittleEndian(wav, static_cast<uint16_t>(static_cast<int16_t>(amplitude * 32767)), 2);
  }
  return wav;
}

}  // namespace catalogue
