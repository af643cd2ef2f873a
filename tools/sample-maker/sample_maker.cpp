// quor-sample-maker image dark|light <file.png|file.jpg>
// quor-sample-maker video <file.avi>
// Draws the sample wallpapers: gradients with a few shapes and a caption, and a short
// seamless loop for the video sample (Motion JPEG in AVI, which every OpenCV build reads).
#include <cmath>
#include <iostream>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Mixes two colours channel by channel: t = 0 gives `a`, t = 1 gives `b`. The subtraction is done
// in int, so a falling channel does not wrap, and saturate_cast rounds and limits the result to
// 0..255.
cv::Vec3b Lerp(cv::Vec3b a, cv::Vec3b b, double t) {
  cv::Vec3b out;
  for (int i = 0; i < 3; ++i) out[i] = cv::saturate_cast<uchar>(a[i] + (b[i] - a[i]) * t);
  return out;
}

// A diagonal gradient between two colours with a soft glow around `glow` (0..1 coordinates).
cv::Mat Gradient(cv::Size size, cv::Vec3b from, cv::Vec3b to, cv::Point2d glow, cv::Vec3b glowColour) {
  cv::Mat image(size, CV_8UC3);
  // Distances are divided by the diagonal, so the glow keeps its proportions at any image size.
  const double diagonal = std::hypot(size.width, size.height);
  for (int y = 0; y < size.height; ++y) {
    auto* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x) {
      // Runs from 0 at the top left to just under 1 at the bottom right; a step down counts for
      // more than a step right.
      const double t = (x * 0.35 + y * 0.65) / (size.width * 0.35 + size.height * 0.65);
      cv::Vec3b c = Lerp(from, to, t);
      const double d = std::hypot(x - glow.x * size.width, y - glow.y * size.height) / diagonal;
      // The glow colour reaches at most 60 % at its centre. At a tenth of the diagonal it is
      // exp(-0.4) * 0.6, about 40 %.
      c = Lerp(c, glowColour, std::exp(-d * d * 40.0) * 0.6);
      row[x] = c;
    }
  }
  return image;
}

// Sizes are laid out for a width of 1920 and scaled from there. At 960 the scale is 0.5, so the
// title stroke is lround(1.5) = 2 pixels and the smaller line's is 1; the lower limit of 1 keeps
// strokes valid on small images.
void Caption(cv::Mat& image, const std::string& title, const std::string& line, cv::Scalar colour) {
  const double scale = image.cols / 1920.0;
  const int thickness = std::max(1, static_cast<int>(std::lround(3 * scale)));
  cv::putText(image, title, {static_cast<int>(120 * scale), static_cast<int>(image.rows - 190 * scale)},
              cv::FONT_HERSHEY_DUPLEX, 3.0 * scale, colour, thickness, cv::LINE_AA);
  cv::putText(image, line, {static_cast<int>(124 * scale), static_cast<int>(image.rows - 120 * scale)},
              cv::FONT_HERSHEY_SIMPLEX, 1.2 * scale, colour, std::max(1, thickness - 1), cv::LINE_AA);
}

cv::Mat Picture(bool light) {
  const cv::Size size(1920, 1080);
  cv::Mat image;
  if (light) {
    // Colours are in OpenCV's blue, green, red order, here and in the scalars below.
    image = Gradient(size, {236, 226, 250}, {170, 214, 255}, {0.78, 0.22}, {235, 250, 255});
  } else {
    image = Gradient(size, {60, 20, 18}, {120, 40, 70}, {0.72, 0.3}, {200, 120, 255});
  }
  // Hills in front of the glow: three layers, each a little darker (or lighter).
  for (int layer = 0; layer < 3; ++layer) {
    std::vector<cv::Point> hill;
    // 1920 is a multiple of 16, so the last point falls exactly on the right edge and leaves no
    // gap there.
    for (int x = 0; x <= size.width; x += 16) {
      // Each layer's base line is 9 % of the height lower, from about 670 to 864 pixels, so a
      // later hill painted over an earlier one leaves its top visible.
      const double y = size.height * (0.62 + 0.09 * layer) +
                       40 * std::sin(x / (260.0 + 90 * layer) + layer * 1.7) + 25 * std::sin(x / 97.0 + layer);
      hill.emplace_back(x, static_cast<int>(y));
    }
    // The two bottom corners close the outline, so the fill covers everything below the curve.
    hill.emplace_back(size.width, size.height);
    hill.emplace_back(0, size.height);
    const double shade = 0.25 + 0.2 * layer;
    // Both palettes darken towards the front: the first channel goes 200, 160, 120 in the light
    // picture and 52.5, 38.5, 24.5 in the dark one.
    const cv::Scalar colour = light ? cv::Scalar(200 - 40 * layer, 190 - 30 * layer, 150 - 25 * layer)
                                    : cv::Scalar(70 * (1 - shade), 30 * (1 - shade), 50 * (1 - shade));
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{hill}, colour, cv::LINE_AA);
  }
  Caption(image, light ? "Daybreak" : "Dusk", "Quor Live Wallpaper sample",
          light ? cv::Scalar(70, 50, 40) : cv::Scalar(245, 230, 240));
  return image;
}

bool Video(const std::string& path) {
  const cv::Size size(960, 540);
  const int frames = 72;  // three seconds at 24 frames per second, seamless
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 24.0, size);
  if (!writer.isOpened()) return false;
  const cv::Mat sky = Gradient(size, {90, 50, 10}, {160, 120, 30}, {0.5, 0.2}, {230, 220, 190});
  for (int f = 0; f < frames; ++f) {
    // Frame 72 would equal frame 0 and is not written, so the loop repeats without a doubled
    // frame.
    const double phase = 2 * std::numbers::pi * f / frames;
    // Copying a cv::Mat only shares its pixels; without clone the waves of every frame would pile
    // up on the sky.
    cv::Mat frame = sky.clone();
    for (int wave = 0; wave < 4; ++wave) {
      std::vector<cv::Point> points;
      for (int x = 0; x <= size.width; x += 8) {
        // The phase is multiplied only by whole numbers (1, -1 and 2), so each curve is back at
        // its start after one loop; a fraction would make a visible jump. Even waves travel right
        // and odd ones left.
        const double y = size.height * (0.55 + 0.1 * wave) +
                         18 * std::sin(x / (70.0 + 25 * wave) + phase * (wave % 2 ? 1 : -1) + wave) +
                         8 * std::sin(x / 31.0 - phase * 2);
        points.emplace_back(x, static_cast<int>(y));
      }
      points.emplace_back(size.width, size.height);
      points.emplace_back(0, size.height);
      cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{points},
                   cv::Scalar(120 - 25 * wave, 70 - 12 * wave, 20), cv::LINE_AA);
    }
    // The centre follows a flat ellipse, x from 192 to 768 and y from 108 to 162, which stays
    // above the waves.
    const cv::Point sun(static_cast<int>(size.width * (0.5 + 0.3 * std::cos(phase))),
                        static_cast<int>(size.height * (0.25 + 0.05 * std::sin(phase))));
    cv::circle(frame, sun, 36, cv::Scalar(170, 235, 255), cv::FILLED, cv::LINE_AA);
    Caption(frame, "Tide", "Quor Live Wallpaper sample", cv::Scalar(250, 245, 235));
    writer.write(frame);
  }
  // The writer's destructor finishes the file on return.
  return true;
}

int Usage() {
  std::cerr << "usage: quor-sample-maker image dark|light <file> | video <file.avi>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "image" && (args[1] == "dark" || args[1] == "light")) {
    // The extension of the file name decides the format imwrite encodes. Exit code 1 means a
    // failed write, 2 a wrong command line.
    if (!cv::imwrite(std::string(args[2]), Picture(args[1] == "light"))) {
      std::cerr << "quor-sample-maker: cannot write " << args[2] << "\n";
      return 1;
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "video") {
    if (!Video(std::string(args[1]))) {
      std::cerr << "quor-sample-maker: cannot write " << args[1] << "\n";
      return 1;
    }
    return 0;
  }
  return Usage();
}
