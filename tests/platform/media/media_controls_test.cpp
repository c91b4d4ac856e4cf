/*
 * Exercises four pieces of media control: what is playing now, the remote commands, the content
 * tree a head unit browses, and artwork made on demand. The first three are reached through shared
 * instances that outlive a test, so handlers capturing local variables have to be removed before
 * their test returns. Commands travel from `send` to the registered handler and back as a status.
 * Content requests travel through the manager to `Tree`, which serves as both data source and
 * delegate.
 */
#include <gtest/gtest.h>

#include "platform/media/content_item.h"
#include "platform/media/media_item_artwork.h"
#include "platform/media/now_playing_info_center.h"
#include "platform/media/playable_content_manager.h"
#include "platform/media/remote_command_center.h"

namespace {

using namespace platform;

class Picture : public Object {
 public:
  explicit Picture(MediaItemArtwork::Size size) : size(size) {}
  std::string description() const override { return "picture"; }
  MediaItemArtwork::Size size;
};

TEST(NowPlayingInfoCenterTest, KeepsTheWholeDictionaryAndThePlaybackState) {
  auto& center = NowPlayingInfoCenter::defaultCenter();
  EXPECT_EQ(&center, &NowPlayingInfoCenter::defaultCenter());
  // No image handler is needed, since this test compares the artwork by pointer and never asks it
  // for a picture.
  auto artwork = MediaItemArtwork::create({300, 300}, nullptr);
  Dictionary info;
  info.set(MPMediaItemPropertyTitle, Value("Chapter 1"));
  info.set(MPNowPlayingInfoPropertyPlaybackRate, Value(1.5f));
  info.set(MPMediaItemPropertyArtwork, Value(artwork));
  center.setNowPlayingInfo(info);
  EXPECT_EQ(center.nowPlayingInfo(), info);
  EXPECT_EQ(center.nowPlayingInfo()->get(MPMediaItemPropertyArtwork).objectAs<MediaItemArtwork>(), artwork);

  // The new dictionary has no playback rate; the old rate would still be there if setting merged
  // the entries instead of replacing them.
  center.setNowPlayingInfo(Dictionary{{std::string(MPMediaItemPropertyTitle), Value("Chapter 2")}});
  EXPECT_FALSE(center.nowPlayingInfo()->contains(MPNowPlayingInfoPropertyPlaybackRate)) << "replaced whole";
  center.setNowPlayingInfo(std::nullopt);
  EXPECT_FALSE(center.nowPlayingInfo().has_value());

  center.setPlaybackState(NowPlayingPlaybackState::Playing);
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::Playing);
  center.setPlaybackState(NowPlayingPlaybackState::Paused);
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::Paused);
}

TEST(RemoteCommandCenterTest, CommandsRunTheirHandlersOnlyWhileEnabled) {
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  auto& skip = center.skipForwardCommand();
  std::vector<double> intervals;
  // The handler holds references to `intervals` and `skip`, so the target must be gone before the
  // test ends. The caller of `send` fills in just the interval, which means the command pointer
  // checked here has to be supplied by `send`.
  const auto target = skip.addTargetWithHandler([&intervals, &skip](const RemoteCommandEvent& event) {
    EXPECT_EQ(event.command, &skip);
    intervals.push_back(event.interval);
    return RemoteCommandHandlerStatus::Success;
  });
  skip.setPreferredIntervals({15, 60});
  EXPECT_EQ(skip.preferredIntervals(), (std::vector<double>{15, 60}));

  EXPECT_TRUE(skip.isEnabled());
  EXPECT_EQ(skip.send({.interval = 15}), RemoteCommandHandlerStatus::Success);
  skip.setEnabled(false);
  // An empty result means that no handler answered, which differs from a handler answering with a
  // failure status.
  EXPECT_EQ(skip.send({.interval = 60}), std::nullopt);
  // Enabled again before the target is removed, so the next empty result can come from the missing
  // target alone.
  skip.setEnabled(true);
  skip.removeTarget(target);
  EXPECT_EQ(skip.send({.interval = 60}), std::nullopt) << "no target";
  EXPECT_EQ(intervals, (std::vector<double>{15}));

  auto& rate = center.changePlaybackRateCommand();
  rate.setSupportedPlaybackRates({0.5f, 1.0f, 2.0f});
  EXPECT_EQ(rate.supportedPlaybackRates(), (std::vector<float>{0.5f, 1.0f, 2.0f}));
  const auto first = rate.addTargetWithHandler([](const RemoteCommandEvent&) { return RemoteCommandHandlerStatus::CommandFailed; });
  float asked = 0;
  const auto second = rate.addTargetWithHandler([&asked](const RemoteCommandEvent& event) {
    asked = event.playbackRate;
    return RemoteCommandHandlerStatus::Success;
  });
  // The two handlers disagree: the first fails, the second succeeds. Success therefore shows whose
  // status is returned, whatever the first one answered.
  EXPECT_EQ(rate.send({.playbackRate = 2.0f}), RemoteCommandHandlerStatus::Success) << "the last handler answers";
  EXPECT_EQ(asked, 2.0f);
  rate.removeTarget(first);
  rate.removeTarget(second);

  auto& position = center.changePlaybackPositionCommand();
  double to = 0;
  const auto positionTarget = position.addTargetWithHandler([&to](const RemoteCommandEvent& event) {
    to = event.positionTime;
    return RemoteCommandHandlerStatus::Success;
  });
  position.send({.positionTime = 42.5});
  EXPECT_EQ(to, 42.5);
  position.removeTarget(positionTarget);
}

// A small tree: the empty index path is the root with two children, and deeper paths have none. It
// records the picks so that the test can compare them with what was requested.
class Tree : public PlayableContentDataSource, public PlayableContentDelegate {
 public:
  std::int64_t numberOfChildItemsAtIndexPath(const ContentIndexPath& indexPath) override { return indexPath.empty() ? 2 : 0; }
  std::shared_ptr<ContentItem> contentItemAtIndexPath(const ContentIndexPath& indexPath) override {
    // Needs a path with at least one index. The identifier comes from the first index alone, so
    // {1} gives "1".
    auto item = ContentItem::create(std::to_string(indexPath.at(0)));
    item->setTitle("Book");
    item->setPlayable(true);
    return item;
  }
  void playableContentManager(PlayableContentManager& manager, const ContentIndexPath& indexPath,
                              ContentCompletionHandler completionHandler) override {
    EXPECT_EQ(&manager, &PlayableContentManager::sharedContentManager());
    picked.push_back(indexPath);
    // Answers before returning: a path starting with 0 succeeds, as {0, 3} does, and others such
    // as {1} get an error with code -1.
    completionHandler(indexPath.at(0) == 0 ? std::nullopt : std::optional<Error>(Error("Tree", -1)));
  }
  std::vector<ContentIndexPath> picked;
};

TEST(PlayableContentManagerTest, HeadUnitBrowsesThroughTheDataSourceAndPicksThroughTheDelegate) {
  auto& manager = PlayableContentManager::sharedContentManager();
  auto tree = std::make_shared<Tree>();
  manager.setDataSource(tree);
  manager.setDelegate(tree);
  ASSERT_EQ(manager.dataSource(), tree);
  EXPECT_EQ(manager.dataSource()->numberOfChildItemsAtIndexPath({}), 2);
  // `Tree` overrides neither this method nor the loading one below, so both calls check the
  // defaults of the data source interface.
  EXPECT_FALSE(manager.dataSource()->childItemsDisplayPlaybackProgressAtIndexPath({0}));
  bool loaded = false;
  manager.dataSource()->beginLoadingChildItemsAtIndexPath({1}, [&loaded](std::optional<Error> error) { loaded = !error; });
  // Nothing pumps the main queue in between, so the default has to call its completion handler
  // before it returns.
  EXPECT_TRUE(loaded);
  const auto item = manager.dataSource()->contentItemAtIndexPath({1});
  EXPECT_EQ(item->identifier(), "1");
  EXPECT_TRUE(item->isPlayable());
  EXPECT_FALSE(item->isContainer());

  std::vector<std::optional<Error>> answers;
  manager.initiatePlaybackOfContentItemAtIndexPath({0, 3}, [&answers](std::optional<Error> error) { answers.push_back(error); });
  manager.initiatePlaybackOfContentItemAtIndexPath({1}, [&answers](std::optional<Error> error) { answers.push_back(error); });
  // Guards the indexing below. Both answers are already here because the delegate completes within
  // the call.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].has_value());
  EXPECT_EQ(answers[1]->code, -1);
  EXPECT_EQ(tree->picked, (std::vector<ContentIndexPath>{{0, 3}, {1}}));

  // The counter belongs to the shared manager, so the test measures the growth from its current
  // value instead of expecting a total.
  const auto before = manager.reloadDataCount();
  manager.reloadData();
  manager.reloadData();
  EXPECT_EQ(manager.reloadDataCount(), before + 2);

  // Lets go of the reference the test holds, after which the manager must report no data source
  // instead of a dangling one.
  tree.reset();
  EXPECT_EQ(manager.dataSource(), nullptr) << "the manager does not keep its data source alive";
}

TEST(MediaItemArtworkTest, AsksItsHandlerForTheSizeWanted) {
  std::vector<MediaItemArtwork::Size> asked;
  auto artwork = MediaItemArtwork::create({300, 300}, [&asked](MediaItemArtwork::Size size) {
    asked.push_back(size);
    return std::make_shared<Picture>(size);
  });
  EXPECT_EQ(artwork->bounds(), (MediaItemArtwork::Size{300, 300}));
  auto picture = std::dynamic_pointer_cast<Picture>(artwork->imageWithSize({64, 64}));
  // The cast gives null if the artwork returns something other than the handler's `Picture`, and
  // the next line dereferences it.
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->size, (MediaItemArtwork::Size{64, 64}));
  // One request means one handler call: neither creating the artwork nor reading its bounds asked
  // for an image.
  EXPECT_EQ(asked.size(), 1u);
  // Looks for the number as it is formatted, with one decimal, and leaves the rest of the text
  // free.
  EXPECT_NE(artwork->description().find("300.0"), std::string::npos);

  auto item = ContentItem::create("3.12");
  item->setArtwork(artwork);
  item->setStreamingContent(true);
  item->setExplicitContent(true);
  item->setContainer(false);
  EXPECT_EQ(item->artwork(), artwork);
  EXPECT_TRUE(item->isStreamingContent());
  EXPECT_TRUE(item->isExplicitContent());
}

}  // namespace
