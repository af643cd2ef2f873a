/*
 * Turns the menu model into a Win32 popup menu, decides whether an address may be opened as a web
 * page, and supplies the tray icon. Menu building walks the items in order and recurses into
 * submenus, so a nested menu is complete before its parent receives it. The icon comes from the
 * module's resources first and is painted pixel by pixel only when that load fails. The three
 * parts keep no state between calls and do not depend on each other.
 */
#include "platform/windows/tray_shell_windows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/windows/win32_common.h"

namespace quor::platform::win32 {
namespace {

constexpr int kIconResource = 132;
constexpr std::size_t kMaxAddressLength = 2048;

// The size test must come first, because std::equal reads as many characters from the text as the
// prefix has. The casts matter too: tolower is undefined for negative char values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void Append(HMENU menu, const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      return;
    case MenuItem::Kind::Submenu: {
      HMENU sub = ::CreatePopupMenu();
      // Recurses once per nesting level; an empty submenu is still attached, just without entries.
      for (const MenuItem& child : item.children) Append(sub, child);
      UINT flags = MF_POPUP | MF_STRING;
      if (item.state == MenuItemState::Disabled) flags |= MF_DISABLED;
      if (item.state == MenuItemState::Grayed) flags |= MF_GRAYED;
      // The menu owns the submenu from here on and destroys it with itself.
      ::AppendMenuW(menu, flags, reinterpret_cast<UINT_PTR>(sub), Widen(item.label).c_str());
      return;
    }
    case MenuItem::Kind::Command: {
      UINT flags = MF_STRING;
      if (item.checked) flags |= MF_CHECKED;
      // Disabled alone is drawn as normal text (an information line); greyed is dimmed.
      if (item.state == MenuItemState::Disabled) flags |= MF_DISABLED;
      if (item.state == MenuItemState::Grayed) flags |= MF_GRAYED;
      const std::wstring label = Widen(item.label);
      ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), label.c_str());
      // AppendMenuW has no flag for the radio style, so the item is changed after it was added. It
      // is addressed by position: with three items in the menu, the new one is at 2. Only the type
      // is in the mask, so the check state and command id set above stay as they are.
      if (item.radio) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE;
        info.fType = MFT_STRING | MFT_RADIOCHECK;
        ::SetMenuItemInfoW(menu, static_cast<UINT>(::GetMenuItemCount(menu) - 1), TRUE, &info);
      }
      return;
    }
  }
}

// A dark disc with a light sweep, the same as the program's icon elsewhere.
HICON DrawIcon() {
  constexpr int kSize = 32;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kSize;
  // The negative height puts row 0 at the top, which the index y * kSize + x below relies on.
  header.bV5Height = -kSize;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                     nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return ::LoadIconW(nullptr, IDI_APPLICATION);
  auto* pixels = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - kSize / 2.0, dy = y + 0.5 - kSize / 2.0;
      // Gives a disc of radius 14 with a soft edge one pixel wide: the expression is 14.5 minus
      // the distance from the centre, so 13.5 yields 1, 14 yields 0.5, and 14.5 or more yields 0.
      const double coverage = std::clamp(kSize / 2.0 - 2.0 - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
      // The blend runs from the light colour at pixel (12, 10) to the dark one 22 pixels away.
      // Halfway, at 11 pixels, t is 0.5 and a fully covered pixel has red 120 - 90 * 0.5 = 75.
      const double t = std::clamp(std::hypot(x - 12.0, y - 10.0) / 22.0, 0.0, 1.0);
      const auto mix = [&](double light, double dark) {
        return static_cast<std::uint32_t>(std::lround((light + (dark - light) * t) * coverage));
      };
      const std::uint32_t alpha = static_cast<std::uint32_t>(std::lround(255 * coverage));
      // Premultiplied, as icons with an alpha channel are drawn.
      pixels[y * kSize + x] = alpha << 24 | mix(120, 30) << 16 | mix(190, 40) << 8 | mix(255, 90);
    }
  }
  HBITMAP mask = ::CreateBitmap(kSize, kSize, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they are deleted below whether or not it succeeded.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon != nullptr ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

HMENU BuildPopupMenu(const std::vector<MenuItem>& items) {
  HMENU menu = ::CreatePopupMenu();
  for (const MenuItem& item : items) Append(menu, item);
  return menu;
}

bool IsWebPageAddress(std::string_view address) {
  // The limit covers the whole address with its scheme; exactly 2048 bytes still pass.
  if (address.size() > kMaxAddressLength) return false;
  std::string_view rest;
  if (StartsWithNoCase(address, "https://")) {
    rest = address.substr(8);
  } else if (StartsWithNoCase(address, "http://")) {
    rest = address.substr(7);
  } else {
    return false;
  }
  // A host must follow; no spaces, controls, quotes or backslashes that the shell could
  // read as a second argument or a file path.
  if (rest.empty() || rest.front() == '/') return false;
  return std::none_of(rest.begin(), rest.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>';
  });
}

HICON LoadProgramIcon(HINSTANCE instance) {
  // Asks for the small icon size, so LoadImageW picks or scales the resource image to fit that.
  const int width = ::GetSystemMetrics(SM_CXSMICON), height = ::GetSystemMetrics(SM_CYSMICON);
  if (auto* icon = static_cast<HICON>(
          ::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR))) {
    return icon;
  }
  return DrawIcon();
}

}  // namespace quor::platform::win32
