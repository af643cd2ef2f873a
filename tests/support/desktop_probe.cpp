/*
 * Looks at an X display from outside the program under test: it finds windows, reads screen
 * pixels, opens windows of its own and inspects processes through /proc. Windows() and
 * WindowsOfClass() both walk the window tree with Children() and fill each entry with Describe().
 * Other clients can destroy a window between two requests, so a missing reply is taken as a window
 * that is gone. Most work shares connection_; other_ is a second client, opened when first needed.
 */
#include "support/desktop_probe.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/linux/xcb_reply.h"

namespace quor::test {
namespace {

using xcb::Reply;

// The X server lists children from bottom to top, so the results keep the stacking order. A window
// that is gone gives an empty list.
std::vector<xcb_window_t> Children(xcb_connection_t* c, xcb_window_t parent) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

// Reads one 32-bit value. Zero also stands for a missing property or one of another type or
// format, so callers cannot tell those from a stored 0. The request counts in 4-byte units, the
// length check in bytes.
std::uint32_t Cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) return 0;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

DesktopProbe::DesktopProbe(const std::string& display)
    : connection_(xcb_connect(display.c_str(), nullptr)), display_(display) {
  // xcb_connect returns an object even on failure, so the destructor can disconnect it either way;
  // connected() reports the error.
  if (xcb_connection_has_error(connection_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  pidAtom_ = xcb::InternAtom(connection_, "_NET_WM_PID");
  readyAtom_ = xcb::InternAtom(connection_, "_LW_RUNNER_READY");
}

DesktopProbe::~DesktopProbe() {
  if (other_ != nullptr) xcb_disconnect(other_);
  xcb_disconnect(connection_);
}

bool DesktopProbe::connected() const { return screen_ != nullptr && !xcb_connection_has_error(connection_); }

// Both id and client start as the window itself; Windows() later separates them for framed
// windows. An id of XCB_NONE tells the caller to drop the entry.
ProbedWindow DesktopProbe::Describe(xcb_window_t id, xcb_window_t parent) {
  ProbedWindow window;
  window.id = window.client = id;
  window.parent = parent;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, id), nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr));
  // Geometry gives a position relative to the parent, so the window's origin is translated to the
  // root. A borderless client at (4, 24) inside a frame at (100, 100) is reported at (104, 124).
  Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, id, screen_->root, 0, 0), nullptr));
  if (!attributes || !geometry || !at) {
    window.id = XCB_NONE;  // gone meanwhile
    return window;
  }
  window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  window.x = at->dst_x;
  window.y = at->dst_y;
  window.width = geometry->width;
  window.height = geometry->height;
  Reply<xcb_get_property_reply_t> klass(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
  if (klass && klass->format == 8) {
    const char* text = static_cast<const char*>(xcb_get_property_value(klass.get()));
    const std::string value(text, static_cast<std::size_t>(xcb_get_property_value_length(klass.get())));
    // WM_CLASS holds the instance and the class, each ended by a zero byte. For
    // "probe\0ProbeWindow\0" the zeros are at 5 and 17, so the class has 17 - 5 - 1 = 11
    // characters. Without the last zero the count is huge and substr stops at the end of the text.
    const auto zero = value.find('\0');
    window.instance = value.substr(0, zero);
    if (zero != std::string::npos) window.klass = value.substr(zero + 1, value.find('\0', zero + 1) - zero - 1);
  }
  // Any type is accepted because titles are stored as STRING by some clients and as UTF8_STRING by
  // others.
  Reply<xcb_get_property_reply_t> title(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
  if (title && title->format == 8) {
    window.title.assign(static_cast<const char*>(xcb_get_property_value(title.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(title.get())));
  }
  window.pid = static_cast<pid_t>(Cardinal(connection_, id, pidAtom_));
  window.drawn = Cardinal(connection_, id, readyAtom_) == 1;
  return window;
}

// One entry for each child of the root, bottom to top, leaving out those that vanish during the
// walk. If no class is found inside a frame, the entry stays the frame itself, with an empty class
// and client equal to id.
std::vector<ProbedWindow> DesktopProbe::Windows() {
  std::vector<ProbedWindow> windows;
  if (!connected()) return windows;
  for (const xcb_window_t id : Children(connection_, screen_->root)) {
    ProbedWindow window = Describe(id, screen_->root);
    if (window.id == XCB_NONE) continue;
    if (window.klass.empty()) {
      // A window manager's frame: the client is the first window with a class inside it
      // (some managers put a wrapper in between).
      std::vector<xcb_window_t> level{id};
      // Two rounds cover the frame's children and grandchildren. client differs from id as soon as
      // a client has been found, which ends the search.
      for (int depth = 0; depth < 2 && window.client == id; ++depth) {
        std::vector<xcb_window_t> next;
        for (const xcb_window_t parent : level) {
          for (const xcb_window_t child : Children(connection_, parent)) {
            ProbedWindow inner = Describe(child, parent);
            if (inner.id != XCB_NONE && !inner.klass.empty()) {
              // The entry takes the frame's id for its place in the stacking order, while client,
              // position, size and class remain those of the inner window.
              inner.id = id;
              inner.parent = screen_->root;
              inner.viewable = inner.viewable && window.viewable;
              window = inner;
              break;
            }
            next.push_back(child);
          }
          // The break above leaves only the loop over one parent's children; this one leaves the
          // loop over the whole level.
          if (window.client != id) break;
        }
        level = std::move(next);
      }
    }
    windows.push_back(window);
  }
  return windows;
}

// Searches level by level, so matches nearer the root come first. Unlike in Windows(), id is the
// matching window's own and parent its direct parent.
std::vector<ProbedWindow> DesktopProbe::WindowsOfClass(const std::string& klass) {
  std::vector<ProbedWindow> found;
  if (!connected()) return found;
  // The root, a frame, a wrapper, the host's background window, the runner's window.
  std::vector<xcb_window_t> level{screen_->root};
  for (int depth = 0; depth < 5 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t parent : level) {
      for (const xcb_window_t child : Children(connection_, parent)) {
        // Added before the class is compared, so the search also goes on below windows that match.
        next.push_back(child);
        ProbedWindow window = Describe(child, parent);
        if (window.id != XCB_NONE && window.klass == klass) found.push_back(window);
      }
    }
    level = std::move(next);
  }
  return found;
}

// A runner counts once it is viewable and its ready property reads 1; being mapped alone is not
// enough.
std::vector<ProbedWindow> DesktopProbe::DrawnRunners() {
  std::vector<ProbedWindow> runners;
  for (const auto& window : WindowsOfClass("KKTessaryKK")) {
    if (window.viewable && window.drawn) runners.push_back(window);
  }
  return runners;
}

xcb_window_t DesktopProbe::BackgroundWindow() {
  const auto found = WindowsOfClass("QuorLWBackgroundClass");
  return found.empty() ? XCB_NONE : found.front().id;
}

// The window belongs to other_, so to the server it comes from a different client than
// connection_. The X server destroys a client's windows when its connection closes, so other_
// stays open until the probe is destroyed.
xcb_window_t DesktopProbe::TopLevelRunnerWindow(int x, int y, int width, int height, std::uint32_t rgb) {
  if (other_ == nullptr) other_ = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(other_)) return XCB_NONE;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other_)).data;
  const xcb_window_t window = xcb_generate_id(other_);
  const uint32_t values[] = {rgb};  // a 24-bit true-colour screen: the pixel is the colour
  xcb_create_window(other_, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  static const char kClass[] = "older-runner\0KKTessaryKK";
  // sizeof counts the literal's closing zero too, which WM_CLASS needs after the class: 12 + 1 +
  // 11 + 1 = 25 bytes.
  xcb_change_property(other_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                      kClass);
  xcb_map_window(other_, window);
  // The same round trip as Sync(), on the other connection: the requests above have been processed
  // when the reply arrives. A window manager may still map the window later.
  Reply<xcb_get_input_focus_reply_t> done(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  return window;
}

// Reads one line of the screen from the root, windows included. The first three of each pixel's
// four bytes are kept in the order they arrive: on a little-endian server with the usual 0xRRGGBB
// layout that is blue, green, red, so pure red gives {0, 0, 255}.
std::vector<std::array<std::uint8_t, 3>> DesktopProbe::Row(int x, int y, int width) {
  std::vector<std::array<std::uint8_t, 3>> pixels;
  if (!connected() || width <= 0) return pixels;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width), 1, ~0u),
      nullptr));
  // The server refuses an area that reaches outside the screen; the reply is then null and the row
  // empty.
  if (!image || xcb_get_image_data_length(image.get()) < width * 4) return pixels;
  const std::uint8_t* data = xcb_get_image_data(image.get());
  for (int i = 0; i < width; ++i) pixels.push_back({data[4 * i], data[4 * i + 1], data[4 * i + 2]});
  return pixels;
}

// A failed read also gives {0, 0, 0}, so black alone does not prove that the screen is black
// there.
std::array<std::uint8_t, 3> DesktopProbe::Pixel(int x, int y) {
  const auto row = Row(x, y, 1);
  return row.empty() ? std::array<std::uint8_t, 3>{0, 0, 0} : row.front();
}

// Needs a working connection, because screen_ is used directly. The window lives until
// CloseWindow() or the end of the probe's connection.
xcb_window_t DesktopProbe::OrdinaryWindow(int x, int y, int width, int height) {
  const xcb_window_t window = xcb_generate_id(connection_);
  const uint32_t values[] = {screen_->white_pixel};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
  static const char kClass[] = "probe\0ProbeWindow";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  xcb_map_window(connection_, window);
  Sync();
  return window;
}

void DesktopProbe::CloseWindow(xcb_window_t window) {
  xcb_destroy_window(connection_, window);
  // Waits until the server has handled the request, so a following Windows() no longer lists the
  // window.
  Sync();
}

// XCB only buffers requests. Asking for a reply flushes them, and since the server handles one
// client's requests in order, everything sent earlier is done when the reply comes. The focus
// itself is not used.
void DesktopProbe::Sync() {
  Reply<xcb_get_input_focus_reply_t> done(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// In a list from Windows() a higher index means higher in the stack, so two results can be
// compared to see which window is above. -1 means not found.
int IndexOfClass(const std::vector<ProbedWindow>& windows, const std::string& klass) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].klass == klass) return static_cast<int>(i);
  }
  return -1;
}

int IndexOfWindow(const std::vector<ProbedWindow>& windows, xcb_window_t id) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Either id fits, so a caller may know the window by its frame or by its client.
    if (windows[i].id == id || windows[i].client == id) return static_cast<int>(i);
  }
  return -1;
}

// The kernel ends each argument with a zero byte: "a\0\0b\0" gives "a", "" and "b", keeping the
// empty one. A process that is gone gives an empty list.
std::vector<std::string> CommandLineOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the process name, which stands in parentheses and may itself contain
  // spaces or ')'. Searching for the last ')' handles this: "42 (a) b) S 1" gives 'S'.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Signal 0 only asks whether the pid exists. An ended child keeps its pid as a zombie until its
// parent waits for it, so state 'Z' counts as ended too; '?' covers a process that vanishes
// between the two checks.
bool ProcessEnded(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return true;
  const char state = ProcessState(pid);
  return state == '?' || state == 'Z';
}

}  // namespace quor::test
