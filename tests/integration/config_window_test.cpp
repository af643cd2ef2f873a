// The configurator window on the Qt offscreen platform, driven like a user would.
#include "configurator/config_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWheelEvent>
#include <QSlider>

#include "fakes/fakes.h"
#include "net/network_manager.h"
#include "support/library_fixture.h"
#include "support/offscreen_app.h"
#include "telemetry/subscription_hub.h"
#include "wallpaper/wallpaper.h"

namespace quor {
namespace {

using nlohmann::json;

// The tests hold no pointer to the Qt window, so they look it up by title among the application's
// top-level widgets. The result is null when no window bears that title, which is why callers
// assert on it before use.
QWidget* ConfigWindowWidget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == kConfigWindowTitle) return widget;
  }
  return nullptr;
}

// Joins a real Wallpaper and a real ConfigWindow over the Qt view, with fakes around them, and
// starts from a wallpaper whose stored values hold just look.speed = 10. Tests act on the Qt
// controls and read the effect back through wallpaper_.ConfigValues().
class ConfigWindowTest : public test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    // Qt allows no widget before a QApplication exists, so this comes ahead of the view.
    test::OffscreenApplication();
    view_ = platform::CreateConfigWindowView();
    window_ = std::make_unique<ConfigWindow>(wallpaper_, *view_, &shell_);
    // Wallpaper gets raw pointers here; window_ has to be built first, and the fixture keeps
    // ownership.
    wallpaper_.Initialize({.background = &background_, .configurator = window_.get(), .launcher = &launcher_,
                           .subscriptions = &hub_, .network = &network_});
    WallpaperInfo live;
    live.name = "Aurora";
    live.path = root_.path() / "aurora.win";
    // Stored before SetWallpaper, so the values are already on disk under this path when the
    // wallpaper becomes current.
    ASSERT_TRUE(SetWallpaperConfig(live.path.string(), json{{"look", {{"speed", 10}}}}));
    wallpaper_.SetWallpaper(live);
    // Nested sections become nested keys in the values: the city is found at look.words.city.
    // There is one control of each kind the tests search for, which lets Find go by type alone.
    wallpaper_.SetConfigDefinition(json::parse(R"([
      {"type": "section", "name": "look", "label": "Look", "children": [
        {"type": "range", "name": "speed", "label": "Speed", "min": 0, "max": 100, "step": 5},
        {"type": "color", "name": "tint", "label": "Tint"},
        {"type": "section", "name": "words", "label": "Words", "children": [
          {"type": "string_multiline", "name": "text", "label": "Text"},
          {"type": "select", "name": "city", "label": "City", "options": ["Oslo", "Zürich", "Kraków"]}
        ]}
      ]},
      {"type": "section", "name": "more", "label": "More", "children": [
        {"type": "boolean", "name": "on", "label": "On"}
      ]}
    ])"));
  }
  void TearDown() override {
    // The window was built on a reference to the view, so it goes first, and both are gone before
    // the library underneath is torn down.
    window_.reset();
    view_.reset();
    LibraryFixture::TearDown();
  }
  template <typename T>
  T* Find() {
    // Looked up on each call, because controls can be rebuilt when the window is shown again and
    // an earlier pointer may then be stale.
    QWidget* window = ConfigWindowWidget();
    return window == nullptr ? nullptr : window->findChild<T*>();
  }

  test::FakeShell shell_;
  test::FakeBackground background_;
  test::FakeLauncher launcher_;
  NetworkManager network_;
  SubscriptionHub hub_{[](const std::string&) {}};
  Wallpaper wallpaper_;
  // Declared before window_, so that even without TearDown the view would be destroyed after the
  // window that refers to it.
  std::unique_ptr<platform::ConfigWindowView> view_;
  std::unique_ptr<ConfigWindow> window_;
};

TEST_F(ConfigWindowTest, ControlsFollowTheDefinitionAndEveryEditIsStored) {
  window_->Show();
  QWidget* window = ConfigWindowWidget();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  std::vector<std::string> headings;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    const QString text = label->text();
    // Control captions such as "Speed" are labels too, so just the expected headings are gathered;
    // one shown twice would fail the match below.
    if (text == "Parameters" || text == "Look" || text == "Words" || text == "More") headings.push_back(text.toStdString());
  }
  EXPECT_THAT(headings, ::testing::UnorderedElementsAre("Parameters", "Look", "Words", "More"));

  QSlider* slider = Find<QSlider>();
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->value(), 2) << "10 in steps of 5";
  // The slider counts steps, not units: position 6 gives 0 + 6 * 5 = 30, stored as a
  // floating-point number although the definition is written in integers.
  slider->setValue(6);
  const json speed = wallpaper_.ConfigValues()["look"]["speed"];
  EXPECT_TRUE(speed.is_number_float());
  EXPECT_EQ(speed.get<double>(), 30.0);

  Find<QColorDialog>()->setCurrentColor(QColor(0, 255, 0));
  // Colours are stored as a signed 32-bit ARGB number: opaque green is 0xFF00FF00 = 4278255360,
  // and less 2^32 that is -16711936.
  EXPECT_EQ(wallpaper_.ConfigValues()["look"]["tint"], -16711936);

  Find<QPlainTextEdit>()->setPlainText("first line\nsecond line");
  EXPECT_EQ(wallpaper_.ConfigValues()["look"]["words"]["text"], "first line\nsecond line");

  Find<QComboBox>()->setCurrentIndex(1);
  EXPECT_EQ(wallpaper_.ConfigValues()["look"]["words"]["city"], "Zürich");
  // Read back by path rather than through wallpaper_, which shows that the edit reached the store
  // without any separate save.
  EXPECT_EQ(GetWallpaperConfig((root_.path() / "aurora.win").string())["look"]["words"]["city"], "Zürich");

  // Reopened: built again from the stored values.
  window_->Hide();
  // Lets Qt handle the events that hiding may have posted. The widget itself has to outlive Hide,
  // as the same pointer is used next.
  QApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  window_->Show();
  EXPECT_EQ(Find<QComboBox>()->currentIndex(), 1);
  EXPECT_EQ(Find<QPlainTextEdit>()->toPlainText(), "first line\nsecond line");
  EXPECT_EQ(Find<QSlider>()->value(), 6);
}

TEST_F(ConfigWindowTest, TheWheelGoesOnToThePageUnlessTheControlHasTheFocus) {
  window_->Show();
  QWidget* window = ConfigWindowWidget();
  ASSERT_NE(window, nullptr);
  QSlider* slider = Find<QSlider>();
  QComboBox* combo = Find<QComboBox>();
  ASSERT_TRUE(slider && combo);
  // No city is stored, so the starting index is remembered instead of assumed.
  const int city = combo->currentIndex();
  // Accepted: the control took the turn. Ignored: it goes on to the parents, the scroll area.
  const auto turn = [](QWidget* under) {
    const QPointF at(under->width() / 2.0, under->height() / 2.0);
    // An angle delta of -120 is one notch of an ordinary wheel, turned towards the user.
    QWheelEvent wheel(at, under->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(under, &wheel);
    return wheel.isAccepted();
  };
  for (QWidget* control : std::initializer_list<QWidget*>{slider, combo}) {
    // Showing the window may have focused one of the controls, which would make it take the turn.
    control->clearFocus();
    EXPECT_FALSE(turn(control)) << control->metaObject()->className();
    // StrongFocus covers Tab and click; Qt's WheelFocus would add the wheel to them.
    EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus) << "a wheel would hand it the focus";
  }
  EXPECT_EQ(slider->value(), 2);
  EXPECT_EQ(combo->currentIndex(), city);
  EXPECT_EQ(wallpaper_.ConfigValues()["look"]["speed"], 10) << "nothing stored";

  // Chosen by the user (focus), the control takes the wheel as usual.
  window->activateWindow();
  // A widget has the focus only while its window is active, so the activation must be processed
  // before setFocus can be checked.
  QApplication::processEvents();
  slider->setFocus();
  ASSERT_TRUE(slider->hasFocus());
  EXPECT_TRUE(turn(slider));
  // How many steps one notch makes depends on Qt's scroll settings, so any change will do.
  EXPECT_NE(slider->value(), 2);
}

TEST_F(ConfigWindowTest, TheHeaderNamesTheWallpaperAndDescriptionsUseTheCardsWidth) {
  wallpaper_.SetConfigDefinition(json::parse(R"([
    {"type": "boolean", "name": "on", "label": "On",
     "description": "A description long enough to need a whole line of the card to be read in one go"}
  ])"));
  window_->Show();
  QWidget* window = ConfigWindowWidget();
  ASSERT_NE(window, nullptr);
  auto* name = window->findChild<QLabel*>("wallpaperName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "Aurora");
  window->resize(kConfigWindowWidth, kConfigWindowHeight);
  window->show();
  // Widths are final only after the layout has run for the new size.
  QApplication::processEvents();
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->text().startsWith("A description")) {
      EXPECT_GT(label->width(), 400) << "squeezed into a column";
    }
  }
}

// What the user sees on the swatch is the colour stored; the picker closes again.
TEST_F(ConfigWindowTest, TheSwatchShowsTheChosenColourAndThePickerCloses) {
  window_->Show();
  QWidget* window = ConfigWindowWidget();
  ASSERT_NE(window, nullptr);
  auto* swatch = window->findChild<QPushButton*>("swatch");
  auto* panel = window->findChild<QWidget*>("picker");
  auto* done = window->findChild<QPushButton*>("pickerDone");
  ASSERT_TRUE(swatch && panel && done);
  // Reads the middle pixel of the swatch as drawn, not a property of it, so a style that paints
  // over the colour would be noticed. The name has the form #rrggbb, without alpha.
  const auto centre = [&] {
    const QImage shot = swatch->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2).name();
  };
  swatch->click();
  EXPECT_FALSE(panel->isHidden());
  for (const QColor colour : {QColor(255, 0, 0), QColor(18, 52, 86), QColor(255, 255, 255)}) {
    Find<QColorDialog>()->setCurrentColor(colour);
    EXPECT_EQ(centre(), colour.name()) << "open";
  }
  EXPECT_EQ(wallpaper_.ConfigValues()["look"]["tint"], EncodeColour(255, 255, 255, 255));
  done->click();
  EXPECT_FALSE(swatch->isChecked());
  EXPECT_TRUE(panel->isHidden());
  EXPECT_EQ(centre(), "#ffffff") << "closed";
  // Escape in the picker closes the card, and the picker is there again next time.
  swatch->click();
  // QDialog treats Escape as reject(), which hides the dialog itself and not just the panel around
  // it; the last check makes sure reopening shows it again.
  Find<QColorDialog>()->reject();
  EXPECT_TRUE(panel->isHidden());
  swatch->click();
  EXPECT_FALSE(Find<QColorDialog>()->isHidden());
}

// A stored value shows as stored, whatever the steps; ranges wider than a slider's positions
// still reach both ends in whole steps.
TEST_F(ConfigWindowTest, TheSliderShowsItsValueAndCopesWithAnyRange) {
  struct Case {
    double min, max, step, stored;
    const char* shown;
    int movedTo;  // -1: the last position
    double stores;
  };
  // In turn: a value between steps (7.9 / 5 = 1.58); 1e10 steps, more than an int can count; 4e12
  // steps from a negative minimum; and a step that binary fractions cannot hold exactly. Each
  // movedTo differs from the position shown, since QSlider reports a change only when its value
  // changes.
  const Case cases[] = {
      {0, 100, 5, 7.9, "7.9", 3, 15},
      {0, 1e10, 1, 20, "20", -1, 1e10},
      {-1e12, 1e12, 0.5, 0, "0", 0, -1e12},
      {0, 1, 0.1, 0.3, "0.3", 7, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    wallpaper_.StoreConfig(json{{"speed", c.stored}});
    wallpaper_.SetConfigDefinition(json::array(
        {json{{"type", "range"}, {"name", "speed"}, {"label", "Speed"}, {"min", c.min}, {"max", c.max}, {"step", c.step}}}));
    window_->Show();
    auto* slider = Find<QSlider>();
    auto* value = ConfigWindowWidget()->findChild<QLabel*>("sliderValue");
    ASSERT_TRUE(slider && value);
    EXPECT_EQ(value->text(), c.shown);
    // Compared exactly: placing the slider at the nearest position must not write a rounded value
    // back.
    EXPECT_EQ(wallpaper_.ConfigValues()["speed"].get<double>(), c.stored) << "showing changes nothing";
    // A step count that overflowed int could leave a maximum of zero or less.
    EXPECT_GT(slider->maximum(), 0);
    slider->setValue(c.movedTo < 0 ? slider->maximum() : c.movedTo);
    // The tolerance grows with the value: 1e-9 for 0.7, but 10 for 1e10.
    EXPECT_NEAR(wallpaper_.ConfigValues()["speed"].get<double>(), c.stores, 1e-9 * std::max(1.0, std::abs(c.stores)));
  }
}

TEST_F(ConfigWindowTest, NoValuesGivesOnlyTheMessage) {
  // Replaces the speed stored by SetUp while its definition stays in place, so a definition
  // without values is what leads to the message.
  wallpaper_.StoreConfig(json::object());
  window_->Show();
  EXPECT_THAT(shell_.Messages(), ::testing::ElementsAre("Live Wallpaper: No config set from wallpaper!"));
}

}  // namespace
}  // namespace quor
