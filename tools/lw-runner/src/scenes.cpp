/*
 * Turns the latest telemetry into one finished frame on a cairo context, either as audio bars or
 * as a grid of system meters. A drawing call reduces loosely typed JSON to fractions between 0 and
 * 1, eases the values kept from the previous frame toward them, then paints background, title and
 * content in that order. The eased values live in the scene object, so successive frames must go
 * to the same instance along with the seconds between them. The returned flag says that something
 * is still gliding, and the run loop then asks for another frame even without new data.
 */
#include "scenes.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace lw {

namespace {

using nlohmann::json;

// The colour stays the context's source until the next call, so set it before every fill or text
// that needs its own.
void SetColour(cairo_t* cr, const Colour& c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, alpha);
}

Colour Mix(const Colour& a, const Colour& b, double t) {
  return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t};
}

void Fill(cairo_t* cr, const Colour& colour, double x, double y, double w, double h) {
  SetColour(cr, colour);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// Only builds the path; the caller sets the colour and fills. The y axis points down, so the four
// arcs run clockwise from the top right corner, and cairo joins them with the straight edges.
void RoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  // A radius above half a side would make the corners overlap. A fill 4 wide and 8 high asked for
  // radius 4 gets 2.
  r = std::min({r, w / 2, h / 2});
  // Text drawn earlier leaves a current point behind; without a new sub-path the first arc would
  // be joined to it by a line.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

// Draws in the current source colour, with y as the baseline rather than the top. It selects its
// own font and leaves it selected for whatever is measured next.
void Text(cairo_t* cr, const std::string& text, double x, double baseline, double size, bool bold = false) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, baseline);
  cairo_show_text(cr, text.c_str());
}

// Text cut to fit `width`, with an ellipsis when cut.
std::string Fit(cairo_t* cr, std::string text, double width) {
  // Measured with the font selected on the context, so callers choose the same face and size that
  // Text will use before they call this.
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  if (extents.x_advance <= width) return text;
  while (!text.empty()) {
    // Drop whole UTF-8 characters.
    do {
      text.pop_back();
    } while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
    if (!text.empty()) text.pop_back();
    // The ellipsis is measured along with the text, so that the result as a whole fits.
    const std::string candidate = text + "…";
    cairo_text_extents(cr, candidate.c_str(), &extents);
    if (extents.x_advance <= width) return candidate;
  }
  // Not even the ellipsis alone fits, so nothing is drawn.
  return {};
}

// How far toward `target` a smoothed value moves in `seconds`: faster with more speed.
double Follow(double current, double target, double speed, double seconds) {
  // Speed 0 gives a rate of 1 per second, speed 100 gives 20.
  const double rate = 1.0 + speed / 100.0 * 19.0;  // per second
  // The exponential makes the motion independent of the frame rate: two steps of 0.05 s end where
  // one of 0.1 s does. At speed 50 the rate is 10.5, so 0.1 s covers about 65 % of the remaining
  // distance.
  const double step = 1.0 - std::exp(-rate * seconds);
  return current + (target - current) * step;
}

// 4.5 % of the height within limits: 720 gives 32.4, 1080 would give 48.6 and is held at 48.
double TitleSize(int height) { return std::clamp(height * 0.045, 14.0, 48.0); }

// Draws the title line; returns where the content may start.
double DrawTitle(cairo_t* cr, const Look& look, int width, int height) {
  const double margin = std::max(16.0, width * 0.03);
  if (!look.showTitle || look.title.empty()) return margin;
  const double size = TitleSize(height);
  SetColour(cr, look.accent);
  // The font must be set here although Text sets it again, because Fit measures before Text runs.
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  // The right quarter stays free: the plain background shows there.
  Text(cr, Fit(cr, look.title, width * 0.75 - margin), margin, margin + size, size, true);
  // The factor leaves room below the baseline. At 1920 by 1080 the margin is 57.6 and the size 48,
  // so content starts at 144.
  return margin + size * 1.8;
}

// ---- spectrum ---------------------------------------------------------------------------

class SpectrumScene final : public SceneView {
 public:
  std::vector<std::string> Subscriptions() const override { return {"audio"}; }

  bool Draw(cairo_t* cr, int width, int height, const Look& look, const Telemetry& data, double seconds) override {
    const int count = look.bars;
    // A changed bar count starts all bars from zero, since old levels would belong to other
    // frequency bands. The count must not be negative, as it becomes a vector size.
    if (static_cast<int>(levels_.size()) != count) {
      levels_.assign(static_cast<std::size_t>(count), 0.0);
      peaks_.assign(static_cast<std::size_t>(count), 0.0);
    }
    const auto targets = Targets(data, count);

    Fill(cr, look.background, 0, 0, width, height);
    const double top = DrawTitle(cr, look, width, height);
    const double margin = std::max(16.0, width * 0.04);
    const double bottom = height - std::max(16.0, height * 0.08);
    // Keeps the scale positive in a window too low for title and margins.
    const double span = std::max(1.0, bottom - top);
    // At 1920 wide with 64 bars the margin is 76.8 and a slot 27.6; the bar takes 19.9 of it and
    // is centred in the slot.
    const double slot = (width - 2 * margin) / count;
    const double barWidth = std::max(1.0, slot * 0.72);
    const bool centred = look.layout == "centre" || look.layout == "center" || look.layout == "mirrored";

    bool moving = false;
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<std::size_t>(i);
      // Bars jump up to a louder sound and sink at the configured speed.
      double& level = levels_[index];
      level = targets[index] > level ? targets[index] : Follow(level, targets[index], look.speed, seconds);
      double& peak = peaks_[index];
      // The peak mark falls at a constant rate, unlike the bar, and never below it. At speed 50 it
      // loses 0.45 of full height per second.
      peak = std::max(level, peak - seconds * (0.15 + look.speed / 100.0 * 0.6));
      // Follow only approaches its target, so without a tolerance silence would keep asking for
      // frames.
      if (std::fabs(level - targets[index]) > 0.002 || peak - level > 0.002) moving = true;

      const double x = margin + i * slot + (slot - barWidth) / 2;
      // A silent bar keeps a height of two pixels, so the row stays visible.
      const double barHeight = std::max(2.0, level * span);
      const double capHeight = std::max(2.0, span * 0.012);
      if (centred) {
        const double middle = top + span / 2;
        Fill(cr, look.foreground, x, middle - barHeight / 2, barWidth, barHeight);
        if (peak > 0.01) {
          // The upper mark is shifted by its own height so that both marks lie just outside the
          // bar.
          Fill(cr, look.accent, x, middle - peak * span / 2 - capHeight, barWidth, capHeight);
          Fill(cr, look.accent, x, middle + peak * span / 2, barWidth, capHeight);
        }
      } else {
        Fill(cr, look.foreground, x, bottom - barHeight, barWidth, barHeight);
        // One and a half mark heights leave a gap of half a mark between bar and mark.
        if (peak > 0.01) Fill(cr, look.accent, x, bottom - peak * span - capHeight * 1.5, barWidth, capHeight);
      }
    }
    return moving;
  }

 private:
  // Loudness per bar, 0..1: the loudest bin of a logarithmic band of frequencies, on a
  // 70 dB scale (a full-scale tone reaches the top).
  static std::vector<double> Targets(const Telemetry& data, int count) {
    std::vector<double> targets(static_cast<std::size_t>(count), 0.0);
    const auto it = data.find("audio");
    // Missing, malformed or empty audio counts as silence, and the bars sink to zero.
    if (it == data.end() || !it->second.is_array() || it->second.empty()) return targets;
    const json& bins = it->second;
    // Each bin is 10 Hz wide: the host transforms 100 ms windows.
    constexpr double kBinHz = 10.0;
    const double low = 30.0;
    // A short array lowers the top frequency, so the bars spread over the bins that exist. Three
    // bins or fewer end at 30 Hz or below and leave no range.
    const double high = std::min(16000.0, bins.size() * kBinHz);
    if (high <= low) return targets;
    for (int i = 0; i < count; ++i) {
      // Every bar spans the same frequency ratio. With 64 bars up to 16000 Hz the ratio is about
      // 1.103: the first covers 30 to 33.1 Hz, the last about 14505 to 16000 Hz.
      const double from = low * std::pow(high / low, static_cast<double>(i) / count);
      const double to = low * std::pow(high / low, static_cast<double>(i + 1) / count);
      auto first = static_cast<std::size_t>(from / kBinHz);
      // Low bands are narrower than a bin, so each takes at least one and neighbours may share it:
      // the first two of 64 bars both read bin 3.
      auto last = std::max(first + 1, static_cast<std::size_t>(std::ceil(to / kBinHz)));
      last = std::min(last, bins.size());
      double loudest = 0;
      for (std::size_t b = first; b < last; ++b) {
        if (bins[b].is_number()) loudest = std::max(loudest, bins[b].get<double>());
      }
      // Keeps zero away from the logarithm. Nothing visible is lost, as values below about 10 lie
      // under the 70 dB scale anyway.
      if (loudest >= 1.0) {
        const double decibels = 20.0 * std::log10(loudest / 32768.0);
        // 32768 is 0 dB and gives 1; a tenth of it is -20 dB and gives 50 / 70, about 0.71.
        targets[static_cast<std::size_t>(i)] = std::clamp((decibels + 70.0) / 70.0, 0.0, 1.0);
      }
    }
    return targets;
  }

  // Bar heights as last drawn, 0..1, one per bar; peaks_ runs parallel to it.
  std::vector<double> levels_;
  std::vector<double> peaks_;
};

// ---- meters -----------------------------------------------------------------------------

struct Reading {
  std::string label;
  std::optional<double> fraction;  // 0..1; nothing: no data ("n/a")
  // May be set without a fraction, as for a GPU that reports only its temperature; then the text
  // shows and the bar stays empty.
  std::string value;
  std::string detail;
};

// The pointer refers into `data` and is not owned. An empty array is returned as it is, so callers
// that take the first row check for that themselves.
const json* Rows(const Telemetry& data, const char* type) {
  const auto it = data.find(type);
  if (it == data.end() || !it->second.is_array()) return nullptr;
  return &it->second;
}

std::optional<double> Number(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {  // large counters arrive as decimal text
    try {
      // Text that does not start with a number, or is out of range, throws and counts as no data.
      return std::stod(it->get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string String(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The unit limit keeps the index inside the table, so huge values stay in TiB. 1536 becomes "1.5
  // KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

// Network rates step by 1000, not 1024: 1500000 becomes "1.5 Mbit/s".
std::string Rate(double bitsPerSecond) {
  const char* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
  int unit = 0;
  while (bitsPerSecond >= 1000 && unit < 3) {
    bitsPerSecond /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bitsPerSecond, units[unit]);
}

class MetersScene final : public SceneView {
 public:
  // These names are also the keys the readers below look up in the telemetry, so both must change
  // together.
  std::vector<std::string> Subscriptions() const override { return {"battery", "cpu", "gpu", "network", "ram"}; }

  bool Draw(cairo_t* cr, int width, int height, const Look& look, const Telemetry& data, double seconds) override {
    // Built once per drawn frame, because Network also ages its scale by `seconds`. The order
    // fixes each card's place and its partner in shown_.
    const std::vector<Reading> readings = {Cpu(data), Ram(data), Gpu(data), Network(data, seconds), Battery(data)};
    shown_.resize(readings.size(), 0.0);

    Fill(cr, look.background, 0, 0, width, height);
    const double top = DrawTitle(cr, look, width, height);
    const double margin = std::max(16.0, width * 0.03);

    int columns = 3, rows = 2;
    if (look.layout == "row") {
      columns = 5;
      rows = 1;
    } else if (look.layout == "column") {
      columns = 1;
      rows = 5;
    }
    const double gap = margin / 2;
    const double areaWidth = width - 2 * margin;
    const double areaHeight = height - top - margin;
    const double cardWidth = (areaWidth - gap * (columns - 1)) / columns;
    // The height is capped at three quarters of the width. In the row layout at 1920 by 1080 a
    // card is 337.9 wide and so at most 253.4 high, however much room is left below.
    const double cardHeight = std::min((areaHeight - gap * (rows - 1)) / rows, cardWidth * 0.75);

    bool moving = false;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      const double target = readings[i].fraction.value_or(0.0);
      shown_[i] = Follow(shown_[i], target, look.speed, seconds);
      if (std::fabs(shown_[i] - target) > 0.002) moving = true;
      // Cards fill row by row: with three columns, index 4 lands in column 1 of row 1.
      const int column = static_cast<int>(i) % columns;
      const int row = static_cast<int>(i) / columns;
      DrawCard(cr, look, readings[i], shown_[i], margin + column * (cardWidth + gap), top + row * (cardHeight + gap),
               cardWidth, cardHeight);
    }
    return moving;
  }

 private:
  static void DrawCard(cairo_t* cr, const Look& look, const Reading& reading, double fraction, double x, double y,
                       double w, double h) {
    // A small window can make these sizes tiny or even negative.
    if (w < 8 || h < 8) return;
    const double pad = std::max(8.0, std::min(w, h) * 0.08);
    RoundedRectangle(cr, x, y, w, h, pad);
    SetColour(cr, Mix(look.background, look.foreground, 0.08));
    cairo_fill(cr);

    const double labelSize = std::clamp(h * 0.12, 10.0, 28.0);
    const double valueSize = std::clamp(h * 0.26, 12.0, 72.0);
    const double detailSize = std::clamp(h * 0.09, 9.0, 20.0);
    const double inner = w - 2 * pad;
    SetColour(cr, look.accent);
    cairo_set_font_size(cr, labelSize);
    Text(cr, reading.label, x + pad, y + pad + labelSize, labelSize, true);

    SetColour(cr, look.foreground);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, valueSize);
    // A fraction or a text is enough to count as data; "n/a" needs both to be missing.
    const std::string value = reading.fraction || !reading.value.empty() ? reading.value : "n/a";
    Text(cr, Fit(cr, value, inner), x + pad, y + pad + labelSize + valueSize * 1.2, valueSize, true);

    const double barHeight = std::max(4.0, h * 0.06);
    // The bar hangs from the card's lower edge and the detail line sits above it, while label and
    // value are placed from the top.
    const double barY = y + h - pad - barHeight;
    RoundedRectangle(cr, x + pad, barY, inner, barHeight, barHeight / 2);
    SetColour(cr, Mix(look.background, look.foreground, 0.2));
    cairo_fill(cr);
    // `fraction` is the eased value and may still be sinking after the data has gone, so the
    // reading itself decides whether a fill is drawn.
    if (reading.fraction && fraction > 0.001) {
      RoundedRectangle(cr, x + pad, barY, inner * std::clamp(fraction, 0.0, 1.0), barHeight, barHeight / 2);
      SetColour(cr, look.foreground);
      cairo_fill(cr);
    }
    if (!reading.detail.empty()) {
      SetColour(cr, look.foreground, 0.7);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, detailSize);
      Text(cr, Fit(cr, reading.detail, inner), x + pad, barY - detailSize * 0.6, detailSize);
    }
  }

  static Reading Cpu(const Telemetry& data) {
    Reading reading{"CPU", std::nullopt, "", ""};
    const json* rows = Rows(data, "cpu");
    if (rows == nullptr) return reading;
    double sum = 0;
    int count = 0;
    for (const json& row : *rows) {
      if (const auto usage = Number(row, "usage_pct")) {
        sum += *usage;
        ++count;
      }
      // Taken from the first row that has a name, even if no row has a usage; the card then shows
      // the name with "n/a".
      if (reading.detail.empty()) reading.detail = String(row, "name");
    }
    if (count == 0) return reading;
    // The mean of the rows that report a usage: 30 and 50 give "40 %".
    const double usage = sum / count;
    reading.fraction = std::clamp(usage / 100.0, 0.0, 1.0);
    reading.value = fmt::format("{:.0f} %", usage);
    return reading;
  }

  static Reading Ram(const Telemetry& data) {
    Reading reading{"RAM", std::nullopt, "", ""};
    const json* rows = Rows(data, "ram");
    if (rows == nullptr || rows->empty()) return reading;
    const json& row = rows->front();
    // The host reports memory in kilobytes.
    const auto total = Number(row, "total_bytes");
    const auto available = Number(row, "available_bytes");
    if (!total || !available || *total <= 0) return reading;
    const double used = std::max(0.0, *total - *available);
    reading.fraction = std::clamp(used / *total, 0.0, 1.0);
    reading.value = fmt::format("{:.0f} %", used / *total * 100);
    // Bytes expects bytes, hence the factor. A total of 16777216 with 8388608 available reads "8.0
    // GiB of 16.0 GiB" at 50 %.
    reading.detail = Bytes(used * 1024) + " of " + Bytes(*total * 1024);
    return reading;
  }

  static Reading Gpu(const Telemetry& data) {
    Reading reading{"GPU", std::nullopt, "", ""};
    const json* rows = Rows(data, "gpu");
    if (rows == nullptr) return reading;
    for (const json& row : *rows) {
      if (!row.is_object()) continue;  // an adapter whose every query failed
      reading.detail = String(row, "name");
      if (const auto usage = Number(row, "usage_pct")) {
        reading.fraction = std::clamp(*usage / 100.0, 0.0, 1.0);
        reading.value = fmt::format("{:.0f} %", *usage);
      }
      if (const auto temperature = Number(row, "temperature_C")) {
        // Without a usage the temperature becomes the main value; otherwise it goes in front of
        // the name in the detail line.
        if (reading.value.empty()) reading.value = fmt::format("{:.0f} °C", *temperature);
        else reading.detail = fmt::format("{:.0f} °C · {}", *temperature, reading.detail);
      }
      // The card shows one adapter, the first row that is an object.
      break;
    }
    return reading;
  }

  Reading Network(const Telemetry& data, double seconds) {
    Reading reading{"Network", std::nullopt, "", ""};
    const json* rows = Rows(data, "network");
    if (rows == nullptr || rows->empty()) return reading;
    double received = 0, sent = 0, bandwidth = 0;
    for (const json& row : *rows) {
      received += Number(row, "received_bps").value_or(0);
      sent += Number(row, "send_bps").value_or(0);
      bandwidth += Number(row, "bandwidth_bps").value_or(0);
    }
    // Without a known bandwidth, the busiest moment seen lately is the scale.
    busiest_ = std::max(received + sent, busiest_ * std::exp(-seconds / 60.0));
    // The floor of 1 avoids dividing zero by zero before any traffic. With no known bandwidth, 30
    // Mbit/s after a recent 120 fills a quarter of the bar.
    const double scale = bandwidth > 0 ? bandwidth : std::max(busiest_, 1.0);
    reading.fraction = std::clamp((received + sent) / scale, 0.0, 1.0);
    reading.value = Rate(received);
    reading.detail = "down " + Rate(received) + " · up " + Rate(sent);
    return reading;
  }

  static Reading Battery(const Telemetry& data) {
    Reading reading{"Battery", std::nullopt, "", ""};
    const json* rows = Rows(data, "battery");
    if (rows == nullptr || rows->empty()) return reading;
    const json& row = rows->front();
    if (const auto charge = Number(row, "remaining_charge_pct")) {
      reading.fraction = std::clamp(*charge / 100.0, 0.0, 1.0);
      reading.value = fmt::format("{:.0f} %", *charge);
    }
    const auto charging = row.is_object() ? row.find("is_charging") : row.end();
    if (row.is_object() && charging != row.end() && charging->is_boolean()) {
      reading.detail = charging->get<bool>() ? "charging" : "on battery";
    }
    return reading;
  }

  std::vector<double> shown_;
  // Highest combined rate in bits per second, fading to about 37 % over 60 s of drawn time; it
  // stays put while there are no network rows.
  double busiest_ = 0;
};

}  // namespace

// Any value other than Meters gets the spectrum. The caller owns the scene, and a new one starts
// with its eased values at zero.
std::unique_ptr<SceneView> MakeScene(Scene scene) {
  if (scene == Scene::Meters) return std::make_unique<MetersScene>();
  return std::make_unique<SpectrumScene>();
}

}  // namespace lw
