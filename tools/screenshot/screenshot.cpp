// quor-screenshot [--wait-for-wallpaper SECONDS] <file.png>
// Saves the whole screen of $DISPLAY. With --wait-for-wallpaper it first waits until a
// runner window (class "KKTessaryKK") is shown and has marked its first frame as drawn,
// then a little longer so the picture shows live data. Exit code 3: nothing was drawn in
// time (the screenshot is saved all the same).
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/xcb_reply.h"

namespace {

constexpr auto kSettle = std::chrono::milliseconds(2500);

using quor::xcb::Reply;

// True only for a window that is viewable, has the runner's class and carries the ready mark with
// value 1. The cheap map-state test comes first, so hidden windows cost a single round trip.
bool IsDrawnRunner(xcb_connection_t* c, xcb_window_t window, xcb_atom_t ready) {
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
  // The length is counted in 32-bit units: 64 asks for up to 256 bytes.
  Reply<xcb_get_property_reply_t> klass(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
  if (!klass) return false;
  const std::string_view value(static_cast<const char*>(xcb_get_property_value(klass.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(klass.get())));
  // WM_CLASS holds the instance name and the class name, each ended by a null byte. The leading
  // null makes the match begin where the class begins, and the explicit length 12 is needed
  // because a plain C string would end at that null.
  if (value.find(std::string_view("\0KKTessaryKK", 12)) == std::string_view::npos) return false;
  if (ready == XCB_ATOM_NONE) return false;
  Reply<xcb_get_property_reply_t> drawn(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, ready, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // A missing property comes back with length 0, so format and length are checked before the value
  // is read.
  return drawn && drawn->format == 32 && xcb_get_property_value_length(drawn.get()) == 4 &&
         *static_cast<const uint32_t*>(xcb_get_property_value(drawn.get())) == 1;
}

// Searches the window tree level by level, down to three levels below the root, and stops at the
// first match.
bool WallpaperDrawn(xcb_connection_t* c, xcb_window_t root) {
  // Looked up again on each call, because the runner may create the atom after the waiting has
  // begun.
  const xcb_atom_t ready = quor::xcb::InternAtom(c, "_LW_RUNNER_READY", quor::xcb::AtomLookup::OnlyIfExists);
  std::vector<xcb_window_t> level{root};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {  // a frame may sit in between
    std::vector<xcb_window_t> next;
    for (xcb_window_t parent : level) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
      // A window can vanish between being listed and being queried; its branch is skipped.
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (IsDrawnRunner(c, children[i], ready)) return true;
        next.push_back(children[i]);
      }
    }
    level = std::move(next);
  }
  return false;
}

// The screen as 8-bit blue-green-red rows, read in bands to stay within the request size.
bool Capture(xcb_connection_t* c, const xcb_screen_t* screen, cv::Mat& out) {
  // The code below counts four bytes for each pixel, as servers commonly store these two depths.
  if (screen->root_depth != 24 && screen->root_depth != 32) {
    std::cerr << "quor-screenshot: only 24-bit screens are supported\n";
    return false;
  }
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;
  cv::Mat bgra(height, width, CV_8UC4);
  // The request limit is in 4-byte units, and a band uses at most half of it. With a limit of
  // 65535 units and a width of 1920, 262140 / 7680 gives 34, so 17 rows. At least one row keeps
  // the loop moving.
  const int band = std::max(1, static_cast<int>(xcb_get_maximum_request_length(c) * 4 / (width * 4) / 2));
  for (int y = 0; y < height; y += band) {
    // The last band may be shorter: 1080 rows in bands of 17 leave 9.
    const int rows = std::min(band, height - y);
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, static_cast<int16_t>(y),
                         static_cast<uint16_t>(width), static_cast<uint16_t>(rows), ~0u),
        nullptr));
    // A reply shorter than the band would make the memcpy read past its end.
    if (!image || xcb_get_image_data_length(image.get()) < width * rows * 4) {
      std::cerr << "quor-screenshot: the server did not hand out the screen's pixels\n";
      return false;
    }
    // A newly made cv::Mat has no padding between rows, so the whole band is copied at once.
    std::memcpy(bgra.ptr(y), xcb_get_image_data(image.get()), static_cast<std::size_t>(width) * rows * 4);
  }
  // Drops the fourth byte, which is mere padding on a 24-bit screen and would otherwise be saved
  // as transparency.
  cv::cvtColor(bgra, out, cv::COLOR_BGRA2BGR);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Negative means no waiting; text that is not a number ends up here too and is refused with the
  // non-positive values.
  double waitSeconds = -1;
  if (args.size() == 3 && args[0] == "--wait-for-wallpaper") {
    try {
      waitSeconds = std::stod(std::string(args[1]));
    } catch (const std::exception&) {
      waitSeconds = -1;
    }
    if (waitSeconds <= 0) {
      std::cerr << "quor-screenshot: --wait-for-wallpaper takes a number of seconds\n";
      return 2;
    }
    // Leaves just the file name, so both forms of the command share the check below.
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1 || args[0].empty() || args[0].front() == '-') {
    std::cerr << "usage: quor-screenshot [--wait-for-wallpaper SECONDS] <file.png>\n";
    return 2;
  }
  const std::string target(args[0]);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::cerr << "quor-screenshot: cannot open the X display\n";
    // xcb_connect returns an object even when it fails, and that object must still be released.
    xcb_disconnect(c);
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  int code = 0;
  if (waitSeconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    // The search runs before the deadline test, so even a very short wait looks at least once.
    while (!WallpaperDrawn(c, screen->root)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::cerr << "quor-screenshot: no live wallpaper was drawn within " << waitSeconds << " s\n";
        code = 3;  // the picture is still taken: it shows what went wrong
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Its first frame comes before the host's first data; give that a moment to show.
    if (code == 0) std::this_thread::sleep_for(kSettle);
  }
  cv::Mat picture;
  // A failed capture replaces code 3, since there is no picture to save.
  if (!Capture(c, screen, picture)) code = 1;
  // The pixels are in our own memory by now, so the display is no longer needed for writing.
  xcb_disconnect(c);
  if (code == 1) return 1;
  if (!cv::imwrite(target, picture)) {
    std::cerr << "quor-screenshot: cannot write " << target << "\n";
    return 1;
  }
  // Either 0, or 3 when the wait ran out but the picture was saved.
  return code;
}
