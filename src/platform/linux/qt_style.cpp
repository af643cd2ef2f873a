/*
 * Gives the Qt windows one shared look and the small builders they are put together from. The
 * dark-or-light answer is worked out once and then steers the palette, the style sheet colours and
 * the cards. A window applies the desktop look before it builds its controls, then fills itself
 * with labels and cards. Text crosses between the core's UTF-8 strings and Qt's strings here too.
 */
#include "platform/linux/qt_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <utility>

#include "platform/linux/desktop_appearance.h"

namespace quor::platform::qt_style {

namespace style = ui_style;

// The length is passed along, so a null character inside the string does not cut it short.
// Malformed UTF-8 becomes replacement characters, so such bytes do not survive a trip through here
// and back.
QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }
std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The first call settles the answer for the whole run, so it needs the QApplication to exist and
// its palette to be still untouched. Asked first after the dark palette is set, the lightness test
// would measure our own colours.
bool IsDarkMode() {
  static const bool dark = DesktopPrefersDark(QApplication::palette().color(QPalette::Window).lightness() < 128);
  return dark;
}

// Only the first call does anything, and in light mode it leaves style and palette alone. The
// IsDarkMode call here also fixes the answer before setPalette replaces what it was read from.
void ApplyDesktopLook() {
  static bool applied = false;
  if (std::exchange(applied, true) || !IsDarkMode()) return;
  // Fusion draws every control from the palette; the platform's default style may not.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")); fusion != nullptr) QApplication::setStyle(fusion);
  const auto colour = [](style::Colour c) { return QColor(c.red, c.green, c.blue); };
  QPalette dark;
  const QColor window = colour(style::kPageBackgroundDark);
  const QColor base = colour(style::kCardBackgroundDark);
  const QColor text = colour(style::kTextDark);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, base);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::red);
  dark.setColor(QPalette::Highlight, QColor(0, 120, 212));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(96, 205, 255));
  // Setting a role without a group covers the disabled state as well, so these greys must come
  // after the general colours or be overwritten by them.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    dark.setColor(QPalette::Disabled, role, QColor(128, 128, 128));
  }
  QApplication::setPalette(dark);
}

QString Css(style::Colour colour) { return QString("rgb(%1,%2,%3)").arg(colour.red).arg(colour.green).arg(colour.blue); }

QString PageBackgroundCss() { return Css(IsDarkMode() ? style::kPageBackgroundDark : style::kPageBackgroundLight); }

QString TextCss() { return Css(IsDarkMode() ? style::kTextDark : style::kTextLight); }

// "Save && E&xit" becomes "Save && Exit"; a lone marker at the very end is dropped.
QString MenuText(const std::string& label) {
  // Labels are written with mnemonic markers ("&&" a literal ampersand, "&x" underlines x).
  // Menus here show no mnemonics: drop the markers and keep the literal ones, escaped for Qt.
  QString text;
  const QString source = Text(label);
  for (qsizetype i = 0; i < source.size(); ++i) {
    if (source[i] != u'&') {
      text += source[i];
    } else if (i + 1 < source.size() && source[i + 1] == u'&') {
      text += QStringLiteral("&&");
      // Steps over the second half of the pair. Without it "&&&x" would count the middle ampersand
      // twice and give "&&&&x" instead of "&&x".
      ++i;
    }
  }
  return text;
}

// Starts from the application's font, which stays in use when the preferred family is not
// installed.
QFont Font(int size, int weight) {
  QFont font = QApplication::font();
  if (QFontDatabase::hasFamily(style::kTextFont)) font.setFamily(style::kTextFont);
  font.setPixelSize(size);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QLabel* MakeLabel(const std::string& text, int size, int weight) {
  auto* label = new QLabel(Text(text));
  label->setFont(Font(size, weight));
  return label;
}

// The rule names the object because QLabel is itself a QFrame: a plain QFrame selector would draw
// the border round the labels inside too.
QFrame* MakeCard() {
  auto* card = new QFrame;
  card->setObjectName("card");
  card->setMinimumSize(style::kCardMinWidth, style::kCardMinHeight);
  card->setStyleSheet(QString("QFrame#card { background: %1; border: %2px solid %3; border-radius: %4px; }")
                          .arg(Css(IsDarkMode() ? style::kCardBackgroundDark : style::kCardBackgroundLight))
                          .arg(style::kBorderThickness)
                          .arg(Css(IsDarkMode() ? style::kCardBorderDark : style::kCardBorderLight))
                          .arg(style::kCornerRadius));
  return card;
}

// The caller places only the card, which owns the grid and, through it, the text column. Column 0
// is taken by the texts; controls go in the columns after it.
CardLayout MakeCardLayout() {
  QFrame* card = MakeCard();
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(style::kCardPadding, style::kCardPadding, style::kCardPadding, style::kCardPadding);
  // The texts take the room the control leaves: a description reads as a line, not a column.
  grid->setColumnStretch(0, 1);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 24, 0);
  grid->addLayout(texts, 0, 0, Qt::AlignTop);
  return {card, grid, texts};
}

}  // namespace quor::platform::qt_style
