/*
 * Helpers for drawing and theming Win32 windows and for showing the system's colour and file
 * dialogs. Palette and Font own GDI objects and lend out their handles, which painting and
 * measuring code selects into a device context and takes out again. The functions that need
 * optional libraries look them up through SystemFunction and hold the pointer in a local static,
 * so a failed lookup also lasts for the run and the feature is skipped. The file dialog goes
 * through COM instead, which it initialises and releases around each call.
 */
#include "platform/windows/ui_controls_windows.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shobjidl.h>

#include "platform/windows/win32_common.h"

namespace quor::platform::win32 {
namespace {

namespace style = ui_style;

// Optional libraries are loaded by name: they are all part of the system, but the program
// imports none of them, so it starts wherever one is missing or old.
template <typename Function>
Function SystemFunction(const wchar_t* library, const char* name) {
  // A module that is already loaded is used as it is. One loaded here is never freed, which keeps
  // the function pointers held by the callers valid.
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Text on fields (edit boxes, lists) in the dark theme: darker than the card they sit on.
constexpr style::Colour kFieldDark{32, 32, 32};
constexpr style::Colour kFieldLight{255, 255, 255};

}  // namespace

bool AppsUseDarkTheme() {
  DWORD value = 1;
  DWORD size = sizeof value;
  // The type filter makes a value that is not a DWORD an error, so it counts as light, like a
  // missing one.
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return status == ERROR_SUCCESS && value == 0;
}

bool IsDarkMode() {
  static const bool dark = AppsUseDarkTheme();
  return dark;
}

// COLORREF holds red in the lowest byte, so {255, 0, 0} becomes 0x0000FF, not 0xFF0000.
COLORREF Ref(style::Colour colour) { return RGB(colour.red, colour.green, colour.blue); }

// A null window, or one whose DPI cannot be read, gets 96, at which Scale leaves sizes unchanged.
UINT WindowDpi(HWND window) {
  const UINT dpi = window != nullptr ? ::GetDpiForWindow(window) : 0;
  return dpi != 0 ? dpi : 96;
}

// Members are initialised in the order the class declares them, so the colours must stay declared
// before the brushes that are made from them.
Palette::Palette(bool dark)
    : dark_(dark),
      page_(Ref(dark ? style::kPageBackgroundDark : style::kPageBackgroundLight)),
      card_(Ref(dark ? style::kCardBackgroundDark : style::kCardBackgroundLight)),
      cardBorder_(Ref(dark ? style::kCardBorderDark : style::kCardBorderLight)),
      text_(Ref(dark ? style::kTextDark : style::kTextLight)),
      field_(Ref(dark ? kFieldDark : kFieldLight)),
      swatchBorder_(Ref(dark ? style::kSwatchBorderDark : style::kSwatchBorderLight)),
      pageBrush_(::CreateSolidBrush(page_)),
      cardBrush_(::CreateSolidBrush(card_)),
      fieldBrush_(::CreateSolidBrush(field_)) {}

// Brushes handed out by the getters end here, so the palette must outlive every window or device
// context that still uses one.
Palette::~Palette() {
  ::DeleteObject(pageBrush_);
  ::DeleteObject(cardBrush_);
  ::DeleteObject(fieldBrush_);
}

// The negative height asks for the character height rather than the cell height with its internal
// leading. A size of 14 at 144 DPI scales to 21 and is passed as -21.
Font::Font(int size, int weight, UINT dpi) {
  font_ = ::CreateFontW(-Scale(size, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

Font::~Font() {
  if (font_ != nullptr) ::DeleteObject(font_);
}

// Deletes the font held so far, so no control may still be drawing with it. Clearing the source
// leaves a single owner, and the self-assignment check keeps the font from being deleted and then
// kept.
Font& Font::operator=(Font&& other) noexcept {
  if (this != &other) {
    if (font_ != nullptr) ::DeleteObject(font_);
    font_ = other.font_;
    other.font_ = nullptr;
  }
  return *this;
}

// DT_CALCRECT draws nothing and only extends the rectangle's bottom. It measures with the font
// selected in the device context, hence the selection first and its restoration before the
// release.
int TextHeight(HWND window, HFONT font, const std::wstring& text, int width) {
  HDC dc = ::GetDC(window);
  HGDIOBJ old = ::SelectObject(dc, font);
  RECT rect{0, 0, width > 1 ? width : 1, 0};
  // An empty text still takes one line, as the static control draws it.
  const std::wstring measured = text.empty() ? L" " : text;
  ::DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &rect,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  ::SelectObject(dc, old);
  ::ReleaseDC(window, dc);
  return rect.bottom - rect.top;
}

std::wstring WindowText(HWND window) {
  // The extra character is room for the terminator that GetWindowTextW writes. For "abc" the
  // buffer holds 4 and the call returns 3, so the resize drops the terminator; a failed call
  // returns 0 and gives an empty string.
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

void PaintCard(HDC dc, const RECT& rect, const Palette& palette, UINT dpi) {
  HPEN pen = ::CreatePen(PS_SOLID, Scale(style::kBorderThickness, dpi), palette.cardBorder());
  // The previous objects are put back before the pen is deleted, as a pen must not be deleted
  // while selected. The brush belongs to the palette and is left alone.
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  HGDIOBJ oldBrush = ::SelectObject(dc, palette.cardBrush());
  // RoundRect takes the full width and height of the corner ellipse, so a radius of 8 pixels is
  // passed as 16.
  const int round = 2 * Scale(style::kCornerRadius, dpi);
  ::RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, round, round);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(pen);
}

void ApplyFrameTheme(HWND window, bool dark) {
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const auto set = SystemFunction<SetAttribute>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (set == nullptr) return;
  // The attribute is read as a four-byte BOOL, so the address and size of a C++ bool would not do.
  const BOOL value = dark ? TRUE : FALSE;
  // DWMWA_USE_IMMERSIVE_DARK_MODE is 20; Windows 10 before 20H1 knew it as 19.
  if (FAILED(set(window, 20, &value, sizeof value))) set(window, 19, &value, sizeof value);
}

void ApplyControlTheme(HWND control, bool dark, const wchar_t* darkTheme) {
  // Returning here also means that a call with dark false does not undo an earlier dark one.
  if (!dark) return;  // the light look is the system's own
  using SetTheme = HRESULT(WINAPI*)(HWND, LPCWSTR, LPCWSTR);
  static const auto set = SystemFunction<SetTheme>(L"uxtheme.dll", "SetWindowTheme");
  if (set != nullptr) set(control, darkTheme, nullptr);
}

void EnsureCommonControls() {
  // The static initialiser makes the registration run once, on the first call; a failure is not
  // tried again.
  static const bool done = [] {
    using Init = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    const auto init = SystemFunction<Init>(L"comctl32.dll", "InitCommonControlsEx");
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    return init != nullptr && init(&controls);
  }();
  (void)done;
}

bool ChooseColour(HWND owner, COLORREF& colour) {
  using Choose = BOOL(WINAPI*)(LPCHOOSECOLORW);
  static const auto choose = SystemFunction<Choose>(L"comdlg32.dll", "ChooseColorW");
  if (choose == nullptr) return false;
  static COLORREF custom[16] = {};  // the dialog's custom colours, kept for the run as it expects
  CHOOSECOLORW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.rgbResult = colour;
  dialog.lpCustColors = custom;
  dialog.Flags = CC_RGBINIT | CC_FULLOPEN;
  // Cancelling leaves the caller's colour untouched; it is also the colour the dialog opens with,
  // through CC_RGBINIT.
  if (!choose(&dialog)) return false;
  colour = dialog.rgbResult;
  return true;
}

std::wstring ChoosePath(HWND owner, bool folder) {
  // This fails if the thread already uses another COM mode. The dialog is tried anyway, but the
  // closing CoUninitialize is then skipped, as it would undo someone else's initialisation.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring result;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                   reinterpret_cast<void**>(&dialog)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the dialog's default options rather than replacing them. FOS_FORCEFILESYSTEM limits
    // the choice to items that have a file system path, which is what is asked of the result
    // below.
    options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | (folder ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST);
    dialog->SetOptions(options);
    if (!folder) {
      // The filter only points into these strings, so they need names that live until SetFileTypes
      // returns.
      const std::wstring name = Widen(kFileFilterName), pattern = Widen(kFileFilterPattern);
      const COMDLG_FILTERSPEC filter{name.c_str(), pattern.c_str()};
      dialog->SetFileTypes(1, &filter);
    }
    IShellItem* item = nullptr;
    // Show reports cancelling as a failure, so the result stays empty and no item is fetched.
    if (SUCCEEDED(dialog->Show(owner)) && SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR name = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name != nullptr) {
        result = name;
        ::CoTaskMemFree(name);
      }
      item->Release();
    }
    // Released before CoUninitialize, since COM objects must not be used after it.
    dialog->Release();
  }
  if (SUCCEEDED(init)) ::CoUninitialize();  // S_FALSE too: every success is balanced
  return result;
}

}  // namespace quor::platform::win32
