// The configurator on Win32: one control of the right class per row of the core's view, and
// every change made as a user makes it (the control's own messages) hands over the update
// document the model gives for it, once; the window scrolls, follows a DPI change, is only
// ever hidden, and takes the dark look from the system's preference.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "configurator/config_view.h"
#include "platform/application.h"
#include "platform/windows/ui_controls_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace {

using nlohmann::json;

// The buffer starts zeroed, so a failed call, for example on a null window, gives an empty name
// and the comparison fails instead of reading rubbish.
std::wstring ClassOf(HWND window) {
  wchar_t name[64]{};
  ::GetClassNameW(window, name, 64);
  return name;
}

LONG_PTR StyleOf(HWND window) { return ::GetWindowLongPtrW(window, GWL_STYLE); }

int Width(HWND window) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  return rect.right - rect.left;
}

// Handles what is already queued and returns at once when the queue is empty; it never waits for a
// message still to come.
void Pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Rows: 0 heading, 1 boolean, 2 range, 3 colour, 4 nested heading, 5 string, 6 multi-line,
// 7 select, 8 file, 9 folder, 10 a row without control.
const json kDefinition = json::parse(R"([
  {"type": "section", "name": "look", "label": "Look", "children": [
    {"type": "boolean", "name": "on", "label": "Enabled", "description": "Turns it on"},
    {"type": "range", "name": "speed", "label": "Speed", "min": 0, "max": 100, "step": 5, "value": 10},
    {"type": "colour", "name": "tint", "label": "Tint"},
    {"type": "section", "name": "more", "label": "More", "children": [
      {"type": "string", "name": "title", "label": "Title", "value": "hi"}]}]},
  {"type": "string_multiline", "name": "notes", "label": "Notes"},
  {"type": "select", "name": "mode", "label": "Mode", "options": ["Calm", "Wild", "Été"]},
  {"type": "file", "name": "picture", "label": "Picture"},
  {"type": "folder", "name": "dir", "label": "Folder"},
  {"name": "info", "label": "Just text", "description": "No control here"}
])");
// Only "on", "tint" and "mode" have a stored value; speed and title are left out, so those rows
// must fall back on the definition's 10 and "hi". The tint is a signed 32-bit number: -16776961
// has the bits 0xFF0000FF.
const json kValues = json::parse(R"({"look": {"on": false, "tint": -16776961}, "mode": "Wild"})");

class ConfigWindowTest : public ::testing::Test {
 protected:
  // The new window is made before the assignment destroys an old one. A test that opens twice must
  // reset window_ in between, or two windows of the same class exist for a moment.
  void Open(bool dark = false, const json& definition = kDefinition) {
    window_ = win32::MakeConfigWindow(dark);
    Show(definition);
  }
  // Each call builds the view from kValues again, so edits made earlier in a test are not carried
  // over. updates_ is not cleared: its size counts the whole test.
  void Show(const json& definition = kDefinition) {
    view_ = BuildConfigView(definition, kValues);
    view_.wallpaperName = "Test wallpaper";
    window_->Show(view_, [this](const json& update) { updates_.push_back(update); });
  }
  // The windows are looked up by class on every call, hidden ones included, so nothing here
  // depends on the view object exposing its handles. A null frame would make the panel search
  // start at the desktop, hence the checks for null at the start of tests.
  HWND Frame() const { return ::FindWindowW(win32::kConfigWindowClass, nullptr); }
  HWND Panel() const { return ::FindWindowExW(Frame(), nullptr, win32::kConfigRowsClass, nullptr); }
  // A control's id is a base plus its row's index in view_.rows. The result is null for a row that
  // has no control.
  HWND Control(int row) const { return ::GetDlgItem(Panel(), win32::kRowControlId + row); }
  // Throws for an index out of range, and for a row that is a heading or a fault rather than a
  // card, which ends the test with a failure.
  const ConfigCard& Card(int row) const { return std::get<ConfigCard>(view_.rows.at(static_cast<std::size_t>(row))); }

  // The characters are sent, not posted: each one is handled before the next, so the updates are
  // already recorded on return and no message loop or focus is needed.
  void Type(HWND edit, std::wstring_view keys) {
    for (const wchar_t key : keys) ::SendMessageW(edit, WM_CHAR, key, 1);
  }

  std::unique_ptr<ConfigWindowView> window_;
  ConfigView view_;
  std::vector<json> updates_;
};

TEST_F(ConfigWindowTest, EveryRowGetsOneWindowOfItsKind) {
  Open();
  ASSERT_NE(Frame(), nullptr);
  EXPECT_TRUE(::IsWindowVisible(Frame()));
  EXPECT_EQ(win32::WindowText(Frame()), L"Tarvane Quor Live Wallpaper Configurator");
  // Sections count as rows and their children follow them directly, so the six top-level entries
  // and the five nested ones make 11. The row numbers below rest on this.
  ASSERT_EQ(view_.rows.size(), 11u);

  struct Expected {
    int row;
    std::wstring className;
    LONG_PTR styleBits;  // all of these must be set
  };
  const Expected expected[] = {
      {0, L"Static", 0},                                     // heading "Look"
      {1, L"Button", BS_AUTOCHECKBOX},                       // boolean
      {2, TRACKBAR_CLASSW, 0},                               // range
      {3, L"Button", BS_OWNERDRAW},                          // colour swatch
      {4, L"Static", 0},                                     // heading "More"
      {5, L"Edit", 0},                                       // string
      {6, L"Edit", ES_MULTILINE | ES_WANTRETURN},            // multi-line
      {7, L"ComboBox", CBS_DROPDOWNLIST},                    // select
      {8, L"Button", BS_PUSHBUTTON},                         // file
      {9, L"Button", BS_PUSHBUTTON},                         // folder
  };
  for (const auto& [row, className, bits] : expected) {
    SCOPED_TRACE(row);
    HWND control = Control(row);
    ASSERT_NE(control, nullptr);
    // Window class names do not depend on case, and the system may report another spelling than
    // the one used to create the control.
    EXPECT_EQ(_wcsicmp(ClassOf(control).c_str(), className.c_str()), 0) << ClassOf(control);
    // Where the expected bits are 0, as for the headings and also BS_PUSHBUTTON, this holds for
    // any style and the class name decides.
    EXPECT_EQ(StyleOf(control) & bits, bits);
    EXPECT_TRUE(::IsWindowVisible(control));
  }
  // The loop only asks for bits that must be set; that the single-line box lacks this one needs
  // its own check.
  EXPECT_EQ(StyleOf(Control(5)) & ES_MULTILINE, 0);
  EXPECT_EQ(Control(10), nullptr) << "a row of unknown type has no control";
  EXPECT_EQ(win32::WindowText(::GetDlgItem(Panel(), win32::kRowLabelId + 10)), L"Just text");

  // What the model holds is what the controls show.
  EXPECT_EQ(win32::WindowText(Control(0)), L"Look");
  EXPECT_EQ(::SendMessageW(Control(1), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  // The trackbar counts steps, not values: (100 - 0) / 5 gives 20 positions, and the value 10
  // stands at position 10 / 5 = 2. The text beside it shows the value itself.
  EXPECT_EQ(::SendMessageW(Control(2), TBM_GETRANGEMAX, 0, 0), 20);
  EXPECT_EQ(::SendMessageW(Control(2), TBM_GETPOS, 0, 0), 2);
  EXPECT_EQ(win32::WindowText(::GetDlgItem(Panel(), win32::kSliderValueId + 2)), L"10");
  EXPECT_EQ(win32::WindowText(Control(5)), L"hi");
  EXPECT_EQ(::SendMessageW(Control(7), CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(::SendMessageW(Control(7), CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(win32::WindowText(Control(8)), L"Select File");
  EXPECT_EQ(win32::WindowText(Control(9)), L"Select Folder");
  EXPECT_TRUE(updates_.empty()) << "filling the controls sends nothing";
}

TEST_F(ConfigWindowTest, EachUserChangeSendsTheModelsUpdateOnce) {
  Open();
  ASSERT_NE(Panel(), nullptr);

  ::SendMessageW(Control(1), BM_CLICK, 0, 0);
  ASSERT_EQ(updates_.size(), 1u);
  // Compared twice: with the model's own edit, to show that the window passes it on unchanged, and
  // with a literal, to fix the nesting under the section's name.
  EXPECT_EQ(updates_.back(), *BooleanEdit(Card(1), true));
  EXPECT_EQ(updates_.back(), json::parse(R"({"look": {"on": true}})"));

  // A drag to position 6 (30), then the end of the drag at the same place.
  ::SendMessageW(Control(2), TBM_SETPOS, TRUE, 6);
  ::SendMessageW(Panel(), WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 6), reinterpret_cast<LPARAM>(Control(2)));
  ::SendMessageW(Panel(), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(Control(2)));
  // TBM_SETPOS does not notify the parent, so the scroll messages are sent by hand. Position 6
  // means 0 + 6 * 5 = 30; the end of the drag finds the same value and must not add a third
  // update.
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_.back(), *RangeEdit(Card(2), 30.0));
  // The JSON library treats 30 and 30.0 as equal, so the comparison above would not notice an
  // integer; the stored type is checked separately.
  EXPECT_TRUE(updates_.back()["look"]["speed"].is_number_float());
  EXPECT_EQ(win32::WindowText(::GetDlgItem(Panel(), win32::kSliderValueId + 2)), L"30");

  ::SendMessageW(Control(7), CB_SETCURSEL, 2, 0);
  ::SendMessageW(Panel(), WM_COMMAND, MAKEWPARAM(win32::kRowControlId + 7, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(Control(7)));
  // CB_SETCURSEL sends no CBN_SELCHANGE either, so the test sends it. Index 2 is the option with
  // accents, which must survive the way from the control's UTF-16 to the document's UTF-8.
  ASSERT_EQ(updates_.size(), 3u);
  EXPECT_EQ(updates_.back(), json::parse(R"({"mode": "Été"})"));

  ::SendMessageW(Control(5), EM_SETSEL, 2, 2);
  // The caret was put after the two characters of "hi"; without that the "!" could land in front
  // of them.
  Type(Control(5), L"!");
  ASSERT_EQ(updates_.size(), 4u);
  EXPECT_EQ(updates_.back(), *TextEdit(Card(5), "hi!"));

  // Two lines typed into the multi-line box are stored joined by one "\n".
  Type(Control(6), L"a\rb");
  // Three keys on top of the four updates so far. The carriage return is the Enter key, for which
  // an edit control stores "\r\n"; the document must hold "\n" alone.
  ASSERT_EQ(updates_.size(), 7u) << "one update per keystroke";
  EXPECT_EQ(updates_.back(), json::parse(R"({"notes": "a\nb"})"));
}

// In the program's own loop, Tab moves on to the next control, as in a dialog, and changes
// nothing.
TEST_F(ConfigWindowTest, TabMovesToTheNextControlInTheProgramsLoop) {
  auto application = CreateApplication();
  Open();
  ::SetForegroundWindow(Frame());
  ::SetFocus(Control(1));
  // Tab moves relative to the focused control, so the test means nothing unless the check box
  // really has the focus.
  ASSERT_EQ(::GetFocus(), Control(1));
  ::PostMessageW(Control(1), WM_KEYDOWN, VK_TAB, 1);
  ::PostMessageW(Control(1), WM_KEYUP, VK_TAB, static_cast<LPARAM>(0xC0000001));
  // The keys are posted because Tab is turned into a move by the loop that fetches messages; a
  // sent message would go straight to the check box. The delayed quit leaves the loop time to
  // handle them and then ends Run.
  application->PostDelayed(std::chrono::milliseconds(300), [&] { application->Quit(0); });
  application->Run();
  EXPECT_EQ(::GetFocus(), Control(2)) << "the trackbar follows the check box";
  EXPECT_TRUE(updates_.empty());
}

TEST_F(ConfigWindowTest, ShowingAgainReplacesTheRows) {
  Open();
  // Walks the sibling chain, so only the panel's direct children are counted.
  const auto children = [this] {
    int count = 0;
    for (HWND child = ::GetWindow(Panel(), GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
      ++count;
    }
    return count;
  };
  const int first = children();
  Show();
  // An equal count for the same definition shows that the old controls were destroyed; had they
  // stayed, it would have doubled.
  EXPECT_EQ(children(), first);
  Show(json::array({{{"type", "boolean"}, {"name", "x"}, {"label", "Only"}}}));
  EXPECT_EQ(children(), 2) << "one label and one check box";
  ::SendMessageW(Control(0), BM_CLICK, 0, 0);
  ASSERT_EQ(updates_.size(), 1u);
  // The entry is in no section, so its name stands at the top level of the update.
  EXPECT_EQ(updates_.back(), json::parse(R"({"x": true})"));
}

TEST_F(ConfigWindowTest, AnIllFormedEntryShowsItsFaultAfterTheGoodRows) {
  // The second entry's type is a number instead of a string. It must become a fault row and not
  // cost the good row before it.
  Open(false, json::parse(R"([{"type": "boolean", "name": "a", "label": "Good"}, {"type": 5}])"));
  ASSERT_EQ(view_.rows.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<ConfigFault>(view_.rows[1]));
  EXPECT_NE(Control(0), nullptr);
  EXPECT_EQ(win32::Narrow(win32::WindowText(Control(1))), std::get<ConfigFault>(view_.rows[1]).text);
}

TEST_F(ConfigWindowTest, ALongListScrolls) {
  json definition = json::array();
  for (int i = 0; i < 60; ++i) definition.push_back({{"type", "boolean"}, {"name", "b" + std::to_string(i)}});
  Open(false, definition);
  SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
  ASSERT_TRUE(::GetScrollInfo(Panel(), SB_VERT, &info));
  // Scroll positions run from 0 to nMax inclusive, so the content's length is nMax + 1; only when
  // that exceeds one page is there anything to scroll.
  EXPECT_GT(info.nMax + 1, static_cast<int>(info.nPage));

  RECT before, after;
  ::GetWindowRect(Control(0), &before);
  ::SendMessageW(Panel(), WM_VSCROLL, SB_PAGEDOWN, 0);
  ::GetWindowRect(Control(0), &after);
  EXPECT_LT(after.top, before.top);
  ::SendMessageW(Panel(), WM_VSCROLL, SB_BOTTOM, 0);
  // The panel's client rectangle starts at 0, 0 and is mapped to screen coordinates, both corners
  // at once, because GetWindowRect reports the control's place on the screen.
  RECT panel, last;
  ::GetClientRect(Panel(), &panel);
  ::MapWindowPoints(Panel(), nullptr, reinterpret_cast<POINT*>(&panel), 2);
  ::GetWindowRect(Control(59), &last);
  EXPECT_LE(last.bottom, panel.bottom) << "the last row can be scrolled into view";
  EXPECT_GE(last.top, panel.top);
}

TEST_F(ConfigWindowTest, SizesFollowTheWindowsDpi) {
  Open();
  const int slider = Width(Control(2));
  EXPECT_EQ(slider, 200) << "the slider, beside its value text";
  EXPECT_EQ(Width(Control(5)), 400);
  RECT frame;
  ::GetWindowRect(Frame(), &frame);
  // The message carries the rectangle the system proposes for the new DPI: 192 is twice 96, so the
  // frame doubles in both directions. The tolerance of 2 pixels below leaves room for rounding.
  RECT suggested{frame.left, frame.top, frame.left + 2 * (frame.right - frame.left),
                 frame.top + 2 * (frame.bottom - frame.top)};
  ::SendMessageW(Frame(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_NEAR(Width(Control(2)), 2 * slider, 2);
  // And back: nothing is left at the larger size.
  ::SendMessageW(Frame(), WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&frame));
  // Exact this time: sizes must be worked out anew for each DPI, since scaling the current ones
  // would let rounding errors add up.
  EXPECT_EQ(Width(Control(2)), slider);
}

TEST_F(ConfigWindowTest, ClosingOrHidingFromAnotherThreadOnlyHides) {
  Open();
  HWND frame = Frame();
  ::SendMessageW(frame, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(frame));
  EXPECT_FALSE(::IsWindowVisible(frame));
  Show();
  EXPECT_TRUE(::IsWindowVisible(frame));
  // This thread waits in join and handles no messages, so Hide must return without waiting for it.
  // Pump then runs whatever was left in the queue.
  std::thread([this] { window_->Hide(); }).join();
  Pump();
  EXPECT_TRUE(::IsWindow(frame));
  EXPECT_FALSE(::IsWindowVisible(frame));
}

// The theme is the user's app setting; Wine draws no dark theme, so what is checked is the
// setting's reading and the colours the window hands its controls.
TEST_F(ConfigWindowTest, TheDarkLookFollowsTheAppsThemeSetting) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  DWORD saved = 0, size = sizeof saved;
  // The setting belongs to the user running the tests, so it is saved first. The checks up to its
  // restoration are EXPECTs, because an ASSERT would return with the changed value still in place.
  const bool had = ::RegGetValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &saved,
                                  &size) == ERROR_SUCCESS;
  const auto set = [key](DWORD value) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &value, sizeof value);
  };
  set(0);
  EXPECT_TRUE(win32::AppsUseDarkTheme());
  set(1);
  EXPECT_FALSE(win32::AppsUseDarkTheme());
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
  EXPECT_FALSE(win32::AppsUseDarkTheme()) << "no setting is the light theme";
  // If there was no value before, the deletion above has already restored that state.
  if (had) set(saved);

  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    Open(dark);
    HDC dc = ::CreateCompatibleDC(nullptr);
    // Asks the panel as a static control does before it paints: the answer is left in the device
    // context as background and text colour, and can be read without drawing anything.
    const auto colours = [&](HWND child) {
      ::SendMessageW(Panel(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(child));
      return std::pair(::GetBkColor(dc), ::GetTextColor(dc));
    };
    const auto card = dark ? RGB(50, 50, 50) : RGB(253, 253, 253);
    const auto page = dark ? RGB(39, 39, 39) : RGB(249, 249, 249);
    const auto text = dark ? RGB(255, 255, 255) : RGB(26, 26, 26);
    EXPECT_EQ(colours(::GetDlgItem(Panel(), win32::kRowLabelId + 1)), std::pair(card, text)) << "a card's label";
    EXPECT_EQ(colours(Control(0)), std::pair(page, text)) << "a heading on the page";
    ::DeleteDC(dc);
    window_.reset();
  }
}

}  // namespace
}  // namespace quor::platform
