#pragma once

// The shared look (ui/ui_style.h) in Qt terms, for every window of ours.
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <string>

#include "ui/ui_style.h"

namespace quor::platform::qt_style {

QString Text(const std::string& utf8);
std::string Utf8(const QString& text);
// The desktop's preference (appearance setting, GTK theme, else the palette), read once.
bool IsDarkMode();
// Menus, boxes and dialogs in the desktop's look: with a dark preference, the whole program
// gets a dark palette (a dark panel with light menus looks broken). Once, before the first
// of them is shown, so a program that only sits in the tray never asks.
void ApplyDesktopLook();
QString Css(ui_style::Colour colour);
QString PageBackgroundCss();
// The text colour that goes with the page and the cards.
QString TextCss();
// A menu label for Qt: mnemonic markers dropped, literal ampersands kept.
QString MenuText(const std::string& label);
QFont Font(int size, int weight);
QLabel* MakeLabel(const std::string& text, int size, int weight);
// A frame with the card look.
QFrame* MakeCard();

// A card laid out as every window of ours does it: a column of texts at the left
// (column 0, taking the free width) and the control at the right (column 2).
struct CardLayout {
  QFrame* card;
  QGridLayout* grid;
  QVBoxLayout* texts;  // already in the grid
};
CardLayout MakeCardLayout();

}  // namespace quor::platform::qt_style
