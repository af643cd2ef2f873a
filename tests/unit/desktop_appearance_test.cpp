// The desktop's light or dark preference, and menu labels as Qt shows them.
#include "platform/linux/desktop_appearance.h"

#include <gtest/gtest.h>

#include "platform/linux/qt_style.h"

namespace quor::platform {
namespace {

// Three steps are checked one by one: the portal's number to a scheme, GTK's settings text and
// theme name to a scheme, and the final choice between them. PrefersDark takes its first argument
// if that states a preference, then its second, and turns to the boolean when both state none.
TEST(DesktopAppearanceTest, ThePortalThenGtkThenThePaletteDecide) {
  EXPECT_EQ(SchemeFromPortal(1u), ColourScheme::Dark);
  EXPECT_EQ(SchemeFromPortal(2u), ColourScheme::Light);
  EXPECT_EQ(SchemeFromPortal(0u), ColourScheme::NoPreference);
  // No answer from the portal counts like 0, so the next source gets to decide.
  EXPECT_EQ(SchemeFromPortal(std::nullopt), ColourScheme::NoPreference);

  struct Case {
    const char* ini;
    const char* gtkTheme;
    ColourScheme expected;
  };
  // A non-empty gtkTheme wins over the file, as "Adwaita" does over Adwaita-dark. The rows also
  // fix the parsing: CRLF line ends and spaces around "=" are accepted, a line behind "#" is
  // ignored, a key without "=" gives nothing, and the prefer-dark flag may be "true" or "1" and
  // outweighs a light theme name.
  const Case cases[] = {
      {"[Settings]\ngtk-theme-name=Adwaita-dark\n", "", ColourScheme::Dark},
      {"[Settings]\r\ngtk-theme-name = Arc-Dark\r\n", "", ColourScheme::Dark},
      {"[Settings]\ngtk-theme-name=Adwaita\n", "", ColourScheme::Light},
      {"[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=true\n", "", ColourScheme::Dark},
      {"[Settings]\ngtk-application-prefer-dark-theme=1", "", ColourScheme::Dark},
      {"[Settings]\n# gtk-theme-name=Adwaita-dark\n", "", ColourScheme::NoPreference},
      {"", "", ColourScheme::NoPreference},
      {"[Settings]\ngtk-theme-name=Adwaita-dark\n", "Adwaita", ColourScheme::Light},
      {"", "Adwaita:dark", ColourScheme::Dark},
      {"gtk-theme-name", "", ColourScheme::NoPreference},
  };
  for (const Case& c : cases) EXPECT_EQ(SchemeFromGtk(c.ini, c.gtkTheme), c.expected) << c.ini << " / " << c.gtkTheme;

  EXPECT_TRUE(PrefersDark(ColourScheme::Dark, ColourScheme::Light, false));
  EXPECT_FALSE(PrefersDark(ColourScheme::Light, ColourScheme::Dark, true));
  EXPECT_TRUE(PrefersDark(ColourScheme::NoPreference, ColourScheme::Dark, false));
  EXPECT_TRUE(PrefersDark(ColourScheme::NoPreference, ColourScheme::NoPreference, true));
  EXPECT_FALSE(PrefersDark(ColourScheme::NoPreference, ColourScheme::NoPreference, false));
}

// A pair of ampersands stays a pair, since Qt shows "&&" as one literal "&". A single one marks a
// mnemonic and is removed, even with nothing after it. "&&&" is therefore one pair and one marker,
// which leaves "&&".
TEST(MenuTextTest, MnemonicMarkersAreDroppedAndLiteralAmpersandsKept) {
  EXPECT_EQ(qt_style::MenuText("Terms &&& conditions").toStdString(), "Terms && conditions");
  EXPECT_EQ(qt_style::MenuText("&Exit").toStdString(), "Exit");
  EXPECT_EQ(qt_style::MenuText("Salt && pepper").toStdString(), "Salt && pepper");
  EXPECT_EQ(qt_style::MenuText("Trailing &").toStdString(), "Trailing ");
  EXPECT_EQ(qt_style::MenuText("Zürich").toStdString(), "Zürich");
}

}  // namespace
}  // namespace quor::platform
