// The configurator window on Win32: a header, a scrolling panel and one card per entry,
// drawn from the core's view model with the shared look, sized by the window's DPI.
#include <windows.h>

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/config_window.h"
#include "platform/windows/ui_controls_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace win32 {
namespace {

namespace style = ui_style;

// Posted by Hide and handled by FrameProcedure exactly like WM_CLOSE.
constexpr UINT kHideMessage = WM_APP + 40;  // Hide from another thread
// A slider has whole-number positions; a range with more steps than this is walked in
// positions that each cover several steps (still landing on steps), instead of overflowing.
constexpr double kMostSliderPositions = 100000;
constexpr COLORREF kFaultColour = RGB(196, 43, 28);
// In a narrow window the control gives up width before the labels go below this.
constexpr int kLeastLabelsWidth = 160;

// The value as the user reads it: no trailing zeros, no exponent for everyday numbers.
std::wstring ValueText(double value) {
  // Twelve significant digits hide the rounding noise of binary fractions: 0.1 + 0.2 is stored as
  // 0.30000000000000004 and reads as 0.3.
  wchar_t text[64];
  std::swprintf(text, 64, L"%.12g", value);
  return text;
}

std::wstring WindowsLines(const std::string& utf8) {
  // The edit control breaks lines at "\r\n" only.
  std::wstring text;
  // "a\nb" becomes "a\r\nb".
  for (const wchar_t c : Widen(utf8)) {
    if (c == L'\n') text += L'\r';
    text += c;
  }
  return text;
}

// One row of the view on screen.
struct RowWindows {
  // Decides which of the fields below are in use. The window handles are plain values: Build
  // destroys the windows of the old rows before it drops the rows.
  enum class Kind { Heading, Card, Fault } kind = Kind::Card;
  // A copy of the view's card, so edits can be worked out after the view passed to Show is gone.
  ConfigCard card;         // Card only
  int level = 1;           // Heading only
  HWND text = nullptr;     // heading or fault text; the card's label
  HWND description = nullptr;
  HWND control = nullptr;
  HWND value = nullptr;    // a slider's value text
  // Slider
  double step = 1, stepsPerPosition = 1;
  // The position the slider was last known to have; OnSlider compares with it to tell a real move
  // from a repeated notice.
  int lastPosition = 0;
  // Colour
  COLORREF colour = 0;
  RECT bounds{};  // the card or text, in the panel's unscrolled coordinates
};

// Show turns the view into child windows (Build), then places them (LayoutWindow for the frame,
// LayoutRows for the panel). User input comes back as notices to the panel, where OnSlider and
// OnCommand find the row through controls_, make an update and pass it to the callback with Send.
// That callback may call Show again and replace all rows, so no reference into rows_ may be used
// after Send.
class ConfigWindow final : public ConfigWindowView {
 public:
  // If the frame cannot be created, window_ stays null and the object remains usable as one that
  // does nothing: Show, Hide and the destructor test for it.
  explicit ConfigWindow(bool dark) : palette_(dark) {
    EnsureCommonControls();
    Register();
    // The last argument hands this object to Self, which ties it to the window while
    // CreateWindowExW is still running. Messages therefore reach the object before window_ is set.
    window_ = ::CreateWindowExW(0, kConfigWindowClass, Widen(kConfigWindowTitle).c_str(), WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, kConfigWindowWidth, kConfigWindowHeight, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return;
    dpi_ = WindowDpi(window_);
    MakeFonts();
    // SS_NOPREFIX shows an ampersand as it is instead of underlining the letter after it. The
    // texts start with no size; LayoutWindow gives them their places.
    const DWORD text = WS_CHILD | WS_VISIBLE | SS_NOPREFIX;
    header_ = ::CreateWindowExW(0, L"STATIC", Widen(kConfigHeader).c_str(), text, 0, 0, 0, 0, window_, nullptr,
                                nullptr, nullptr);
    name_ = ::CreateWindowExW(0, L"STATIC", L"", text | SS_ENDELLIPSIS, 0, 0, 0, 0, window_, nullptr, nullptr,
                              nullptr);
    // WS_CLIPCHILDREN keeps PaintPanel from painting over the controls, and WS_EX_CONTROLPARENT
    // lets dialog-style Tab navigation step into the panel's children.
    panel_ = ::CreateWindowExW(WS_EX_CONTROLPARENT, kConfigRowsClass, L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL |
                               WS_CLIPCHILDREN | WS_TABSTOP, 0, 0, 0, 0, window_, nullptr, nullptr, this);
    ApplyFrameTheme(window_, palette_.dark());
    ApplyControlTheme(panel_, palette_.dark());
    // At the window's DPI from the start: the size above is in device-independent pixels.
    if (dpi_ != 96) {
      RECT frame{0, 0, Scale(kConfigWindowWidth, dpi_), Scale(kConfigWindowHeight, dpi_)};
      ::SetWindowPos(window_, nullptr, 0, 0, frame.right, frame.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetFonts();
    LayoutWindow();
  }

  // The object pointers are cleared first, so messages sent during destruction go to the default
  // procedure and not to an object being torn down. Destroying the frame takes its children along,
  // and the members go only after this body, when no window uses their fonts or brushes any more.
  // Windows lets only the thread that created a window destroy it.
  ~ConfigWindow() override {
    if (window_ != nullptr) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::SetWindowLongPtrW(panel_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
  }

  // Replaces the callback and every row, so unsaved positions such as the scroll offset start
  // afresh. The name's visibility is set before the layout, which leaves room for the name only
  // when it shows.
  void Show(const ConfigView& view, std::function<void(const nlohmann::json&)> apply) override {
    if (window_ == nullptr) return;
    apply_ = std::move(apply);
    ::SetWindowTextW(name_, Widen(view.wallpaperName).c_str());
    ::ShowWindow(name_, view.wallpaperName.empty() ? SW_HIDE : SW_SHOW);
    Build(view);
    LayoutWindow();
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::SetForegroundWindow(window_);
    ::UpdateWindow(window_);
  }

  void Hide() override {
    // Carried out on the window's thread; a message to a window that is gone is dropped.
    if (window_ != nullptr) ::PostMessageW(window_, kHideMessage, 0, 0);
  }

 private:
  static void Register() {
    // A static local is initialised once, even with several threads, so further windows reuse both
    // classes. Neither class has a background brush, as the procedures paint the backgrounds
    // themselves.
    static const bool registered = [] {
      WNDCLASSEXW frame{};
      frame.cbSize = sizeof frame;
      frame.lpfnWndProc = &FrameProcedure;
      frame.hInstance = ::GetModuleHandleW(nullptr);
      frame.hIcon = ::LoadIconW(frame.hInstance, MAKEINTRESOURCEW(132));
      frame.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      frame.lpszClassName = kConfigWindowClass;
      ::RegisterClassExW(&frame);
      WNDCLASSEXW panel{};
      panel.cbSize = sizeof panel;
      panel.lpfnWndProc = &PanelProcedure;
      panel.hInstance = frame.hInstance;
      panel.hCursor = frame.hCursor;
      panel.lpszClassName = kConfigRowsClass;
      ::RegisterClassExW(&panel);
      return true;
    }();
    (void)registered;
  }

  // WM_NCCREATE carries the pointer given to CreateWindowExW, which is stored with the window for
  // all later messages. A top-level window gets some messages even before that one; for these the
  // result is null and the callers use the default procedure.
  static ConfigWindow* Self(HWND window, UINT message, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<ConfigWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      return self;
    }
    return reinterpret_cast<ConfigWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  }

  static LRESULT CALLBACK FrameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ConfigWindow* self = Self(window, message, lParam);
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_CLOSE:
      case kHideMessage:
        ::ShowWindow(window, SW_HIDE);  // only ever hidden
        return 0;
      case WM_SIZE:
        // The frame can get a size while it is being created, before there is a panel to lay out.
        if (self->panel_ != nullptr) self->LayoutWindow();
        return 0;
      case WM_DPICHANGED: {
        // The new DPI and fonts must be in place before the window is resized, since the resize
        // itself triggers a layout through WM_SIZE. SetFonts has to follow MakeFonts, because the
        // controls would otherwise keep the former font handles. The layout afterwards covers a
        // suggested size equal to the present one, which brings no WM_SIZE.
        self->dpi_ = LOWORD(wParam);
        self->MakeFonts();
        self->SetFonts();
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        self->LayoutWindow();
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT client;
        ::GetClientRect(window, &client);
        ::FillRect(reinterpret_cast<HDC>(wParam), &client, self->palette_.pageBrush());
        return 1;
      }
      // Asked by the header and the name, the frame's own children; the panel's children ask
      // PanelProcedure. The control paints its background with the returned brush, so the brush
      // must live on after this call, which is why it belongs to the palette.
      case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, self->palette_.text());
        ::SetBkColor(dc, self->palette_.page());
        return reinterpret_cast<LRESULT>(self->palette_.pageBrush());
      }
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  static LRESULT CALLBACK PanelProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ConfigWindow* self = Self(window, message, lParam);
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_SIZE:
        self->LayoutRows();
        return 0;
      case WM_ERASEBKGND:
        return 1;  // painted whole in WM_PAINT
      case WM_PAINT:
        self->PaintPanel();
        return 0;
      case WM_VSCROLL:
        self->OnScroll(LOWORD(wParam));
        return 0;
      case WM_MOUSEWHEEL:
        // Turning the wheel away from the user gives a positive delta and moves towards the top.
        // Multiplying before dividing keeps the small deltas of fine wheels: with a step of 48
        // pixels, a full notch of 120 scrolls 48 and a delta of 40 scrolls 16.
        self->ScrollTo(self->scroll_ - GET_WHEEL_DELTA_WPARAM(wParam) * Scale(48, self->dpi_) / WHEEL_DELTA);
        return 0;
      case WM_HSCROLL:
        // A slider reports its moves as horizontal scrolling with its own handle in lParam; zero
        // would mean a scroll bar of the panel itself.
        if (lParam != 0) self->OnSlider(reinterpret_cast<HWND>(lParam));
        return 0;
      case WM_COMMAND:
        if (lParam != 0) self->OnCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
      case WM_DRAWITEM:
        // The colour buttons are the only owner-drawn controls AddCard makes, so each request is
        // for a swatch.
        self->DrawSwatch(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN:
        return self->StaticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
      case WM_CTLCOLOREDIT:
      case WM_CTLCOLORLISTBOX:
        // In the light look the default procedure supplies the system's own field colours.
        if (!self->palette_.dark()) break;
        ::SetTextColor(reinterpret_cast<HDC>(wParam), self->palette_.text());
        ::SetBkColor(reinterpret_cast<HDC>(wParam), self->palette_.field());
        return reinterpret_cast<LRESULT>(self->palette_.fieldBrush());
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  // Only makes the fonts for the current DPI; the windows get them when SetFonts is called
  // afterwards.
  void MakeFonts() {
    header_font_ = Font(style::kHeaderSize, style::kHeaderWeight, dpi_);
    section_font_ = Font(style::kSectionSize, style::kSectionWeight, dpi_);
    sub_section_font_ = Font(style::kSubSectionSize, style::kSubSectionWeight, dpi_);
    label_font_ = Font(style::kLabelSize, style::kLabelWeight, dpi_);
    description_font_ = Font(style::kDescriptionSize, style::kDescriptionWeight, dpi_);
  }

  static void SetFont(HWND window, const Font& font) {
    // FALSE asks for no redraw: whoever calls SetFonts lays out the window afterwards, and that
    // repaints it.
    if (window != nullptr) ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
  }

  void SetFonts() {
    SetFont(header_, header_font_);
    SetFont(name_, section_font_);
    for (const RowWindows& row : rows_) {
      if (row.kind == RowWindows::Kind::Heading) {
        SetFont(row.text, row.level == 1 ? section_font_ : sub_section_font_);
        continue;
      }
      SetFont(row.text, label_font_);
      SetFont(row.description, description_font_);
      SetFont(row.control, label_font_);
      SetFont(row.value, label_font_);
    }
  }

  HWND Child(const wchar_t* kind, const std::wstring& text, DWORD styleBits, int id, DWORD extended = 0) {
    HWND child = ::CreateWindowExW(extended, kind, text.c_str(), WS_CHILD | WS_VISIBLE | styleBits, 0, 0, 0, 0,
                                   panel_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    // The row is not in rows_ yet, so the present size is the index it will get: with two rows
    // done, the children of the third are filed under 2. This holds only while Build appends the
    // row after making its children.
    if (child != nullptr) controls_[child] = rows_.size();
    return child;
  }

  // Replaces all rows. The old windows are destroyed while rows_ still knows their handles; after
  // that the rows and the handle map are emptied together, since the map's indices mean nothing
  // without the rows.
  void Build(const ConfigView& view) {
    for (const RowWindows& row : rows_) {
      for (HWND child : {row.text, row.description, row.control, row.value}) {
        if (child != nullptr) ::DestroyWindow(child);
      }
    }
    rows_.clear();
    controls_.clear();
    scroll_ = 0;
    // Until this is cleared, a new control may already be in controls_ while its row is not in
    // rows_, so a notice handled now would index past the end.
    building_ = true;
    rows_.reserve(view.rows.size());
    for (const ConfigRow& row : view.rows) {
      // Only serves to give the controls distinct ids; the message handlers find a row by window
      // handle, not by id.
      const int index = static_cast<int>(rows_.size());
      RowWindows made;
      if (const auto* heading = std::get_if<ConfigHeading>(&row)) {
        made.kind = RowWindows::Kind::Heading;
        made.level = heading->level;
        made.text = Child(L"STATIC", Widen(heading->text), SS_NOPREFIX, kRowControlId + index);
      } else if (const auto* fault = std::get_if<ConfigFault>(&row)) {
        made.kind = RowWindows::Kind::Fault;
        made.text = Child(L"STATIC", Widen(fault->text), SS_NOPREFIX, kRowControlId + index);
      } else {
        AddCard(made, std::get<ConfigCard>(row), index);
      }
      rows_.push_back(std::move(made));
    }
    building_ = false;
    SetFonts();
  }

  // Makes the windows of one card at no size and fills in their first values. A missing
  // description or control stays null, which SetFonts and LayoutRows skip.
  void AddCard(RowWindows& row, const ConfigCard& card, int index) {
    row.card = card;
    row.text = Child(L"STATIC", Widen(card.label), SS_NOPREFIX, kRowLabelId + index);
    if (!card.description.empty()) {
      row.description = Child(L"STATIC", Widen(card.description), SS_NOPREFIX, kRowLabelId + index);
    }
    const int id = kRowControlId + index;
    switch (card.control) {
      case ControlKind::None:
        break;
      case ControlKind::CheckBox:
        row.control = Child(L"BUTTON", L"", BS_AUTOCHECKBOX | WS_TABSTOP, id);
        ::SendMessageW(row.control, BM_SETCHECK, card.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
      case ControlKind::Slider: {
        // Whole steps from the minimum; the text beside it shows the stored value until the
        // slider is moved (a stored value between steps stays as it is).
        row.step = card.step > 0 ? card.step : 1;
        // A maximum below the minimum gives an empty span and a slider with the single position 0.
        const double span = std::max(0.0, card.maximum - card.minimum);
        // The small addition makes up for binary rounding: 0.3 / 0.1 comes out just under 3 and
        // would otherwise lose the last step.
        const double steps = std::floor(span / row.step + 1e-9);
        // For example, 0 to 1000000 in steps of 1 has 1000000 steps, so each position covers 10 of
        // them and the slider gets 100000 positions.
        row.stepsPerPosition = steps > kMostSliderPositions ? std::ceil(steps / kMostSliderPositions) : 1;
        const double positions = std::floor(steps / row.stepsPerPosition);
        // std::clamp needs its upper bound to be no less than the lower one, hence the inner
        // maximum.
        const double clamped = std::clamp(card.position, card.minimum, std::max(card.minimum, card.maximum));
        // The nearest position: with minimum 0 and step 0.5, a stored 3.3 is 6.6 steps up and
        // lands on position 7. The cap matters when the range is no whole number of steps: 0 to 1
        // by 0.4 has 2 positions above the minimum, yet the value 1 would round to 3.
        row.lastPosition = static_cast<int>(
            std::min(positions, std::round((clamped - card.minimum) / row.step / row.stepsPerPosition)));
        // The range has to be set before the position, because the slider limits a position to the
        // range it has at that moment.
        row.control = Child(TRACKBAR_CLASSW, L"", TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, id);
        ::SendMessageW(row.control, TBM_SETRANGEMIN, FALSE, 0);
        ::SendMessageW(row.control, TBM_SETRANGEMAX, FALSE, static_cast<LPARAM>(positions));
        ::SendMessageW(row.control, TBM_SETLINESIZE, 0, 1);
        ::SendMessageW(row.control, TBM_SETPOS, TRUE, row.lastPosition);
        row.value = Child(L"STATIC", ValueText(card.position), SS_RIGHT | SS_NOPREFIX, kSliderValueId + index);
        break;
      }
      case ControlKind::Colour:
        row.colour = RGB(card.colour.red, card.colour.green, card.colour.blue);
        row.control = Child(L"BUTTON", L"", BS_OWNERDRAW | WS_TABSTOP, id);
        break;
      case ControlKind::TextLine:
        row.control = Child(L"EDIT", Widen(card.text), ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER, id);
        break;
      case ControlKind::TextMultiline:
        // ES_WANTRETURN lets Enter start a new line instead of pressing a dialog's default button.
        row.control = Child(L"EDIT", WindowsLines(card.text),
                            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP | WS_BORDER, id);
        break;
      case ControlKind::ComboBox:
        // The list is not sorted, so an entry's index in the control is its index in the card's
        // options; both the selection set here and the one OnCommand reads rely on that.
        row.control = Child(WC_COMBOBOXW, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, id);
        // The widened text lives until SendMessageW returns, which is enough because the combo box
        // keeps its own copy.
        for (const std::string& option : card.options) {
          ::SendMessageW(row.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(option).c_str()));
        }
        ::SendMessageW(row.control, CB_SETCURSEL, static_cast<WPARAM>(card.selected), 0);
        break;
      case ControlKind::FileButton:
      case ControlKind::FolderButton:
        row.control = Child(L"BUTTON",
                            Widen(card.control == ControlKind::FileButton ? kSelectFileText : kSelectFolderText),
                            BS_PUSHBUTTON | WS_TABSTOP, id);
        break;
    }
    if (row.control != nullptr) {
      ApplyControlTheme(row.control, palette_.dark(),
                        card.control == ControlKind::ComboBox ? L"DarkMode_CFD" : L"DarkMode_Explorer");
    }
  }

  // The size of a card's control in device-independent pixels.
  static SIZE ControlSize(ControlKind kind) {
    switch (kind) {
      case ControlKind::None: return {0, 0};
      case ControlKind::CheckBox: return {20, 20};
      // The extra 56 is the value text beside the slider, 48 wide, and a gap of 8. LayoutRows
      // takes the same two numbers off again, so they must change together.
      case ControlKind::Slider: return {style::kSliderMinWidth + 56, 30};
      case ControlKind::Colour: return {100, 24};
      case ControlKind::TextLine: return {style::kTextMinWidth, 26};
      case ControlKind::TextMultiline: return {style::kTextMinWidth, 100};
      case ControlKind::ComboBox: return {style::kTextMinWidth, 26};
      case ControlKind::FileButton:
      case ControlKind::FolderButton: return {120, 30};
    }
    return {0, 0};
  }

  // Stacks the header, the name if it shows, and the panel from top to bottom; each part starts
  // where the one above ended.
  void LayoutWindow() {
    RECT client;
    ::GetClientRect(window_, &client);
    const int side = Scale(36, dpi_);
    int y = Scale(24, dpi_);
    const int width = std::max(0, static_cast<int>(client.right) - 2 * side);
    const int headerHeight = TextHeight(header_, header_font_.get(), WindowText(header_), width);
    ::MoveWindow(header_, side, y, width, headerHeight, TRUE);
    y += headerHeight;
    if (::IsWindowVisible(name_)) {
      y += Scale(4, dpi_);
      // Measured with a single blank: the name stays on one line and is cut with an ellipsis, so
      // its length must not change the height.
      const int nameHeight = TextHeight(name_, section_font_.get(), L" ", width);
      ::MoveWindow(name_, side, y, width, nameHeight, TRUE);
      y += nameHeight;
    }
    // Keeps the panel's height from going negative in a very low window: if the texts end at 90
    // and the client area less its margin at 64, the panel gets height 0.
    const int bottom = std::max(y, static_cast<int>(client.bottom) - Scale(36, dpi_));
    ::MoveWindow(panel_, 0, y, client.right, bottom - y, TRUE);
    LayoutRows();  // also when the panel kept its size and had no WM_SIZE
    ::InvalidateRect(window_, nullptr, TRUE);
  }

  // Places every row for the panel's width and the scroll position, and sets the scroll bar.
  void LayoutRows() {
    RECT client;
    ::GetClientRect(panel_, &client);
    const int side = Scale(36, dpi_), padding = Scale(style::kCardPadding, dpi_), gap = Scale(24, dpi_);
    // Below the least width the cards stop shrinking and run past the panel's right edge.
    const int cardWidth = std::max(Scale(style::kCardMinWidth, dpi_), static_cast<int>(client.right) - 2 * side);
    const int inner = cardWidth - 2 * padding;
    int y = Scale(24, dpi_);
    // Collects the moves so that they take effect together. A row has at most four windows, which
    // gives the number to reserve.
    HDWP moves = ::BeginDeferWindowPos(static_cast<int>(rows_.size() * 4));
    const auto place = [&](HWND child, int x, int top, int w, int h) {
      if (child == nullptr) return;
      if (moves != nullptr) {
        // Each call may return a different handle, which the next one must use. After a failure it
        // is null and the remaining windows are moved one by one. Rows are computed unscrolled;
        // the scroll offset comes off only here.
        moves = ::DeferWindowPos(moves, child, nullptr, x, top - scroll_, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
      } else {
        ::MoveWindow(child, x, top - scroll_, w, h, FALSE);
      }
    };
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      RowWindows& row = rows_[i];
      if (i > 0) y += Scale(style::kSpacing, dpi_);
      if (row.kind != RowWindows::Kind::Card) {
        const bool heading = row.kind == RowWindows::Kind::Heading;
        // A first-level heading keeps more space above it. Before scaling, one that starts at 24
        // with a text 20 high has its text at 53 and ends at 78.
        const int top = heading ? Scale(row.level == 1 ? 29 : 5, dpi_) : 0;
        const int bottom = heading ? Scale(5, dpi_) : 0;
        const HFONT font = !heading ? label_font_.get() : row.level == 1 ? section_font_.get() : sub_section_font_.get();
        const int x = side + Scale(1, dpi_);
        const int height = TextHeight(row.text, font, WindowText(row.text), cardWidth);
        place(row.text, x, y + top, cardWidth, height);
        row.bounds = {x, y, x + cardWidth, y + top + height + bottom};
        y = row.bounds.bottom;
        continue;
      }
      // The control keeps its wanted width unless the labels would drop below their least width.
      // Unscaled, with 280 inside the card, 280 - 160 - 24 leaves 96 for a colour button that
      // wants 100, and the labels get exactly 160.
      const SIZE size = ControlSize(row.card.control);
      const struct {
        int cx, cy;
      } control{std::min(Scale(size.cx, dpi_), std::max(0, inner - Scale(kLeastLabelsWidth, dpi_) - gap)),
                Scale(size.cy, dpi_)};
      // A card without a control has no gap either, so its labels take the full inner width.
      const int labelsWidth = std::max(1, inner - (control.cx > 0 ? control.cx + gap : 0));
      const int labelHeight = TextHeight(row.text, label_font_.get(), WindowText(row.text), labelsWidth);
      const int descriptionHeight =
          row.description != nullptr
              ? TextHeight(row.description, description_font_.get(), WindowText(row.description), labelsWidth)
              : 0;
      // The taller of the two sides sets the card's height, so wrapped labels make the card grow.
      const int content = std::max(labelHeight + descriptionHeight, control.cy);
      const int height = std::max(Scale(style::kCardMinHeight, dpi_), content + 2 * padding);
      row.bounds = {side, y, side + cardWidth, y + height};
      place(row.text, side + padding, y + padding, labelsWidth, labelHeight);
      place(row.description, side + padding, y + padding + labelHeight, labelsWidth, descriptionHeight);
      const int controlLeft = side + cardWidth - padding - control.cx;
      // Centres the control in the card, while the labels stay at the top: 30 in a card 80 high
      // starts 25 down.
      const int controlTop = y + (height - control.cy) / 2;
      if (row.card.control == ControlKind::Slider) {
        const int valueWidth = Scale(48, dpi_);
        const int valueHeight = TextHeight(row.value, label_font_.get(), L"0", valueWidth);
        place(row.value, controlLeft, y + (height - valueHeight) / 2, valueWidth, valueHeight);
        place(row.control, controlLeft + valueWidth + Scale(8, dpi_), controlTop,
              control.cx - valueWidth - Scale(8, dpi_), control.cy);
      } else if (row.card.control == ControlKind::ComboBox) {
        // A combo box's height includes its open list.
        place(row.control, controlLeft, controlTop, control.cx, control.cy + Scale(200, dpi_));
      } else {
        place(row.control, controlLeft, controlTop, control.cx, control.cy);
      }
      y += height;
    }
    if (moves != nullptr) ::EndDeferWindowPos(moves);
    content_ = y + Scale(24, dpi_);
    // The range includes its last value, hence content_ - 1: with 1000 of content and a panel 400
    // high, the thumb ends at 600, the same limit ScrollTo uses. SIF_DISABLENOSCROLL greys the bar
    // out instead of hiding it, so the width the rows were just laid out for does not change.
    SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0, content_ - 1,
                    static_cast<UINT>(std::max(1L, client.bottom)), scroll_, 0};
    ::SetScrollInfo(panel_, SB_VERT, &info, TRUE);
    // When the panel has grown or the content shrunk, the old offset may be too far down: 1000 of
    // content scrolled to 600 in a panel grown to 500 goes back to 500. ScrollTo lays out again,
    // and that second pass finds the offset within the limit.
    const int most = std::max(0, content_ - static_cast<int>(client.bottom));
    if (scroll_ > most) ScrollTo(most);
    // The children too: a moved combo box otherwise keeps the panel's paint over its field.
    ::RedrawWindow(panel_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
  }

  void ScrollTo(int position) {
    RECT client;
    ::GetClientRect(panel_, &client);
    const int most = std::max(0, content_ - static_cast<int>(client.bottom));
    // Callers may pass any position, even negative ones or ones past the end. An unchanged result
    // stops here, which spares a full layout at either end.
    position = std::clamp(position, 0, most);
    if (position == scroll_) return;
    scroll_ = position;
    LayoutRows();
  }

  void OnScroll(int request) {
    SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
    ::GetScrollInfo(panel_, SB_VERT, &info);
    const int line = Scale(48, dpi_);
    switch (request) {
      case SB_LINEUP: ScrollTo(scroll_ - line); break;
      case SB_LINEDOWN: ScrollTo(scroll_ + line); break;
      case SB_PAGEUP: ScrollTo(scroll_ - static_cast<int>(info.nPage)); break;
      case SB_PAGEDOWN: ScrollTo(scroll_ + static_cast<int>(info.nPage)); break;
      case SB_THUMBTRACK:
      // Taken from the scroll info because the position in the message itself has only 16 bits,
      // too few for very long content.
      case SB_THUMBPOSITION: ScrollTo(info.nTrackPos); break;
      case SB_TOP: ScrollTo(0); break;
      // Deliberately beyond the end; ScrollTo cuts it back to the last valid offset.
      case SB_BOTTOM: ScrollTo(content_); break;
      default: break;
    }
  }

  // Fills the damaged area with the page colour, then draws the cards that touch it. The children
  // are clipped out and paint themselves.
  void PaintPanel() {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(panel_, &paint);
    ::FillRect(dc, &paint.rcPaint, palette_.pageBrush());
    for (const RowWindows& row : rows_) {
      if (row.kind != RowWindows::Kind::Card) continue;
      // A copy is shifted by the scroll offset, since the stored bounds must stay unscrolled.
      RECT card = row.bounds;
      ::OffsetRect(&card, 0, -scroll_);
      RECT visible;
      if (::IntersectRect(&visible, &card, &paint.rcPaint)) PaintCard(dc, card, palette_, dpi_);
    }
    ::EndPaint(panel_, &paint);
  }

  // A label must have the colour of what lies behind it: the card's for a card's children, the
  // page's for headings, faults and windows not in the map. The map is tested first in both
  // conditions, so the index is used only when there is one.
  LRESULT StaticColours(HDC dc, HWND child) {
    const auto found = controls_.find(child);
    const bool onPage = found == controls_.end() || rows_[found->second].kind != RowWindows::Kind::Card;
    const bool fault = found != controls_.end() && rows_[found->second].kind == RowWindows::Kind::Fault;
    ::SetTextColor(dc, fault ? kFaultColour : palette_.text());
    ::SetBkColor(dc, onPage ? palette_.page() : palette_.card());
    return reinterpret_cast<LRESULT>(onPage ? palette_.pageBrush() : palette_.cardBrush());
  }

  void DrawSwatch(const DRAWITEMSTRUCT& item) {
    const auto found = controls_.find(item.hwndItem);
    if (found == controls_.end()) return;
    // Flat in exactly the chosen colour in every state, so the swatch never shows another.
    HBRUSH fill = ::CreateSolidBrush(rows_[found->second].colour);
    HBRUSH border = ::CreateSolidBrush(palette_.swatchBorder());
    ::FillRect(item.hDC, &item.rcItem, fill);
    ::FrameRect(item.hDC, &item.rcItem, border);
    // The inset keeps the focus rectangle clear of the border. It is drawn by inverting, so it
    // shows on any fill colour.
    if (item.itemState & ODS_FOCUS) {
      RECT focus = item.rcItem;
      ::InflateRect(&focus, -Scale(3, dpi_), -Scale(3, dpi_));
      ::DrawFocusRect(item.hDC, &focus);
    }
    ::DeleteObject(fill);
    ::DeleteObject(border);
  }

  // An edit that yields no update is dropped here, as is one made while no callback is set. The
  // callback runs before this returns.
  void Send(const std::optional<nlohmann::json>& update) {
    if (update && apply_) apply_(*update);
  }

  void OnSlider(HWND control) {
    const auto found = controls_.find(control);
    if (building_ || found == controls_.end()) return;
    RowWindows& row = rows_[found->second];
    // The value text beside the slider is in the map under the same row, so the handle itself has
    // to match.
    if (row.control != control) return;
    const int position = static_cast<int>(::SendMessageW(control, TBM_GETPOS, 0, 0));
    if (position == row.lastPosition) return;  // end-of-drag and repeated notices change nothing
    row.lastPosition = position;
    const ConfigCard& card = row.card;
    // Reverses the calculation in AddCard: minimum 10, step 0.5 and one step per position make
    // position 7 the value 13.5. The cap keeps rounding from carrying the last position past the
    // maximum.
    const double chosen =
        std::min(card.minimum + position * row.stepsPerPosition * row.step, std::max(card.minimum, card.maximum));
    ::SetWindowTextW(row.value, ValueText(chosen).c_str());
    // Comes last because row and card refer into rows_, which the callback may rebuild.
    Send(RangeEdit(card, chosen));
  }

  void OnCommand(HWND control, WORD code) {
    const auto found = controls_.find(control);
    if (building_ || found == controls_.end()) return;
    const std::size_t index = found->second;
    if (rows_[index].control != control) return;
    const ConfigCard card = rows_[index].card;  // a copy: the edit may rebuild the rows
    // The kind is looked at before the code because the numbers overlap between control classes:
    // CBN_SELCHANGE, for one, has the same value as a button's BN_PAINT.
    switch (card.control) {
      case ControlKind::CheckBox:
        if (code == BN_CLICKED) {
          // An automatic check box has already switched when it reports the click, so this reads
          // the new state.
          Send(BooleanEdit(card, ::SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED));
        }
        break;
      case ControlKind::TextLine:
      case ControlKind::TextMultiline:
        // Sent after each change to the text, not just when the field is left.
        if (code == EN_CHANGE) Send(TextEdit(card, Narrow(WindowText(control))));
        break;
      case ControlKind::ComboBox:
        if (code == CBN_SELCHANGE) {
          Send(SelectEdit(card, static_cast<int>(::SendMessageW(control, CB_GETCURSEL, 0, 0))));
        }
        break;
      case ControlKind::Colour:
        if (code == BN_CLICKED) {
          // A copy for the dialog to change, so a cancelled choice leaves the swatch as it was.
          COLORREF colour = rows_[index].colour;
          if (!ChooseColour(window_, colour)) break;
          // The rows may have been rebuilt while the dialog was open (Show from the tray):
          // the choice still counts, the swatch is only repainted where it still is.
          if (index < rows_.size() && rows_[index].control == control) {
            rows_[index].colour = colour;
            ::InvalidateRect(control, nullptr, TRUE);
          }
          Send(ColourEdit(card, 255, GetRValue(colour), GetGValue(colour), GetBValue(colour)));
        }
        break;
      case ControlKind::FileButton:
      case ControlKind::FolderButton:
        if (code == BN_CLICKED) {
          // The dialog runs its own message loop, so the rows may be rebuilt meanwhile; only the
          // card's copy is used afterwards. An empty path sends nothing.
          const std::wstring path = ChoosePath(window_, card.control == ControlKind::FolderButton);
          if (!path.empty()) Send(PathEdit(card, Narrow(path)));
        }
        break;
      default:
        break;
    }
  }

  Palette palette_;
  HWND window_ = nullptr;
  HWND header_ = nullptr;
  HWND name_ = nullptr;
  HWND panel_ = nullptr;
  UINT dpi_ = 96;
  Font header_font_, section_font_, sub_section_font_, label_font_, description_font_;
  std::vector<RowWindows> rows_;
  // Holds labels and value texts too, so handlers meant for the control itself compare the handle
  // with the row's control.
  std::unordered_map<HWND, std::size_t> controls_;  // every child of the panel: its row
  // Pixels hidden above the panel's top edge; ScrollTo keeps it between 0 and the content height
  // less the panel height.
  int scroll_ = 0;
  // Full height of the rows with the margins above and below, set by LayoutRows and used by
  // ScrollTo for its limit.
  int content_ = 0;
  bool building_ = false;  // controls given their first value send nothing
  std::function<void(const nlohmann::json&)> apply_;
};

}  // namespace

// The result is never null, even if the window could not be created; such an object ignores Show
// and Hide.
std::unique_ptr<ConfigWindowView> MakeConfigWindow(bool dark) { return std::make_unique<ConfigWindow>(dark); }

}  // namespace win32

// The dark setting is read once, here; the window keeps that palette for as long as it lives.
std::unique_ptr<ConfigWindowView> CreateConfigWindowView() { return win32::MakeConfigWindow(win32::IsDarkMode()); }

}  // namespace quor::platform
