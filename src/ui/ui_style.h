#pragma once

#include <cstdint>

// The look shared by the configurator and the download window: values only, the toolkit
// draws them. Colours are opaque RGB; sizes are device-independent pixels.
namespace quor::ui_style {

struct Colour {
  std::uint8_t red, green, blue;
};

inline constexpr const char* kTextFont = "Segoe UI";  // the desktop's UI font where absent
inline constexpr int kDescriptionWeight = 100;
inline constexpr int kLabelWeight = 400;
inline constexpr int kSubSectionWeight = 600;
inline constexpr int kSectionWeight = 400;
inline constexpr int kHeaderWeight = 600;
inline constexpr int kDescriptionSize = 12;
inline constexpr int kLabelSize = 14;
inline constexpr int kSubSectionSize = 14;
inline constexpr int kSectionSize = 18;
inline constexpr int kHeaderSize = 28;
inline constexpr int kSpacing = 3;
inline constexpr int kCardPadding = 16;
inline constexpr int kCardMinHeight = 68;
inline constexpr int kCardMinWidth = 228;
inline constexpr int kSliderMinWidth = 200;
inline constexpr int kTextMinWidth = 400;
inline constexpr int kCornerRadius = 3;
inline constexpr int kBorderThickness = 1;

inline constexpr Colour kPageBackgroundLight{249, 249, 249};
inline constexpr Colour kPageBackgroundDark{39, 39, 39};
inline constexpr Colour kCardBackgroundLight{253, 253, 253};
inline constexpr Colour kCardBackgroundDark{50, 50, 50};
inline constexpr Colour kCardBorderLight{234, 234, 234};
inline constexpr Colour kCardBorderDark{35, 35, 35};
inline constexpr Colour kTextLight{26, 26, 26};
inline constexpr Colour kTextDark{255, 255, 255};
inline constexpr Colour kSwatchBorderLight{140, 140, 140};
inline constexpr Colour kSwatchBorderDark{160, 160, 160};

}  // namespace quor::ui_style
