// The configurator window on Qt: a header, a scroll area and one card per entry, drawn
// from the core's view model with the shared look.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "platform/config_window.h"
#include "platform/linux/qt_style.h"
#include "ui/ui_style.h"

namespace quor::platform {
namespace {

namespace style = ui_style;

using namespace qt_style;

// The swatch is drawn flat in exactly the chosen colour in every state: a style's own button
// shading (lighter when raised, darker when pressed or checked) would show another colour.
QString Swatch(Rgb colour) {
  const QString fill = QString("rgb(%1,%2,%3)").arg(colour.red).arg(colour.green).arg(colour.blue);
  const QString border = Css(IsDarkMode() ? style::kSwatchBorderDark : style::kSwatchBorderLight);
  return QString("QPushButton { background-color: %1; border: 1px solid %2; border-radius: %3px;"
                 " min-width: 100px; min-height: 24px; }"
                 " QPushButton:hover, QPushButton:pressed, QPushButton:checked { background-color: %1; }")
      .arg(fill, border)
      .arg(style::kCornerRadius);
}

// A slider has whole-number positions; a range with more steps than this is walked in
// positions that each cover several steps (still landing on steps), instead of overflowing.
constexpr double kMostSliderPositions = 100000;

// The value as the user reads it: no trailing zeros, no exponent for everyday numbers.
QString ValueText(double value) { return QString::number(value, 'g', 12); }

// A wheel turned while the page scrolls must scroll it, not change whatever slider or list
// passes under the pointer (and store that): a control takes the wheel only once it has the
// focus. Ignored here, the event goes on to the scroll area.
class WheelOnlyWithFocus final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* control = qobject_cast<QWidget*>(watched);
    if (control == nullptr || control->hasFocus()) return false;
    event->ignore();
    return true;
  }
};

// The control takes the focus by click or Tab only (a wheel would hand it the focus too).
void TakeWheelOnlyWithFocus(QWidget* control, QObject* filter) {
  control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(filter);
}

class Window final : public QWidget {
 public:
  Window() {
    ApplyDesktopLook();
    setWindowTitle(kConfigWindowTitle);
    resize(kConfigWindowWidth, kConfigWindowHeight);
    setObjectName("configWindow");
    setStyleSheet(QString("QWidget#configWindow { background: %1; }")
                      .arg(PageBackgroundCss()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 36);
    // The rows' panel and the scroll area's viewport show the page, not the palette's grey.
    setStyleSheet(styleSheet() + QString(" QLabel { color: %1; }"
                                         " QWidget#qt_scrollarea_viewport, QWidget#rows { background: %2; }")
                                     .arg(TextCss(), PageBackgroundCss()));
    // The page's own scroll bar: a handle that stands out from the page in either look (the
    // style's would be near-white on the light page).
    setStyleSheet(styleSheet() +
                  QString(" QScrollBar:vertical { background: %1; width: 12px; margin: 0; }"
                          " QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 32px;"
                          " margin: 2px; }"
                          " QScrollBar::handle:vertical:hover { background: %3; }"
                          " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                          " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                      .arg(PageBackgroundCss(), IsDarkMode() ? "rgb(110,110,110)" : "rgb(160,160,160)",
                           IsDarkMode() ? "rgb(150,150,150)" : "rgb(120,120,120)"));
    auto* header = MakeLabel(kConfigHeader, style::kHeaderSize, style::kHeaderWeight);
    header->setContentsMargins(36, 24, 36, 0);
    layout->addWidget(header);
    name_ = MakeLabel("", style::kSectionSize, style::kSectionWeight);
    name_->setContentsMargins(36, 4, 36, 0);
    name_->setObjectName("wallpaperName");
    layout->addWidget(name_);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setMinimumHeight(200);
    scroll_->setContentsMargins(0, 24, 0, 0);
    layout->addWidget(scroll_, 1);
  }

  void Render(const ConfigView& view, std::function<void(const nlohmann::json&)> apply) {
    apply_ = std::move(apply);
    name_->setText(Text(view.wallpaperName));
    name_->setVisible(!view.wallpaperName.empty());
    auto* panel = new QWidget;
    panel->setObjectName("rows");
    auto* rows = new QVBoxLayout(panel);
    rows->setSpacing(style::kSpacing);
    rows->setContentsMargins(36, 24, 36, 0);
    for (const ConfigRow& row : view.rows) {
      if (const auto* heading = std::get_if<ConfigHeading>(&row)) {
        const bool top = heading->level == 1;
        auto* label = MakeLabel(heading->text, top ? style::kSectionSize : style::kSubSectionSize,
                                top ? style::kSectionWeight : style::kSubSectionWeight);
        label->setContentsMargins(1, top ? 29 : 5, 0, 5);
        rows->addWidget(label);
      } else if (const auto* card = std::get_if<ConfigCard>(&row)) {
        AddCard(*rows, *card);
      } else if (const auto* fault = std::get_if<ConfigFault>(&row)) {
        auto* label = MakeLabel(fault->text, style::kLabelSize, style::kLabelWeight);
        label->setWordWrap(true);
        label->setStyleSheet("color: rgb(196, 43, 28);");
        rows->addWidget(label);
      }
    }
    rows->addStretch(1);
    scroll_->setWidget(panel);  // the previous panel and its controls go with it
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    hide();  // the window is only ever hidden
    event->ignore();
  }

 private:
  void Send(const std::optional<nlohmann::json>& update) {
    if (update && apply_) apply_(*update);
  }

  void AddCard(QVBoxLayout& rows, const ConfigCard& card) {
    const auto [frame, grid, labels] = MakeCardLayout();
    labels->addWidget(MakeLabel(card.label, style::kLabelSize, style::kLabelWeight));
    if (!card.description.empty()) {
      QLabel* description = MakeLabel(card.description, style::kDescriptionSize, style::kDescriptionWeight);
      description->setWordWrap(true);
      labels->addWidget(description);
    }
    rows.addWidget(frame);

    switch (card.control) {
      case ControlKind::None:
        break;
      case ControlKind::CheckBox: {
        auto* box = new QCheckBox;
        box->setChecked(card.checked);
        QObject::connect(box, &QCheckBox::toggled, this, [this, card](bool on) { Send(BooleanEdit(card, on)); });
        grid->addWidget(box, 0, 2, Qt::AlignRight);
        break;
      }
      case ControlKind::Slider: {
        // The slider moves in whole steps from the minimum; the value beside it is the stored
        // one until the slider is moved (a stored value between steps stays as it is).
        auto* slider = new QSlider(Qt::Horizontal);
        TakeWheelOnlyWithFocus(slider, wheelFilter_);
        slider->setMinimumWidth(style::kSliderMinWidth);
        const double step = card.step > 0 ? card.step : 1;
        const double span = std::max(0.0, card.maximum - card.minimum);
        const double steps = std::floor(span / step + 1e-9);
        const double stepsPerPosition = steps > kMostSliderPositions ? std::ceil(steps / kMostSliderPositions) : 1;
        const double positions = std::floor(steps / stepsPerPosition);
        const double clamped = std::clamp(card.position, card.minimum, std::max(card.minimum, card.maximum));
        slider->setRange(0, static_cast<int>(positions));
        slider->setValue(static_cast<int>(std::min(positions, std::round((clamped - card.minimum) / step / stepsPerPosition))));
        auto* value = new QLabel(ValueText(card.position));
        value->setObjectName("sliderValue");
        value->setFont(Font(style::kLabelSize, style::kLabelWeight));
        value->setMinimumWidth(48);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        QObject::connect(slider, &QSlider::valueChanged, this, [this, card, step, stepsPerPosition, value](int position) {
          const double chosen = std::min(card.minimum + position * stepsPerPosition * step, std::max(card.minimum, card.maximum));
          value->setText(ValueText(chosen));
          Send(RangeEdit(card, chosen));
        });
        grid->addWidget(value, 0, 1);
        grid->addWidget(slider, 0, 2);
        break;
      }
      case ControlKind::Colour:
        AddColour(rows, card, *grid);
        break;
      case ControlKind::TextLine: {
        auto* edit = new QLineEdit(Text(card.text));
        edit->setMinimumWidth(style::kTextMinWidth);
        QObject::connect(edit, &QLineEdit::textEdited, this,
                         [this, card](const QString& text) { Send(TextEdit(card, Utf8(text))); });
        grid->addWidget(edit, 0, 2);
        break;
      }
      case ControlKind::TextMultiline: {
        auto* edit = new QPlainTextEdit(Text(card.text));
        edit->setMinimumWidth(style::kTextMinWidth);
        edit->setFixedHeight(100);
        QObject::connect(edit, &QPlainTextEdit::textChanged, this,
                         [this, card, edit] { Send(TextEdit(card, Utf8(edit->toPlainText()))); });
        grid->addWidget(edit, 0, 2);
        break;
      }
      case ControlKind::ComboBox: {
        auto* combo = new QComboBox;
        TakeWheelOnlyWithFocus(combo, wheelFilter_);
        combo->setMinimumWidth(style::kTextMinWidth);
        for (const auto& option : card.options) combo->addItem(Text(option));
        combo->setCurrentIndex(card.selected);
        QObject::connect(combo, &QComboBox::currentIndexChanged, this,
                         [this, card](int index) { Send(SelectEdit(card, index)); });
        grid->addWidget(combo, 0, 2);
        break;
      }
      case ControlKind::FileButton:
      case ControlKind::FolderButton: {
        const bool file = card.control == ControlKind::FileButton;
        auto* button = new QPushButton(file ? kSelectFileText : kSelectFolderText);
        QObject::connect(button, &QPushButton::clicked, this, [this, card, file] {
          // "*.*" matches only names with a dot here; Linux files often have none.
          const QString path = file ? QFileDialog::getOpenFileName(nullptr, {}, {}, QStringLiteral("All Files (*)"))
                                    : QFileDialog::getExistingDirectory(nullptr);
          if (!path.isEmpty()) Send(PathEdit(card, Utf8(path)));
        });
        grid->addWidget(button, 0, 2);
        break;
      }
    }
  }

  // A swatch button in the row, and the picker in a card of its own right under it,
  // collapsed until the button is pressed; the button or "Done" collapses it again.
  void AddColour(QVBoxLayout& rows, const ConfigCard& card, QGridLayout& grid) {
    auto* button = new QPushButton;
    button->setObjectName("swatch");
    button->setCheckable(true);
    button->setStyleSheet(Swatch(card.colour));
    grid.addWidget(button, 0, 3);

    QFrame* panel = MakeCard();
    panel->setObjectName("picker");
    panel->setVisible(false);
    auto* layout = new QGridLayout(panel);
    auto* picker = new QColorDialog(QColor(card.colour.red, card.colour.green, card.colour.blue));
    picker->setWindowFlags(Qt::Widget);
    picker->setOptions(QColorDialog::NoButtons | QColorDialog::DontUseNativeDialog);
    for (QAbstractSpinBox* field : picker->findChildren<QAbstractSpinBox*>()) TakeWheelOnlyWithFocus(field, wheelFilter_);
    layout->addWidget(picker, 0, 0, 1, 2);
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName("pickerDone");
    layout->addWidget(done, 1, 1, Qt::AlignRight);
    rows.addWidget(panel);

    QObject::connect(button, &QPushButton::toggled, panel, &QWidget::setVisible);
    QObject::connect(done, &QPushButton::clicked, button, [button] { button->setChecked(false); });
    // Escape or Enter in the embedded picker would end it as a dialog and leave an empty card.
    QObject::connect(picker, &QDialog::finished, button, [button, picker] {
      picker->setVisible(true);
      button->setChecked(false);
    });
    QObject::connect(picker, &QColorDialog::currentColorChanged, this, [this, card, button](const QColor& colour) {
      button->setStyleSheet(Swatch({static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
                                    static_cast<std::uint8_t>(colour.blue())}));
      Send(ColourEdit(card, 255, static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
                      static_cast<std::uint8_t>(colour.blue())));
    });
  }

  QScrollArea* scroll_;
  WheelOnlyWithFocus* wheelFilter_ = new WheelOnlyWithFocus(this);
  QLabel* name_;
  std::function<void(const nlohmann::json&)> apply_;
};

class QtConfigWindow final : public ConfigWindowView {
 public:
  ~QtConfigWindow() override { delete window_; }

  void Show(const ConfigView& view, std::function<void(const nlohmann::json&)> apply) override {
    // Made when first shown: a run that never opens it pays nothing for its widgets at start.
    if (window_ == nullptr) window_ = new Window;
    window_->Render(view, std::move(apply));
    window_->showNormal();
    window_->raise();
  }

  void Hide() override {
    // From any thread: carried out on the UI thread, where the window is made. The context
    // lives as long as this view, so a call still queued when the view goes is dropped.
    QMetaObject::invokeMethod(
        &context_, [this] { if (window_ != nullptr) window_->hide(); }, Qt::QueuedConnection);
  }

 private:
  QObject context_;           // made with the view, on the UI thread
  Window* window_ = nullptr;  // owned; UI thread only
};

}  // namespace

std::unique_ptr<ConfigWindowView> CreateConfigWindowView() { return std::make_unique<QtConfigWindow>(); }

}  // namespace quor::platform
