/*
 * Checks the shared audio session: how category, mode and activation change, and what its
 * interruption notifications carry. Both tests work on the same process-wide instance, so the
 * state one leaves behind is what the next one finds. Interruptions are followed through the
 * notification center, with an observer limited to this session.
 */
#include <gtest/gtest.h>

#include "platform/media/audio_session.h"
#include "platform/notifications/notification_center.h"

namespace {

using platform::AudioSession;

TEST(AudioSessionTest, CategoryModeAndActivation) {
  auto session = AudioSession::sharedInstance();
  EXPECT_EQ(session, AudioSession::sharedInstance());
  platform::Error error;
  ASSERT_TRUE(session->setCategory(platform::AVAudioSessionCategoryPlayback, platform::AVAudioSessionModeSpokenAudio, 0, &error));
  EXPECT_EQ(session->category(), platform::AVAudioSessionCategoryPlayback);
  EXPECT_EQ(session->mode(), platform::AVAudioSessionModeSpokenAudio);
  // The overload without a mode does not keep the earlier one: spoken audio falls back to the
  // default mode.
  ASSERT_TRUE(session->setCategory(platform::AVAudioSessionCategoryPlayback, &error));
  EXPECT_EQ(session->mode(), platform::AVAudioSessionModeDefault);

  EXPECT_FALSE(session->setCategory("AVAudioSessionCategoryKaraoke", &error));
  EXPECT_EQ(error.domain, platform::NSOSStatusErrorDomain);
  EXPECT_EQ(error.code, -50);
  // A known category with an unknown mode is refused as a whole, and a null error pointer is
  // allowed.
  EXPECT_FALSE(session->setCategory(platform::AVAudioSessionCategoryPlayback, "AVAudioSessionModeWhisper", 0, nullptr));
  EXPECT_EQ(session->category(), platform::AVAudioSessionCategoryPlayback) << "a refused change changes nothing";

  ASSERT_TRUE(session->setActive(true, &error));
  EXPECT_TRUE(session->isActive());
  ASSERT_TRUE(session->setActive(false, &error));
  EXPECT_FALSE(session->isActive());
}

TEST(AudioSessionTest, InterruptionsTellTheirTypeAndWhetherToResume) {
  auto session = AudioSession::sharedInstance();
  // Activated first, so that the inactive state after beginInterruption is a real change.
  session->setActive(true, nullptr);
  std::vector<platform::Notification> received;
  const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      std::string(platform::AVAudioSessionInterruptionNotification), session.get(), nullptr,
      [&received](const platform::Notification& notification) { received.push_back(notification); });

  session->beginInterruption();
  EXPECT_FALSE(session->isActive());
  session->endInterruption(true);
  session->beginInterruption();
  session->endInterruption(false);
  // Removed before the first ASSERT, which may leave the test early: the observer writes into a
  // local vector and must not outlive it.
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  // Two begin and end pairs make four notifications. Nothing is pumped in between, so they must
  // have arrived during the calls themselves; the indexes below rely on this count.
  ASSERT_EQ(received.size(), 4u);
  const std::string typeKey(platform::AVAudioSessionInterruptionTypeKey);
  const std::string optionKey(platform::AVAudioSessionInterruptionOptionKey);
  for (const auto& notification : received) EXPECT_EQ(notification.object.get(), session.get());
  // Type 1 marks a beginning and 0 an end. Only an end is expected to carry the option, 1 when
  // endInterruption was given true and 0 when given false.
  EXPECT_EQ(received[0].userInfo[typeKey].unsignedLongLongValue(), 1u);
  EXPECT_FALSE(received[0].userInfo.contains(optionKey));
  EXPECT_EQ(received[1].userInfo[typeKey].unsignedLongLongValue(), 0u);
  EXPECT_EQ(received[1].userInfo[optionKey].unsignedLongLongValue(), 1u);
  EXPECT_EQ(received[2].userInfo[typeKey].unsignedLongLongValue(), 1u);
  EXPECT_EQ(received[3].userInfo[typeKey].unsignedLongLongValue(), 0u);
  EXPECT_EQ(received[3].userInfo[optionKey].unsignedLongLongValue(), 0u);
}

}  // namespace
