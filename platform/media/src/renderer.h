#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media/src/media_source.h"
#include "platform/media/src/timebase.h"

namespace platform::media {

// Plays one item while its player plays: a thread that decodes the audio at the item's position and
// writes it to the output. The timebase leads and the sound follows it; at rates other than 1 the
// pitch is kept by taking short grains of the source (time-domain stretching): at rate r each grain of
// output starts r grains further into the source.
class Renderer {
 public:
  Renderer(std::shared_ptr<MediaSource> source, std::shared_ptr<Timebase> timebase, float volume);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void setVolume(float volume) { volume_ = volume; }

 private:
  void run();
  // Waits on the steady clock until `deadline`; false once stopping.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<MediaSource> source_;
  const std::shared_ptr<Timebase> timebase_;
  std::atomic<float> volume_;
  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::media
