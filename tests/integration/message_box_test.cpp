// Message boxes of the Qt shell, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include "platform/application.h"
#include "support/offscreen_app.h"

namespace quor {
namespace {

// Pending events are handled first, so a box whose showing or closing is still queued counts in
// its new state. A closed box can still be in the widget list, hence the visibility check. The
// caller doesn't own the pointers.
std::vector<QMessageBox*> OpenBoxes(const QString& text) {
  QApplication::processEvents();
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->text() == text) boxes.push_back(box);
  }
  return boxes;
}

TEST(MessageBoxTest, OneBoxPerMessageWhileItIsOpen) {
  platform::Application& app = test::OffscreenApplication();
  const std::string text = "Couldn't open the video file. (one box per message)";
  const std::string other = "Another problem. (one box per message)";
  // ShowMessage has to return while its box is still open, since nothing closes one until accept()
  // below.
  for (int i = 0; i < 50; ++i) app.ShowMessage(text, "Tarvane Quor Live Wallpaper", platform::MessageIcon::Error);
  app.ShowMessage(other, "Tarvane Quor Live Wallpaper", platform::MessageIcon::Error);
  auto boxes = OpenBoxes(QString::fromStdString(text));
  // Fatal on a mismatch, because boxes[0] is used below.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(OpenBoxes(QString::fromStdString(other)).size(), 1u) << "another message has its own box";

  // Once the user has closed it, the message can be shown again.
  boxes[0]->accept();
  app.ShowMessage(text, "Tarvane Quor Live Wallpaper", platform::MessageIcon::Error);
  // Looked up afresh, as the old pointer is to the closed box.
  boxes = OpenBoxes(QString::fromStdString(text));
  EXPECT_EQ(boxes.size(), 1u);

  // Leaves no box open behind the test. OpenBoxes returns its own list, so closing boxes doesn't
  // disturb the loop.
  for (const auto& open : {text, other}) {
    for (QMessageBox* box : OpenBoxes(QString::fromStdString(open))) box->accept();
  }
}

}  // namespace
}  // namespace quor
