#include <gtest/gtest.h>

#include <cmath>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "platform/graphics/context.h"
#include "platform/graphics/image_codec.h"
#include "platform/system/bundle.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/desktop_input.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/person.h"
#include "platform/uikit/search_controller.h"

namespace platform {
namespace {

using kittest::KitTest;

class ControlsTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    window_ = std::make_shared<Window>();
    window_->makeKeyAndVisible();
    person_ = std::make_unique<Person>(window_, clock_);
  }
  void TearDown() override {
    person_.reset();
    window_.reset();
    Assets::reset();
    KitTest::TearDown();
  }
  template <typename T, typename... A>
  std::shared_ptr<T> add(A&&... args) {
    auto v = std::make_shared<T>(std::forward<A>(args)...);
    window_->addSubview(v);
    return v;
  }
  std::shared_ptr<Window> window_;
  std::unique_ptr<Person> person_;
};

class Refuser : public GestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return allow; }
  bool allow = false;
};

TEST_F(ControlsTest, PinchLongPressAndTapReachTheirRecognisers) {
  auto area = add<View>(Rect(20, 100, 300, 300));
  std::vector<double> scales;
  std::vector<GestureState> pressStates;
  int taps = 0;
  auto pinch = std::make_shared<PinchGestureRecognizer>([&](GestureRecognizer& g) {
    scales.push_back(static_cast<PinchGestureRecognizer&>(g).scale());
  });
  auto press = std::make_shared<LongPressGestureRecognizer>([&](GestureRecognizer& g) { pressStates.push_back(g.state()); });
  press->minimumPressDuration = 0.8;
  auto tap = std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++taps; });
  area->addGestureRecognizer(pinch);
  area->addGestureRecognizer(press);
  area->addGestureRecognizer(tap);

  // Ctrl + wheel: the notches nearest the scale asked for (seven of 1.1 for 2).
  ASSERT_TRUE(person_->pinch(*area, 2.0));
  ASSERT_FALSE(scales.empty());
  EXPECT_NEAR(scales.back(), std::pow(1.1, 7), 1e-9);
  EXPECT_EQ(pinch->state(), GestureState::Possible);  // reset once the fingers left

  // Too short for a long press: it reads as a tap.
  ASSERT_TRUE(person_->longPress(*area, 0.3));
  EXPECT_TRUE(pressStates.empty());
  EXPECT_EQ(taps, 1);
  ASSERT_TRUE(person_->tap(*area));
  EXPECT_EQ(taps, 2);
  // Long enough on the clock: began, then ended when the finger lifts; the tap fails.
  ASSERT_TRUE(person_->longPress(*area, 1.0));
  EXPECT_EQ(pressStates, (std::vector<GestureState>{GestureState::Began, GestureState::Ended}));
  EXPECT_EQ(taps, 2);

  // A delegate that declines makes the recogniser fail.
  auto refuser = std::make_shared<Refuser>();
  pinch->setDelegate(refuser);
  scales.clear();
  ASSERT_TRUE(person_->pinch(*area, 0.5));
  EXPECT_TRUE(scales.empty());
  refuser->allow = true;
  ASSERT_TRUE(person_->pinch(*area, 0.5));
  EXPECT_NEAR(scales.back(), std::pow(1.1, -7), 1e-9);
}

TEST_F(ControlsTest, PersonFindsOnlyWhatIsShownFrontMostFirst) {
  auto back = add<Button>(ButtonType::System, Rect(20, 100, 200, 44));
  back->setTitle("Play");
  back->setAccessibilityIdentifier("play");
  auto front = add<Button>(ButtonType::System, Rect(20, 100, 200, 44));
  front->setTitle("Play");
  EXPECT_EQ(person_->findByTitle("Play"), front);
  EXPECT_EQ(person_->findByIdentifier("play"), back);
  // Covered: found, but a finger reaches the front one instead.
  EXPECT_FALSE(person_->tapIdentifier("play"));
  front->setHidden(true);
  EXPECT_EQ(person_->findByTitle("Play"), back);
  EXPECT_TRUE(person_->tapIdentifier("play"));
  back->setFrame(Rect(-500, 100, 200, 44));  // off the screen
  EXPECT_EQ(person_->findByIdentifier("play"), nullptr);
  back->setFrame(Rect(20, 100, 200, 44));
  back->setAlpha(0);
  EXPECT_EQ(person_->findByLabel("Play"), nullptr);
  EXPECT_EQ(person_->findAll<Button>().size(), 0u);
}

TEST_F(ControlsTest, PanReportsTranslationThroughItsStates) {
  auto area = add<View>(Rect(0, 100, 390, 400));
  std::vector<GestureState> states;
  Point last;
  auto pan = std::make_shared<PanGestureRecognizer>([&](GestureRecognizer& g) {
    states.push_back(g.state());
    last = static_cast<PanGestureRecognizer&>(g).translationInView(area.get());
  });
  area->addGestureRecognizer(pan);
  ASSERT_TRUE(person_->drag(*area, {50, 50}, {50, 250}, 10));
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), GestureState::Began);
  EXPECT_EQ(states[1], GestureState::Changed);
  EXPECT_EQ(states.back(), GestureState::Ended);
  EXPECT_EQ(last, (Point{0, 200}));
  // A tap is no pan.
  states.clear();
  ASSERT_TRUE(person_->tap(*area));
  EXPECT_TRUE(states.empty());
}

TEST_F(ControlsTest, ButtonTargetsPerEventAndAControlWinsOverAnOuterTap) {
  auto panel = add<View>(Rect(0, 100, 390, 200));
  int outerTaps = 0;
  panel->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++outerTaps; }));
  auto button = std::make_shared<Button>(ButtonType::System, Rect(20, 20, 120, 44));
  button->setTitle("Listen");
  button->setTitle("Listening", StateHighlighted);
  panel->addSubview(button);
  std::vector<std::string> events;
  int owner = 0;
  button->addTarget(&owner, [&](Control& c, const Event*) { events.push_back("down " + static_cast<Button&>(c).currentTitle()); }, TouchDown);
  button->addTarget(&owner, [&](Control&, const Event*) { events.push_back("up"); }, TouchUpInside);
  ASSERT_TRUE(person_->tapTitle("Listen"));
  EXPECT_EQ(events, (std::vector<std::string>{"down Listening", "up"}));
  EXPECT_EQ(outerTaps, 0);
  EXPECT_EQ(button->currentTitle(), "Listen");
  button->removeTarget(&owner, TouchDown);
  EXPECT_EQ(button->actionCount(TouchDown), 0u);
  button->setEnabled(false);
  events.clear();
  person_->tap(*button);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(button->titleColorForState(button->state()), Color::systemGray());
}

TEST_F(ControlsTest, SliderTracksADragClampsAndSendsValueChangedOnce) {
  auto slider = add<Slider>(Rect(20, 200, 328, 31));
  slider->isContinuous = false;
  int changes = 0;
  bool trackingSeen = false;
  slider->addTarget(nullptr, [&](Control& c, const Event*) {
    ++changes;
    trackingSeen = trackingSeen || c.isTracking();
  }, ValueChanged);
  ASSERT_TRUE(person_->drag(*slider, {slider->thumbCenterX(), 15}, {250, 15}));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(slider->isTracking());
  EXPECT_NEAR(slider->value(), slider->valueForX(250), 1e-9);
  // Continuous: every move reports.
  slider->isContinuous = true;
  changes = 0;
  ASSERT_TRUE(person_->drag(*slider, {slider->thumbCenterX(), 15}, {40, 15}, 5));
  EXPECT_GT(changes, 1);
  EXPECT_TRUE(trackingSeen);
  // Values outside the range are clamped.
  slider->setMinimumValue(0.5);
  slider->setMaximumValue(2.0);
  slider->setValue(9);
  EXPECT_EQ(slider->value(), 2.0);
  slider->setValue(-1);
  EXPECT_EQ(slider->value(), 0.5);
}

// A position control that follows the finger and reports once, when it is lifted; it keeps the pan of
// the scroll view around it from taking the touch.
class PositionControl : public Control {
 public:
  using Control::Control;
  bool continueTrackingWithTouch(const Touch& t, const Event&) override {
    moved += t.previousLocationInView(this).x - t.locationInView(this).x;
    return true;
  }
  void endTrackingWithTouch(const Touch*, const Event*) override { sendActionsForControlEvents(ValueChanged); }
  bool gestureRecognizerShouldBegin(GestureRecognizer& g) override { return !dynamic_cast<PanGestureRecognizer*>(&g); }
  double moved = 0;
};

TEST_F(ControlsTest, TrackedDragInsideAScrollViewSendsValueChangedOnce) {
  auto scroll = add<ScrollView>(Rect(0, 100, 390, 300));
  scroll->setContentSize({1000, 300});
  auto control = std::make_shared<PositionControl>(Rect(20, 20, 350, 100));
  scroll->addSubview(control);
  int changes = 0;
  control->addTarget(nullptr, [&](Control&, const Event*) { ++changes; }, ValueChanged);
  ASSERT_TRUE(person_->drag(*control, {300, 50}, {100, 50}, 8));
  EXPECT_EQ(changes, 1);
  EXPECT_NEAR(control->moved, 200, 1e-9);
  EXPECT_EQ(scroll->contentOffset().x, 0);
  // A button under a drag is cancelled when the scroll view's pan takes over.
  auto button = std::make_shared<Button>(ButtonType::System, Rect(20, 150, 200, 60));
  scroll->addSubview(button);
  std::vector<std::string> events;
  button->addTarget(nullptr, [&](Control& c, const Event*) { events.push_back(c.isTracking() ? "down tracking" : "down"); }, TouchDown);
  button->addTarget(nullptr, [&](Control&, const Event*) { events.push_back("cancel"); }, TouchCancel);
  button->addTarget(nullptr, [&](Control&, const Event*) { events.push_back("up"); }, TouchUpInside);
  ASSERT_TRUE(person_->drag(*button, {150, 30}, {20, 30}, 6));
  EXPECT_EQ(events, (std::vector<std::string>{"down tracking", "cancel"}));
  EXPECT_FALSE(button->isTracking());
  EXPECT_FALSE(button->isHighlighted());
  scroll->setContentOffset({0, 0});
  // Outside the control the scroll view's pan takes the drag.
  ASSERT_TRUE(person_->drag(*scroll, {300, 250}, {100, 250}, 8));
  EXPECT_GT(scroll->contentOffset().x, 0);
  EXPECT_EQ(changes, 1);
}

TEST_F(ControlsTest, SwitchSegmentsProgressAndActivity) {
  auto sw = add<Switch>(Rect(20, 100, 0, 0));
  int switched = 0;
  sw->addTarget(nullptr, [&](Control&, const Event*) { ++switched; }, ValueChanged);
  ASSERT_TRUE(person_->tap(*sw));
  EXPECT_TRUE(sw->isOn());
  EXPECT_EQ(switched, 1);

  auto seg = add<SegmentedControl>(std::vector<std::string>{"Titles", "New", "Authors"});
  seg->setFrame(Rect(20, 200, 300, 32));
  seg->setSelectedSegmentIndex(0);
  std::vector<std::int64_t> chosen;
  seg->addTarget(nullptr, [&](Control& c, const Event*) { chosen.push_back(static_cast<SegmentedControl&>(c).selectedSegmentIndex()); }, ValueChanged);
  ASSERT_TRUE(person_->tapAt(seg->convertPointTo({250, 16}, nullptr)));
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{2}));
  seg->setSelectedSegmentIndex(7);
  EXPECT_EQ(seg->selectedSegmentIndex(), SegmentedControl::NoSegment);

  auto progress = add<ProgressView>(Rect(0, 0, 100, 4));
  progress->setProgress(1.5);
  EXPECT_EQ(progress->progress(), 1.0);
  auto spinner = add<ActivityIndicatorView>();
  EXPECT_TRUE(spinner->isHidden());
  spinner->startAnimating();
  EXPECT_FALSE(spinner->isHidden());
  spinner->stopAnimating();
  EXPECT_TRUE(spinner->isHidden());
}

// Segments share the width equally while every title fits its share; once one would be cut, each takes
// what its title needs and the rest is shared, so no title is cut while the titles fit side by side.
// Taps follow the segments' own widths.
TEST_F(ControlsTest, SegmentsTakeTheWidthsTheirTitlesNeed) {
  const auto need = [](const std::string& title) {
    return measureText(title, Font::systemFont(13, FontWeight::Semibold), 0, 1).width + 8;
  };
  struct Case {
    std::vector<std::string> titles;
    double width;
    bool equal;
  };
  for (const Case& c : {Case{{"Titles", "Authors", "Readers"}, 330, true},
                        Case{{"My Collections", "Public Collections", "Genres"}, 343, false},
                        Case{{"Favourites", "Recent", "Downloaded"}, 290, false}}) {
    SCOPED_TRACE(c.titles.front());
    auto seg = add<SegmentedControl>(c.titles);
    seg->setFrame(Rect(16, 300, c.width, 32));
    double x = 0;
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      const Rect r = seg->rectForSegment(i);
      EXPECT_DOUBLE_EQ(r.minX(), x);
      x = r.maxX();
      if (c.equal) {
        EXPECT_DOUBLE_EQ(r.width(), c.width / 3);
      }
      // The title is drawn 4 points in from each side of its segment.
      EXPECT_GE(r.width(), need(c.titles[i])) << c.titles[i] << " is not cut";
      EXPECT_EQ(seg->segmentAtPoint({r.midX(), 16}), static_cast<std::int64_t>(i));
    }
    EXPECT_DOUBLE_EQ(x, c.width);
    EXPECT_LE(seg->sizeThatFits({}).width, c.width);
    seg->removeFromSuperview();
  }
  // Too little room for all: each gives up in proportion, and the segments still fill the control.
  auto narrow = add<SegmentedControl>(std::vector<std::string>{"Favourites", "Recent", "Downloaded"});
  narrow->setFrame(Rect(0, 300, 150, 32));
  EXPECT_DOUBLE_EQ(narrow->rectForSegment(2).maxX(), 150);
  EXPECT_GT(narrow->rectForSegment(2).width(), narrow->rectForSegment(1).width());
}

class Rows : public PickerViewDataSource, public PickerViewDelegate {
 public:
  std::size_t numberOfComponentsInPickerView(PickerView&) override { return 2; }
  std::size_t numberOfRowsInComponent(PickerView&, std::size_t c) override { return c == 0 ? 24 : 60; }
  std::optional<std::string> titleForRow(PickerView&, std::size_t row, std::size_t c) override {
    return std::to_string(row) + (c == 0 ? " h" : " min");
  }
  void didSelectRow(PickerView&, std::size_t row, std::size_t c) override { picks.emplace_back(row, c); }
  std::vector<std::pair<std::size_t, std::size_t>> picks;
};

TEST_F(ControlsTest, PickerRowsAreClampedAndAPersonsChoiceReachesTheDelegate) {
  auto rows = std::make_shared<Rows>();
  auto picker = add<PickerView>(Rect(0, 300, 390, 216));
  picker->setDataSource(rows);
  picker->setDelegate(rows);
  picker->selectRow(99, 0);
  EXPECT_EQ(picker->selectedRowInComponent(0), 23);
  picker->selectRow(-5, 1);
  EXPECT_EQ(picker->selectedRowInComponent(1), 0);
  EXPECT_TRUE(rows->picks.empty());  // programmatic choices are silent
  // Turned by the wheel, a row a notch: each row it stops at is chosen, the last one the person's.
  ASSERT_TRUE(person_->selectPickerRow(*picker, 30, 1));
  ASSERT_EQ(rows->picks.size(), 30u);
  EXPECT_EQ(rows->picks.back(), (std::pair<std::size_t, std::size_t>{30, 1}));
  EXPECT_EQ(picker->selectedRowInComponent(1), 30);
  EXPECT_EQ(picker->displayedTitle(30, 1), "30 min");
  EXPECT_FALSE(person_->selectPickerRow(*picker, 1, 5));
}

class NoDigits : public TextFieldDelegate {
 public:
  bool shouldChangeCharactersInRange(TextField&, TextRange r, const std::string& s) override {
    ranges.push_back(r);
    return s.find_first_of("0123456789") == std::string::npos;
  }
  bool textFieldShouldReturn(TextField& f) override {
    f.resignFirstResponder();
    return true;
  }
  std::vector<TextRange> ranges;
};

TEST_F(ControlsTest, TextFieldTypingGoesThroughTheDelegateAndMovesTheKeyboard) {
  auto field = add<TextField>(Rect(20, 100, 300, 34));
  field->setAccessibilityIdentifier("name");
  auto delegate = std::make_shared<NoDigits>();
  field->setDelegate(delegate);
  std::vector<std::string> keyboard;
  auto& center = NotificationCenter::defaultCenter();
  auto show = center.addObserverForName(kKeyboardWillShowNotification, nullptr, nullptr, [&](const Notification& n) {
    keyboard.push_back("show " + std::to_string(static_cast<int>(n.userInfo[kKeyboardFrameEndUserInfoKey][3].doubleValue())));
  });
  auto hide = center.addObserverForName(kKeyboardWillHideNotification, nullptr, nullptr,
                                        [&](const Notification&) { keyboard.push_back("hide"); });
  auto target = person_->findByIdentifier("name");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(person_->typeInto(*target, "Jé1n"));
  EXPECT_EQ(field->text(), "Jén");
  ASSERT_EQ(delegate->ranges.size(), 4u);
  EXPECT_EQ(delegate->ranges[2], (TextRange{2, 0}));
  ASSERT_TRUE(person_->deleteBackward());
  EXPECT_EQ(field->text(), "Jé");
  ASSERT_TRUE(person_->pressReturn());
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_EQ(keyboard, (std::vector<std::string>{"show 336", "hide"}));
  center.removeObserver(show);
  center.removeObserver(hide);
}

// A click in a field puts the insertion point between the two characters nearest to it, wherever the
// text is aligned; a click before the text or past it puts it at the start or the end.
TEST_F(ControlsTest, AClickInAFieldPutsTheInsertionPointWhereItIs) {
  const std::string text = "Chapter twelve";
  auto field = add<TextField>(Rect(20, 100, 300, 34));
  field->setText(text);
  const double inset = 7, width = 300 - 2 * inset;
  const double full = field->font.sizeOfText(text).width;
  for (const TextAlignment alignment : {TextAlignment::Natural, TextAlignment::Center, TextAlignment::Right}) {
    field->textAlignment = alignment;
    const double start = alignment == TextAlignment::Center  ? inset + (width - full) / 2
                         : alignment == TextAlignment::Right ? inset + width - full
                                                             : inset;
    for (const std::size_t split : {std::size_t{0}, std::size_t{4}, std::size_t{8}, text.size()}) {
      field->setText(text);
      const double x = start + field->font.sizeOfText(text.substr(0, split)).width;
      ASSERT_TRUE(person_->tapAt(field->convertPointTo({x + 1, 17}, nullptr)));
      ASSERT_TRUE(field->isFirstResponder());
      ASSERT_TRUE(person_->type("|"));
      EXPECT_EQ(field->text(), text.substr(0, split) + "|" + text.substr(split))
          << "alignment " << static_cast<int>(alignment) << ", split " << split;
    }
    field->setText(text);
    ASSERT_TRUE(person_->tapAt(field->convertPointTo({2, 17}, nullptr)));
    ASSERT_TRUE(person_->type("<"));
    ASSERT_TRUE(person_->tapAt(field->convertPointTo({298, 17}, nullptr)));
    ASSERT_TRUE(person_->type(">"));
    EXPECT_EQ(field->text(), "<" + text + ">") << "alignment " << static_cast<int>(alignment);
  }
}

// A field holds one line: what is typed or pasted loses its control characters (a line break or a tab
// becomes a space) and is cut at the field's bound, counted in characters; typing at the bound, or a
// paste of nothing a line holds, changes nothing.
TEST_F(ControlsTest, AOneLineFieldDropsControlCharactersAndKeepsItsBound) {
  struct Case {
    const char* typed;
    const char* kept;
  };
  for (const Case& c : {Case{"Night\nReads", "Night Reads"}, Case{"a\r\nb\tc", "a b c"}, Case{"bell\a!", "bell!"},
                        Case{"\x1b[31mred", "[31mred"}, Case{"del\x7f \xC2\x85x\xC2\x9By", "del  xy"},
                        Case{"line\xE2\x80\xA8" "end", "lineend"}, Case{"\xF0\x9F\x93\x9A ok", "\xF0\x9F\x93\x9A ok"}}) {
    EXPECT_EQ(TextField::oneLineText(c.typed), c.kept) << c.typed;
  }
  auto field = add<TextField>(Rect(20, 100, 300, 34));
  field->setAccessibilityIdentifier("bounded");
  field->maximumLength = 5;
  ASSERT_TRUE(person_->typeInto(*person_->findByIdentifier("bounded"), "ab"));
  // An emoji is one character of the five; what passes the bound is cut off.
  EXPECT_TRUE(field->insertText("\xF0\x9F\x93\x9A\ncdef"));
  EXPECT_EQ(field->text(), "ab\xF0\x9F\x93\x9A c");
  EXPECT_FALSE(field->insertText("g")) << "typing at the bound";
  EXPECT_FALSE(field->insertText("\a\x1b")) << "nothing a line holds";
  EXPECT_EQ(field->text(), "ab\xF0\x9F\x93\x9A c");
  // Replacing a selection frees its room.
  field->setSelectedRange({0, 2});
  EXPECT_TRUE(field->insertText("xyz"));
  EXPECT_EQ(field->text(), "xy\xF0\x9F\x93\x9A c");
  EXPECT_TRUE(field->deleteBackward());
}

// Typed past its width, a field moves its text left so the insertion point stays inside: at the end the
// caret is at the text area's right edge with the last character before it; Home shows the start; a
// click lands on the character under it in the moved text; a field at rest shows its start again.
TEST_F(ControlsTest, AFieldTypedPastItsWidthKeepsItsInsertionPointInSight) {
  auto field = add<TextField>(Rect(20, 100, 200, 34));
  field->setAccessibilityIdentifier("long");
  field->textRightInset = 20;
  const Rect area = field->textArea();
  EXPECT_DOUBLE_EQ(area.width(), 200 - 2 * TextField::kTextInset - 20);
  ASSERT_TRUE(person_->typeInto(*person_->findByIdentifier("long"), "short"));
  EXPECT_DOUBLE_EQ(field->textScroll(), 0) << "text that fits does not move";
  const std::string text = "A long chapter title that no field of this width holds";
  ASSERT_TRUE(person_->type(text.substr(5)));
  const std::size_t end = field->text().size();
  EXPECT_GT(field->textScroll(), 0);
  const double caret = field->insertionX(end);
  EXPECT_LE(caret, area.maxX());
  EXPECT_GT(caret, area.maxX() - 4);
  EXPECT_GT(field->insertionX(end - 1), area.minX()) << "the last character shows";
  field->moveToBeginning(false);
  EXPECT_DOUBLE_EQ(field->textScroll(), 0);
  EXPECT_DOUBLE_EQ(field->insertionX(0), area.minX());
  field->moveToEnd(false);
  EXPECT_NEAR(field->insertionX(end), caret, 1e-9);
  // A click on the middle of the field puts the insertion point between the characters shown there.
  const std::size_t under = field->insertionPointNearest(area.midX());
  EXPECT_NEAR(field->insertionX(under), area.midX(), field->font.pointSize());
  EXPECT_GT(under, 20u) << "a character of the moved text, not of its start";
  ASSERT_TRUE(person_->tapAt(field->convertPointTo({area.midX(), 17}, nullptr)));
  ASSERT_TRUE(person_->type("|"));
  EXPECT_EQ(field->text().find('|'), under);
  ASSERT_TRUE(field->resignFirstResponder());
  EXPECT_DOUBLE_EQ(field->textScroll(), 0) << "at rest the start shows";
}

// The review's text box is a field over several lines: typed past its height it scrolls so the
// insertion point stays in sight; the arrows, Home and End move the insertion point and typing goes there;
// Backspace and Delete take the character before and after it; pasted control characters are dropped
// (line breaks kept, a CR LF pair as one).
TEST_F(ControlsTest, ATextBoxKeepsItsInsertionPointInSightAndTakesTheCaretKeys) {
  using Key = DesktopInput::Key;
  auto box = add<TextView>(Rect(12, 100, 351, 152));
  box->setAccessibilityIdentifier("box");
  std::string words;
  while (words.size() < 400) words += "listening to a long chapter ";
  words.resize(400);
  ASSERT_TRUE(person_->typeInto(*box, words));
  const auto inSight = [&] {
    const Rect caret = box->caretRect();
    const double top = box->contentOffset().y;
    return caret.minY() >= top && caret.maxY() <= top + box->bounds().height();
  };
  EXPECT_GT(box->contentOffset().y, 0) << "the text scrolled";
  EXPECT_TRUE(inSight());
  EXPECT_EQ(box->selectedRange().location, 400u);

  // Up past the first line goes to the text's start (Home goes to the start of the insertion point's line).
  for (int i = 0; i < 30 && box->selectedRange().location > 0; ++i) person_->pressKey(Key::Up);
  EXPECT_EQ(box->selectedRange().location, 0u);
  EXPECT_TRUE(inSight()) << "going up scrolls back to the start";
  EXPECT_EQ(box->contentOffset().y, box->minimumContentOffset().y);
  ASSERT_TRUE(person_->type("X"));
  EXPECT_EQ(box->text().substr(0, 2), "Xl");
  for (int i = 0; i < 30 && box->selectedRange().location < box->text().size(); ++i) person_->pressKey(Key::Down);
  EXPECT_EQ(box->selectedRange().location, box->text().size());
  EXPECT_TRUE(inSight());
  person_->pressKey(Key::Left);
  person_->pressKey(Key::Left);
  ASSERT_TRUE(person_->type("Y"));
  person_->pressKey(Key::Right);
  person_->pressKey(Key::Delete);
  // "Y" went in before the last two characters; Delete took the last one.
  EXPECT_EQ(box->text().substr(box->text().size() - 3), words.substr(397, 1) + "Y" + words.substr(398, 1));
  ASSERT_TRUE(person_->deleteBackward());
  EXPECT_EQ(box->text().substr(box->text().size() - 2), words.substr(397, 1) + "Y");
  // A line up and back down comes back to the same place.
  const std::size_t here = box->selectedRange().location;
  person_->pressKey(Key::Up);
  EXPECT_LT(box->selectedRange().location, here);
  person_->pressKey(Key::Down);
  EXPECT_EQ(box->selectedRange().location, here);

  box->setText("");
  Clipboard::general().setText("one\a\x1b\x01 two\r\nthree\ttab");
  person_->pressKey(Key::Paste);
  EXPECT_EQ(box->text(), "one two\nthree tab");
  EXPECT_FALSE(box->insertText("\a\x1b")) << "nothing a text box holds";
}

// The text box selects as a field does, over its lines: Shift with the arrows, Home and End (the
// insertion point's line) grows the selection; typing, Backspace, Cut and Paste replace it; Copy takes
// it; an arrow without Shift collapses it to its side. Each case starts from the whole text typed
// (insertion point at the end) with "ten" on the clipboard.
TEST_F(ControlsTest, ATextBoxSelectsByTheKeysAsAFieldDoes) {
  using Key = DesktopInput::Key;
  struct Press {
    Key key;
    bool shift = false;
    std::string typed = {};  // typed instead of a key when not empty
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    TextRange selected;
    std::string text;
    std::string clipboard;
  };
  const std::string three = "one two\nthree four\nfive six";
  const Press shiftLeft{Key::Left, true}, shiftHome{Key::Home, true};
  const auto typing = [](std::string text) { return Press{Key::Space, false, std::move(text)}; };
  const std::vector<Case> cases = {
      {"shift+left thrice", {shiftLeft, shiftLeft, shiftLeft}, {24, 3}, three, "ten"},
      {"shift+home: the line's start", {shiftHome}, {19, 8}, three, "ten"},
      {"up, home", {{Key::Up}, {Key::Home}}, {8, 0}, three, "ten"},
      {"up, home, end", {{Key::Up}, {Key::Home}, {Key::End}}, {18, 0}, three, "ten"},
      {"up, home, shift+end", {{Key::Up}, {Key::Home}, {Key::End, true}}, {8, 10}, three, "ten"},
      {"home, shift+up", {{Key::Home}, {Key::Up, true}}, {8, 11}, three, "ten"},
      {"shift+home, left collapses to the start", {shiftHome, {Key::Left}}, {19, 0}, three, "ten"},
      {"shift+home, right collapses to the end", {shiftHome, {Key::Right}}, {27, 0}, three, "ten"},
      {"shift+home, copy", {shiftHome, {Key::Copy}}, {19, 8}, three, "five six"},
      {"shift+home, typing replaces", {shiftHome, typing("seven")}, {24, 0},
       "one two\nthree four\nseven", "ten"},
      {"shift+left, backspace", {shiftLeft, shiftLeft, shiftLeft, shiftLeft, {Key::Backspace}}, {23, 0},
       "one two\nthree four\nfive", "ten"},
      {"shift+home, paste replaces", {shiftHome, {Key::Paste}}, {22, 0}, "one two\nthree four\nten", "ten"},
      {"select all, cut", {{Key::SelectAll}, {Key::Cut}}, {0, 0}, "", three},
      {"select all, shift+left", {{Key::SelectAll}, shiftLeft}, {0, 26}, three, "ten"},
  };
  auto box = add<TextView>(Rect(12, 100, 351, 152));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box->setText("");
    Clipboard::general().setText("ten");
    ASSERT_TRUE(person_->typeInto(*box, three));
    for (const auto& p : c.presses) {
      if (!p.typed.empty()) {
        ASSERT_TRUE(person_->type(p.typed));
      } else {
        person_->pressKey(p.key, {.shift = p.shift});
      }
    }
    EXPECT_EQ(box->selectedRange().location, c.selected.location);
    EXPECT_EQ(box->selectedRange().length, c.selected.length);
    EXPECT_EQ(box->text(), c.text);
    EXPECT_EQ(Clipboard::general().text().value_or(""), c.clipboard);
  }

  // A line the box wraps: Home and End go to the ends of the line as it shows, not of the paragraph.
  std::string words;
  while (words.size() < 120) words += "listening to a long chapter ";
  box->setText("");
  ASSERT_TRUE(person_->typeInto(*box, words));
  const Rect last = box->caretRect();
  person_->pressKey(Key::Home);
  const std::size_t lineStart = box->selectedRange().location;
  EXPECT_GT(lineStart, 0u) << "the start of the last line shown, not of the text";
  EXPECT_DOUBLE_EQ(box->caretRect().minX(), box->textOrigin().x);
  EXPECT_DOUBLE_EQ(box->caretRect().minY(), last.minY());
  person_->pressKey(Key::End, {.shift = true});
  EXPECT_EQ(box->selectedRange().location, lineStart);
  EXPECT_EQ(box->selectedRange().length, words.size() - lineStart);
  for (int i = 0; i < 10; ++i) person_->pressKey(Key::Up);
  person_->pressKey(Key::End);
  EXPECT_LT(box->selectedRange().location, lineStart) << "the end of the first line, which wraps";
  EXPECT_GT(box->selectedRange().location, 0u);
  EXPECT_DOUBLE_EQ(box->caretRect().minY(), box->textOrigin().y) << "still on the first line";
}

class Updater : public SearchResultsUpdating, public SearchBarDelegate {
 public:
  void updateSearchResultsForSearchController(SearchController& c) override { texts.push_back(c.searchBar()->text()); }
  void searchBarSearchButtonClicked(SearchBar& bar) override {
    searched = true;
    bar.resignFirstResponder();
  }
  void selectedScopeButtonIndexDidChange(SearchBar&, std::int64_t i) override { scope = i; }
  std::vector<std::string> texts;
  bool searched = false;
  std::int64_t scope = -1;
};

TEST_F(ControlsTest, SearchControllerAsksItsUpdaterAndTheBarItsDelegate) {
  auto search = std::make_shared<SearchController>();
  auto updater = std::make_shared<Updater>();
  search->setSearchResultsUpdater(updater);
  auto bar = search->searchBar();
  bar->setDelegate(updater);
  bar->setScopeButtonTitles({"Title", "Author"});
  bar->setShowsScopeBar(true);
  bar->setFrame(Rect(0, 100, 390, 100));
  window_->addSubview(bar);
  ASSERT_TRUE(person_->typeInto(*bar, "ab"));
  EXPECT_TRUE(search->isActive());
  EXPECT_EQ(updater->texts, (std::vector<std::string>{"", "a", "ab"}));
  ASSERT_TRUE(person_->pressReturn());
  EXPECT_TRUE(updater->searched);
  EXPECT_FALSE(bar->isFirstResponder());
  ASSERT_TRUE(person_->tapAt(bar->scopeBar()->convertPointTo({300, 16}, nullptr)));
  EXPECT_EQ(updater->scope, 1);
  bar->cancelButtonClicked();
  EXPECT_FALSE(search->isActive());
  EXPECT_EQ(bar->text(), "");
}

TEST_F(ControlsTest, ToolbarItemsRefreshControlLabelsAndTextViews) {
  // Bar button items: system, titled and custom, each with the view a bar shows for it.
  int done = 0;
  auto doneItem = BarButtonItem::withSystemItem(BarButtonSystemItem::Done, [&](BarButtonItem&) { ++done; });
  auto trash = BarButtonItem::withSystemItem(BarButtonSystemItem::Trash);
  auto titled = BarButtonItem::withTitle("Sort", BarButtonItemStyle::Plain);
  auto custom = BarButtonItem::withCustomView(std::make_shared<Switch>());
  auto toolbar = add<Toolbar>(Rect(0, 700, 390, 44));
  toolbar->setItems({doneItem, BarButtonItem::withSystemItem(BarButtonSystemItem::FlexibleSpace), trash, titled, custom});
  toolbar->layoutIfNeeded();
  EXPECT_EQ(doneItem->title(), "Done");
  EXPECT_EQ(trash->view()->accessibilityLabel(), "Delete");
  EXPECT_EQ(custom->view(), custom->customView());
  EXPECT_GT(trash->view()->frame().minX(), doneItem->view()->frame().maxX() + 100);  // pushed right by the space
  ASSERT_TRUE(person_->tapTitle("Done"));
  EXPECT_EQ(done, 1);
  doneItem->setEnabled(false);
  person_->tapTitle("Done");
  EXPECT_EQ(done, 1);

  // Pulling a table far enough down fires its refresh control once.
  auto table = add<TableView>(Rect(0, 100, 390, 500));
  auto refresh = std::make_shared<RefreshControl>();
  int refreshes = 0;
  refresh->addTarget(nullptr, [&](Control&, const Event*) { ++refreshes; }, ValueChanged);
  table->setRefreshControl(refresh);
  ASSERT_TRUE(person_->scroll(*table, -250));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refresh->isRefreshing());
  refresh->endRefreshing();
  EXPECT_EQ(table->contentOffset().y, 0);

  // A label shrinks its font to fit down to its minimum scale factor.
  auto label = add<Label>(Rect(0, 0, 100, 30));
  label->setFont(Font::systemFont(20));
  label->setText("A rather long title for a narrow label");
  EXPECT_EQ(label->displayedFont().pointSize(), 20);
  label->setAdjustsFontSizeToFitWidth(true);
  label->setMinimumScaleFactor(0.5);
  EXPECT_EQ(label->displayedFont().pointSize(), 10);
  label->setText("Short");
  EXPECT_EQ(label->displayedFont().pointSize(), 20);
  label->sizeToFit();
  EXPECT_EQ(label->frame().size, label->intrinsicContentSize());

  // A text view asks its delegate before each change.
  struct Limit : TextViewDelegate {
    bool shouldChangeTextInRange(TextView& v, TextRange, const std::string& s) override {
      return v.text().size() + s.size() <= 5;
    }
    void textViewDidChange(TextView&) override { ++changes; }
    int changes = 0;
  };
  auto limit = std::make_shared<Limit>();
  auto textView = add<TextView>(Rect(0, 300, 300, 100));
  textView->setDelegate(limit);
  ASSERT_TRUE(person_->typeInto(*textView, "review text"));
  EXPECT_EQ(textView->text(), "revie");
  EXPECT_EQ(limit->changes, 5);
  EXPECT_TRUE(Keyboard::isVisible());
  window_->endEditing(true);
  EXPECT_FALSE(Keyboard::isVisible());
}

TEST_F(ControlsTest, AssetsAndSystemSymbols) {
  EXPECT_EQ(Assets::imageNamed("default_cover"), nullptr);
  Assets::registerImage("default_cover", [] {
    return ImageRenderer(Size{10, 15}, 2).image([](GraphicsContext& c) { c.fillRect(Rect(0, 0, 10, 15)); });
  });
  auto cover = Assets::imageNamed("default_cover");
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(cover, Assets::imageNamed("default_cover"));
  EXPECT_EQ(cover->size(), (Size{10, 15}));
  Assets::registerColor("plCameoBackground", Color::rgb255(10, 20, 30));
  EXPECT_EQ(Assets::colorNamed("plCameoBackground"), Color::rgb255(10, 20, 30));
  EXPECT_FALSE(Assets::colorNamed("missing").has_value());
  auto share = Assets::systemImageNamed("square.and.arrow.up", 18);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->renderingMode(), ImageRenderingMode::AlwaysTemplate);
  EXPECT_EQ(Assets::systemImageNamed("no.such.symbol"), nullptr);
  // An asset file of the main bundle, at the screen's scale when there is one.
  char pattern[] = "/tmp/uikit-assets-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto picture = ImageRenderer(Size{4, 6}, 3).image([](GraphicsContext& c) { c.fillRect(Rect(0, 0, 4, 6)); });
  const auto png = encodePNG(*picture);
  std::ofstream(dir + "/starFilled@3x.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                   static_cast<std::streamsize>(png.size()));
  Bundle::setMainBundlePath(dir);
  auto star = Assets::imageNamed("starFilled");
  Bundle::setMainBundlePath("");
  std::filesystem::remove_all(dir);
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->size(), (Size{4, 6}));
  EXPECT_EQ(star->scale(), 3);
  // A button with only the symbol reads as its name.
  auto button = add<Button>(ButtonType::System, Rect(300, 40, 50, 50));
  button->setImage(share);
  EXPECT_EQ(button->accessibilityLabel(), "square.and.arrow.up");
  auto imageView = add<ImageView>(std::shared_ptr<Object>(share));
  EXPECT_TRUE(imageView->drawsTinted());
  imageView->setContentMode(ContentMode::ScaleAspectFit);
  imageView->setFrame(Rect(0, 0, 100, 100));
  EXPECT_NEAR(imageView->imageRect().height(), 100, 1e-9);
}

}  // namespace
}  // namespace platform
