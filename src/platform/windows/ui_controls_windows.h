#pragma once

// What the configurator and the download window share on Win32: the look of ui/ui_style.h in
// GDI terms (fonts, brushes, cards), sizes scaled by the window's DPI, the system's dark
// preference, and the few functions of optional system libraries, loaded when first needed.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/config_window.h"
#include "platform/download_window.h"
#include "ui/ui_style.h"

namespace quor::platform::win32 {

inline constexpr wchar_t kConfigWindowClass[] = L"QuorLWConfigClass";
inline constexpr wchar_t kConfigRowsClass[] = L"QuorLWConfigRowsClass";  // the scrolling panel of rows
inline constexpr wchar_t kDownloadWindowClass[] = L"QuorLWDownloadManagerClass";

// Child ids in the panel of rows, so a row's windows can be found: row i's control (for a
// heading or a fault: its text) is kRowControlId + i, its label kRowLabelId + i, a slider's
// value text kSliderValueId + i. Edits are dispatched by window handle, not by id.
inline constexpr int kRowControlId = 1000;
inline constexpr int kRowLabelId = 20000;
inline constexpr int kSliderValueId = 40000;
// The download window's children.
inline constexpr int kDownloadTitleId = 101;
inline constexpr int kDownloadTextId = 102;
inline constexpr int kDownloadProgressId = 103;
inline constexpr int kDownloadStatusId = 104;

// The user's app theme: true when HKCU\...\Themes\Personalize has AppsUseLightTheme = 0.
// Read each call; a missing value means light.
bool AppsUseDarkTheme();
// AppsUseDarkTheme read once and kept for the run, as a theme change is not followed.
bool IsDarkMode();

// The windows with their theme given, for tests; the port's factories use IsDarkMode().
std::unique_ptr<ConfigWindowView> MakeConfigWindow(bool dark);
std::unique_ptr<DownloadWindowView> MakeDownloadWindow(std::function<void()> onClose, bool dark);

COLORREF Ref(ui_style::Colour colour);

// Device-independent pixels at `dpi`.
inline int Scale(int dips, UINT dpi) { return ::MulDiv(dips, static_cast<int>(dpi), 96); }
UINT WindowDpi(HWND window);

// The colours of one theme, as GDI brushes owned here.
class Palette {
 public:
  explicit Palette(bool dark);
  ~Palette();
  Palette(const Palette&) = delete;
  Palette& operator=(const Palette&) = delete;

  bool dark() const { return dark_; }
  COLORREF page() const { return page_; }
  COLORREF card() const { return card_; }
  COLORREF cardBorder() const { return cardBorder_; }
  COLORREF text() const { return text_; }
  COLORREF field() const { return field_; }
  COLORREF swatchBorder() const { return swatchBorder_; }
  HBRUSH pageBrush() const { return pageBrush_; }
  HBRUSH cardBrush() const { return cardBrush_; }
  HBRUSH fieldBrush() const { return fieldBrush_; }

 private:
  bool dark_;
  COLORREF page_, card_, cardBorder_, text_, field_, swatchBorder_;
  HBRUSH pageBrush_, cardBrush_, fieldBrush_;
};

// A font of the shared look at a DPI, deleted with the object.
class Font {
 public:
  Font() = default;
  Font(int size, int weight, UINT dpi);
  ~Font();
  Font(Font&& other) noexcept : font_(other.font_) { other.font_ = nullptr; }
  Font& operator=(Font&& other) noexcept;
  HFONT get() const { return font_; }

 private:
  HFONT font_ = nullptr;
};

// The height `text` takes in `font` when wrapped at `width` pixels.
int TextHeight(HWND window, HFONT font, const std::wstring& text, int width);
std::wstring WindowText(HWND window);

// A card: rounded, filled with the card colour, with the card border.
void PaintCard(HDC dc, const RECT& rect, const Palette& palette, UINT dpi);

// Dark title bar and dark themed controls (scroll bars, buttons, combo boxes) where the
// system offers them; nothing where it does not.
void ApplyFrameTheme(HWND window, bool dark);
void ApplyControlTheme(HWND control, bool dark, const wchar_t* darkTheme = L"DarkMode_Explorer");

// The common controls (trackbar, progress bar), registered once.
void EnsureCommonControls();

// The colour dialog of comdlg32 (loaded when first used): the chosen colour, or nothing.
bool ChooseColour(HWND owner, COLORREF& colour);

// The system's file dialog (IFileOpenDialog), folders with FOS_PICKFOLDERS: the chosen full
// path, or empty when cancelled or failing.
std::wstring ChoosePath(HWND owner, bool folder);

}  // namespace quor::platform::win32
