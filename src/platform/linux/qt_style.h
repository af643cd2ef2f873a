#pragma once

// The shared look (ui/ui_style.h) in Qt terms, for every window of ours.
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <string>

#include "ui/ui_style.h"

namespace quor::platform::qt_style {

QString Text(const std::string& utf8);
std::string Utf8(const QString& text);
// From the desktop's palette, read once.
bool IsDarkMode();
QString Css(ui_style::Colour colour);
QString PageBackgroundCss();
QFont Font(int size, int weight);
QLabel* MakeLabel(const std::string& text, int size, int weight);
// A frame with the card look.
QFrame* MakeCard();

}  // namespace quor::platform::qt_style
