// The download window on Qt: one card holding the title, a line of text and the progress bar.
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "common/product.h"
#include "platform/download_window.h"
#include "platform/linux/qt_style.h"

namespace quor::platform {
namespace {

using namespace qt_style;
namespace style = ui_style;

constexpr int kClientWidth = 532;
constexpr int kClientHeight = 142;

class Window final : public QWidget {
 public:
  explicit Window(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    ApplyDesktopLook();
    setObjectName("downloadWindow");
    setWindowTitle(product::kUserAgent);  // "Quor Live Wallpaper"
    setStyleSheet(QString("QWidget#downloadWindow { background: %1; }").arg(PageBackgroundCss()));

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(36, 36, 36, 36);
    page->setSpacing(style::kSpacing);
    const auto [card, grid, texts] = MakeCardLayout();
    title_ = MakeLabel("", style::kLabelSize, style::kLabelWeight);
    title_->setObjectName("title");
    title_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    text_ = MakeLabel("", style::kDescriptionSize, style::kDescriptionWeight);
    text_->setObjectName("text");
    text_->setFixedWidth(200);
    text_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(text_);
    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(200);
    status_ = MakeLabel("", style::kDescriptionSize, style::kDescriptionWeight);
    status_->setObjectName("status");
    status_->setFixedWidth(200);
    cancel_ = new QPushButton("Cancel");
    cancel_->setObjectName("cancel");
    // Cancel is closing by another name: the download stops and the window goes after it.
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
      if (onClose_) onClose_();
    });
    auto* side = new QVBoxLayout;
    side->addWidget(progress_);
    side->addWidget(status_);
    side->addWidget(cancel_, 0, Qt::AlignRight);
    grid->addLayout(side, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    page->addWidget(card);
    page->addStretch(1);
    // Logical pixels: Qt applies the display scale. The status line and Cancel make the card
    // taller than the bar alone did: the height grows to hold them, never below the original.
    resize(kClientWidth, std::max(kClientHeight, sizeHint().height()));
  }

  void Fill(const std::string& title, const std::string& text) {
    title_->setText(Text(title));
    text_->setText(Text(text));
    progress_->setValue(0);
    status_->clear();
  }
  void SetProgress(int percent) { progress_->setValue(std::clamp(percent, 0, 100)); }
  void SetStatus(const std::string& status) { status_->setText(Text(status)); }

 protected:
  // Closing asks the download to stop; the window goes when it has.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class QtDownloadWindowView final : public DownloadWindowView {
 public:
  explicit QtDownloadWindowView(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

  void Show(const std::string& title, const std::string& text) override {
    // Made when first shown: most runs never download a runner.
    if (!window_) window_ = std::make_unique<Window>(onClose_);
    window_->Fill(title, text);
    window_->showNormal();
    window_->raise();
  }
  void SetProgress(int percent) override {
    if (window_) window_->SetProgress(percent);
  }
  void SetStatus(const std::string& status) override {
    if (window_) window_->SetStatus(status);
  }
  void Hide() override {
    if (window_) window_->hide();
  }

 private:
  std::function<void()> onClose_;
  std::unique_ptr<Window> window_;
};

}  // namespace

std::unique_ptr<DownloadWindowView> CreateDownloadWindowView(std::function<void()> onClose) {
  return std::make_unique<QtDownloadWindowView>(std::move(onClose));
}

}  // namespace quor::platform
