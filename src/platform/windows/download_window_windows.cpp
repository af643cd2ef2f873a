// The download window on Win32: one card holding the title, a line of text, the progress bar,
// a status line and Cancel, with the shared look, sized by the window's DPI.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>

#include "common/product.h"
#include "platform/download_window.h"
#include "platform/windows/ui_controls_windows.h"
#include "platform/windows/win32_common.h"

namespace quor::platform {
namespace win32 {
namespace {

namespace style = ui_style;

constexpr int kClientWidth = 532;
constexpr int kClientHeight = 142;
constexpr int kColumnWidth = 200;  // the text line, the bar and the status line
constexpr int kBarHeight = 12;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 28;
constexpr int kMargin = 36;
// Shared by CreateWindowExW and AdjustWindowRectExForDpi: the outer size is right only while both
// use the same style.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

// The object and its window are tied through GWLP_USERDATA, which Procedure reads to find the
// object for each message. Sizing goes one way: Resize builds the fonts, measures the texts and
// sets the outer size, then Layout places the children and records card_ for painting. Anything
// that changes the DPI or a measured text has to go through Resize again.
class DownloadWindow final : public DownloadWindowView {
 public:
  DownloadWindow(std::function<void()> onClose, bool dark) : onClose_(std::move(onClose)), palette_(dark) {
    EnsureCommonControls();
    Register();
    // Created hidden and with no size, since the DPI is known only once the window exists.
    // Messages already reach Procedure during this call, while the child handles are still null.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kDownloadWindowClass, Widen(product::kUserAgent).c_str(), kStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                this);
    // On failure window_ stays null, and Show and Hide then do nothing.
    if (window_ == nullptr) return;
    dpi_ = WindowDpi(window_);
    // Children start at zero size and are placed by Layout. For a child window the menu parameter
    // carries the control id.
    const auto child = [this](const wchar_t* kind, const wchar_t* text, DWORD bits, int id) {
      return ::CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | bits, 0, 0, 0, 0, window_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    };
    // SS_NOPREFIX shows an "&" in the text as it is instead of underlining the next letter.
    title_ = child(L"STATIC", L"", SS_NOPREFIX, kDownloadTitleId);
    text_ = child(L"STATIC", L"", SS_NOPREFIX, kDownloadTextId);
    progress_ = child(PROGRESS_CLASSW, L"", PBS_SMOOTH, kDownloadProgressId);
    ::SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
    status_ = child(L"STATIC", L"", SS_NOPREFIX | SS_ENDELLIPSIS, kDownloadStatusId);
    // Created last on purpose: WM_SIZE takes a non-null cancel_ as the sign that every child
    // exists.
    cancel_ = child(L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, IDCANCEL);
    ApplyFrameTheme(window_, palette_.dark());
    ApplyControlTheme(cancel_, palette_.dark());
    Resize(nullptr);
  }

  // The pointer is cleared first, so the messages DestroyWindow sends go to DefWindowProcW and not
  // to a half-destroyed object. The children go with their parent.
  ~DownloadWindow() override {
    if (window_ != nullptr) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
  }

  void Show(const std::string& title, const std::string& text) override {
    if (window_ == nullptr) return;
    ::SetWindowTextW(title_, Widen(title).c_str());
    ::SetWindowTextW(text_, Widen(text).c_str());
    ::SendMessageW(progress_, PBM_SETPOS, 0, 0);
    ::SetWindowTextW(status_, L"");
    Resize(nullptr);  // a longer title may need a taller card
    // Into the taskbar while it shows, out of it when hidden.
    ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ::GetWindowLongPtrW(window_, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
  }

  // Clamped to the bar's range of 0 to 100, so 130 shows as full and -5 as empty.
  void SetProgress(int percent) override {
    ::SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(std::clamp(percent, 0, 100)), 0);
  }

  void SetStatus(const std::string& status) override { ::SetWindowTextW(status_, Widen(status).c_str()); }

  void Hide() override {
    if (window_ == nullptr) return;
    ::ShowWindow(window_, SW_HIDE);
    ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ::GetWindowLongPtrW(window_, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
  }

 private:
  static void Register() {
    // The static local runs the registration once, however many windows are made.
    static const bool registered = [] {
      WNDCLASSEXW type{};
      type.cbSize = sizeof type;
      type.lpfnWndProc = &Procedure;
      type.hInstance = ::GetModuleHandleW(nullptr);
      type.hIcon = ::LoadIconW(type.hInstance, MAKEINTRESOURCEW(132));
      type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      type.lpszClassName = kDownloadWindowClass;
      ::RegisterClassExW(&type);
      return true;
    }();
    (void)registered;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* created = static_cast<DownloadWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* self = reinterpret_cast<DownloadWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Null for messages that come before WM_NCCREATE and for those sent once the destructor has
    // cleared it.
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_CLOSE:
        // The download is asked to stop; the owner hides the window when it has.
        if (self->onClose_) self->onClose_();
        // Passing WM_CLOSE on to DefWindowProcW would destroy the window and leave window_
        // pointing at nothing.
        return 0;
      case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED && self->onClose_) self->onClose_();
        return 0;
      case WM_SIZE:
        if (self->cancel_ != nullptr) self->Layout();
        return 0;
      case WM_DPICHANGED:
        // Set before Resize, which scales the fonts and all measures by it. Only the position of
        // the suggested rectangle is used; the size is worked out anew.
        self->dpi_ = LOWORD(wParam);
        self->Resize(reinterpret_cast<const RECT*>(lParam));
        return 0;
      // The window class has no background brush, so the page and card are painted here; returning
      // 1 tells Windows the erasing is done.
      case WM_ERASEBKGND: {
        RECT client;
        ::GetClientRect(window, &client);
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::FillRect(dc, &client, self->palette_.pageBrush());
        PaintCard(dc, self->card_, self->palette_, self->dpi_);
        return 1;
      }
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, self->palette_.text());
        ::SetBkColor(dc, self->palette_.card());
        // The brush stays owned by palette_, which must outlive the controls that paint with it.
        return reinterpret_cast<LRESULT>(self->palette_.cardBrush());
      }
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // The client area holds the card with its margins: 532 device-independent pixels wide, as
  // tall as the card needs and never lower than 142, at the window's DPI.
  void Resize(const RECT* suggested) {
    // The fonts come first because CardHeight measures with them. WM_SETFONT hands over no
    // ownership, so these members must live as long as the controls use them.
    title_font_ = Font(style::kLabelSize, style::kLabelWeight, dpi_);
    text_font_ = Font(style::kDescriptionSize, style::kDescriptionWeight, dpi_);
    for (HWND child : {title_, cancel_}) {
      ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(title_font_.get()), FALSE);
    }
    for (HWND child : {text_, status_}) {
      ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(text_font_.get()), FALSE);
    }
    // At 96 DPI the two margins take 72, so the height grows past 142 once the card needs more
    // than 70.
    const int height = std::max(Scale(kClientHeight, dpi_), 2 * Scale(kMargin, dpi_) + CardHeight());
    // Turned from client to outer bounds, with left and top going negative; hence the differences
    // below.
    RECT frame{0, 0, Scale(kClientWidth, dpi_), height};
    ::AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi_);
    const int x = suggested != nullptr ? suggested->left : 0, y = suggested != nullptr ? suggested->top : 0;
    ::SetWindowPos(window_, nullptr, x, y, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOZORDER | SWP_NOACTIVATE | (suggested != nullptr ? 0 : SWP_NOMOVE));
    // Called directly because WM_SIZE comes only when the size changes, and a new title can leave
    // it the same.
    Layout();
  }

  // Measures a fixed "0", so the line keeps its height while the status is empty or cut short by
  // the ellipsis.
  int StatusHeight() const { return TextHeight(status_, text_font_.get(), L"0", Scale(kColumnWidth, dpi_)); }

  // The card: its padding around the taller of the texts and the column of bar, status and Cancel.
  int CardHeight() const {
    // Must add up to the same as columnHeight in Layout, or the column no longer fits the card.
    const int column = Scale(kBarHeight, dpi_) + StatusHeight() + Scale(kButtonHeight, dpi_) +
                       2 * Scale(style::kSpacing + 3, dpi_);
    // The title is measured at the narrowest width Layout can give it, where it wraps the most.
    const int texts = TextHeight(title_, title_font_.get(), WindowText(title_), Scale(kColumnWidth, dpi_)) +
                      TextHeight(text_, text_font_.get(), WindowText(text_), Scale(kColumnWidth, dpi_));
    return std::max(Scale(style::kCardMinHeight, dpi_), std::max(column, texts) + 2 * Scale(style::kCardPadding, dpi_));
  }

  void Layout() {
    RECT client;
    ::GetClientRect(window_, &client);
    const int margin = Scale(kMargin, dpi_), padding = Scale(style::kCardPadding, dpi_);
    const int width = std::max(Scale(style::kCardMinWidth, dpi_), static_cast<int>(client.right) - 2 * margin);
    // The height follows the content, so a window dragged taller shows more page below the card.
    card_ = {margin, margin, margin + width, margin + CardHeight()};
    const int column = Scale(kColumnWidth, dpi_);
    const int left = card_.left + padding, top = card_.top + padding;
    // The title takes what the right column and a gap of 24 leave. In a card 460 wide that is 236
    // less twice the padding, but never under 200.
    const int textsWidth = std::max(column, width - 2 * padding - column - Scale(24, dpi_));
    const int titleHeight = TextHeight(title_, title_font_.get(), WindowText(title_), textsWidth);
    ::MoveWindow(title_, left, top, textsWidth, titleHeight, TRUE);
    ::MoveWindow(text_, left, top + titleHeight, column,
                 TextHeight(text_, text_font_.get(), WindowText(text_), column), TRUE);
    // The right column, centred in the card.
    const int gap = Scale(style::kSpacing + 3, dpi_);
    const int barHeight = Scale(kBarHeight, dpi_), statusHeight = StatusHeight();
    const int buttonWidth = Scale(kButtonWidth, dpi_), buttonHeight = Scale(kButtonHeight, dpi_);
    const int columnHeight = barHeight + gap + statusHeight + gap + buttonHeight;
    const int right = card_.right - padding;
    // Half the spare height goes above: a card of 100 with a column of 70 starts it 15 down.
    int y = card_.top + (card_.bottom - card_.top - columnHeight) / 2;
    ::MoveWindow(progress_, right - column, y, column, barHeight, TRUE);
    y += barHeight + gap;
    ::MoveWindow(status_, right - column, y, column, statusHeight, TRUE);
    y += statusHeight + gap;
    ::MoveWindow(cancel_, right - buttonWidth, y, buttonWidth, buttonHeight, TRUE);
    ::InvalidateRect(window_, nullptr, TRUE);
  }

  std::function<void()> onClose_;
  Palette palette_;
  HWND window_ = nullptr;
  HWND title_ = nullptr, text_ = nullptr, progress_ = nullptr, status_ = nullptr, cancel_ = nullptr;
  UINT dpi_ = 96;
  Font title_font_, text_font_;
  // In client coordinates; written by Layout and read by WM_ERASEBKGND.
  RECT card_{};
};

}  // namespace

std::unique_ptr<DownloadWindowView> MakeDownloadWindow(std::function<void()> onClose, bool dark) {
  return std::make_unique<DownloadWindow>(std::move(onClose), dark);
}

}  // namespace win32

std::unique_ptr<DownloadWindowView> CreateDownloadWindowView(std::function<void()> onClose) {
  // Dark mode is read once here; the window keeps that palette for its lifetime.
  return win32::MakeDownloadWindow(std::move(onClose), win32::IsDarkMode());
}

}  // namespace quor::platform
