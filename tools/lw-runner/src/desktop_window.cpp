#include "desktop_window.h"

#include <cairo/cairo-xcb.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lw {

namespace {

constexpr std::string_view kOurClass = "KKTessaryKK";
constexpr std::string_view kHostBackgroundClass = "QuorLWBackgroundClass";
// How often the stacking order is looked at without a reason: often enough to notice a
// background window that came later, rarely enough to cost nothing.
constexpr auto kStackCheckPeriod = std::chrono::seconds(3);

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The class part of a WM_CLASS value ("instance\0class\0").
std::string ClassOf(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return {};
  const char* text = static_cast<const char*>(xcb_get_property_value(reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
  const char* zero = static_cast<const char*>(std::memchr(text, '\0', length));
  if (zero == nullptr) return {};
  const std::size_t start = static_cast<std::size_t>(zero - text) + 1;
  return std::string(text + start, strnlen(text + start, length - start));
}

}  // namespace

std::optional<Area> AreaFor(const MonitorChoice& choice, const MonitorList& list) {
  switch (choice.kind) {
    case MonitorChoice::Kind::Main: return list.monitors.at(static_cast<std::size_t>(list.primary));
    case MonitorChoice::Kind::Span: return list.bounds;
    case MonitorChoice::Kind::Index:
      if (choice.index < 0 || static_cast<std::size_t>(choice.index) >= list.monitors.size()) return std::nullopt;
      return list.monitors[static_cast<std::size_t>(choice.index)];
  }
  return std::nullopt;
}

std::unique_ptr<DesktopWindow> DesktopWindow::Open(const MonitorChoice& choice, const std::string& title,
                                                   std::string& error) {
  std::unique_ptr<DesktopWindow> window(new DesktopWindow());
  if (!window->Create(choice, title, error)) return nullptr;
  return window;
}

DesktopWindow::~DesktopWindow() {
  ReleaseBuffer();
  if (connection_ == nullptr) return;
  if (!xcb_connection_has_error(connection_)) {
    if (gc_ != XCB_NONE) xcb_free_gc(connection_, gc_);
    if (window_ != XCB_NONE) xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
  }
  xcb_disconnect(connection_);
}

xcb_atom_t DesktopWindow::Atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool DesktopWindow::Create(const MonitorChoice& choice, const std::string& title, std::string& error) {
  int screenNumber = 0;
  connection_ = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    const char* display = std::getenv("DISPLAY");
    error = std::string("cannot open the X display '") + (display ? display : "") + "'";
    return false;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  screen_ = screens.data;
  for (auto depth = xcb_screen_allowed_depths_iterator(screen_); depth.rem && !visual_; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen_->root_visual) {
        visual_ = visual.data;
        break;
      }
    }
  }
  if (visual_ == nullptr) {
    error = "the screen's visual was not found";
    return false;
  }

  // The desktop is the root window, or the virtual root a desktop environment announces:
  // the same parent the host gives its background window.
  parent_ = screen_->root;
  const xcb_atom_t vroot = Atom("__SWM_VROOT");
  if (Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
      tree && vroot != XCB_ATOM_NONE) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, children[i], vroot, XCB_ATOM_WINDOW, 0, 1), nullptr));
      if (value && value->format == 32 && xcb_get_property_value_length(value.get()) == 4) {
        parent_ = *static_cast<const xcb_window_t*>(xcb_get_property_value(value.get()));
        break;
      }
    }
  }

  const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
  randr_ = randr != nullptr && randr->present;
  if (randr_) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    randr_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (randr_) {
    randrEventBase_ = randr->first_event;
    xcb_randr_select_input(connection_, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }

  choice_ = choice;
  const MonitorList monitors = ReadMonitors();
  const auto area = AreaFor(choice, monitors);
  if (!area) {
    error = "there is no monitor " + std::to_string(choice.index) + " (the server lists " +
            std::to_string(monitors.monitors.size()) + ")";
    return false;
  }
  area_ = *area;

  window_ = xcb_generate_id(connection_);
  // No background: the server never clears the window, so nothing flickers between frames.
  const uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK;
  const uint32_t values[] = {XCB_BACK_PIXMAP_NONE, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_VISIBILITY_CHANGE |
                                                       XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection_, screen_->root_depth, window_, parent_, static_cast<int16_t>(area_.x),
                    static_cast<int16_t>(area_.y), static_cast<uint16_t>(area_.width),
                    static_cast<uint16_t>(area_.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask,
                    values);

  static const char kClass[] = "lw-runner\0KKTessaryKK";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  const xcb_atom_t utf8 = Atom("UTF8_STRING");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_NAME"), utf8, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  const xcb_atom_t desktopType = Atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                      &desktopType);
  const xcb_atom_t states[] = {Atom("_NET_WM_STATE_STICKY"), Atom("_NET_WM_STATE_SKIP_TASKBAR"),
                               Atom("_NET_WM_STATE_SKIP_PAGER"), Atom("_NET_WM_STATE_BELOW")};
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4, states);
  const uint32_t allDesktops = 0xFFFFFFFF;
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                      &allDesktops);
  // WM_HINTS with input = False: a wallpaper never takes the keyboard.
  const uint32_t hints[9] = {1u, 0u};
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  readyAtom_ = Atom("_LW_RUNNER_READY");

  // Windows mapped on the desktop are our reason to look at the stacking order again.
  const uint32_t parentEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, parent_, XCB_CW_EVENT_MASK, &parentEvents);

  gc_ = xcb_generate_id(connection_);
  const uint32_t gcValues[] = {0};
  xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, gcValues);

  // In place before it shows, so it never appears over other windows.
  KeepBehind(Clock::now());
  xcb_map_window(connection_, window_);
  MakeBuffer();
  xcb_flush(connection_);
  if (xcb_connection_has_error(connection_)) {
    error = "the X server closed the connection";
    return false;
  }
  return true;
}

MonitorList DesktopWindow::ReadMonitors() {
  MonitorList list;
  bool primaryFound = false;
  if (randr_) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (m->primary && !primaryFound) {
          primaryFound = true;
          list.primary = static_cast<int>(list.monitors.size());
        }
        list.monitors.push_back({m->x, m->y, m->width, m->height});
      }
    }
  }
  if (list.monitors.empty()) {
    list.monitors.push_back({0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
    list.primary = 0;
  }
  int left = list.monitors.front().x, top = list.monitors.front().y;
  int right = left + list.monitors.front().width, bottom = top + list.monitors.front().height;
  for (const Area& m : list.monitors) {
    left = std::min(left, m.x);
    top = std::min(top, m.y);
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  }
  list.bounds = {left, top, right - left, bottom - top};
  return list;
}

int DesktopWindow::Fd() const { return xcb_get_file_descriptor(connection_); }

void DesktopWindow::Place(const Area& area) {
  if (area == area_) return;
  const bool resized = area.width != area_.width || area.height != area_.height;
  area_ = area;
  const uint32_t geometry[] = {static_cast<uint32_t>(area.x), static_cast<uint32_t>(area.y),
                               static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height)};
  xcb_configure_window(connection_, window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       geometry);
  if (resized) MakeBuffer();
  damaged_ = true;
}

void DesktopWindow::MakeBuffer() {
  ReleaseBuffer();
  buffer_ = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, screen_->root_depth, buffer_, window_, static_cast<uint16_t>(area_.width),
                    static_cast<uint16_t>(area_.height));
  surface_ = cairo_xcb_surface_create(connection_, buffer_, visual_, area_.width, area_.height);
  cairo_ = cairo_create(surface_);
  damaged_ = true;
}

void DesktopWindow::ReleaseBuffer() {
  if (cairo_ != nullptr) cairo_destroy(cairo_);
  if (surface_ != nullptr) {
    cairo_surface_finish(surface_);
    cairo_surface_destroy(surface_);
  }
  cairo_ = nullptr;
  surface_ = nullptr;
  if (buffer_ != XCB_NONE && connection_ != nullptr && !xcb_connection_has_error(connection_)) {
    xcb_free_pixmap(connection_, buffer_);
  }
  buffer_ = XCB_NONE;
}

bool DesktopWindow::ProcessEvents(Clock::time_point now) {
  while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
    const uint8_t type = event->response_type & 0x7F;
    switch (type) {
      case XCB_EXPOSE: damaged_ = true; break;
      case XCB_VISIBILITY_NOTIFY: {
        const auto* visibility = reinterpret_cast<xcb_visibility_notify_event_t*>(event.get());
        if (visibility->window == window_) {
          const bool wasCovered = covered_;
          covered_ = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
          if (wasCovered && !covered_) damaged_ = true;
        }
        break;
      }
      case XCB_MAP_NOTIFY: {
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
        if (map->window != window_) stackCheckWanted_ = true;
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        if (configure->window == window_ && (configure->width != area_.width || configure->height != area_.height)) {
          // Someone (a window manager) sized us: draw at the size we really have.
          area_.width = configure->width;
          area_.height = configure->height;
          MakeBuffer();
        }
        break;
      }
      default:
        if (randr_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
          if (const auto area = AreaFor(choice_, ReadMonitors())) Place(*area);
          stackCheckWanted_ = true;
        }
        break;
    }
  }
  if (xcb_connection_has_error(connection_)) return false;
  KeepBehind(now);
  return true;
}

void DesktopWindow::KeepBehind(Clock::time_point now) {
  if (!stackCheckWanted_ && now < nextStackCheck_) return;
  stackCheckWanted_ = false;
  nextStackCheck_ = now + kStackCheckPeriod;

  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent_), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom first
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    cookies.push_back(xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
  }
  int ours = -1, background = -1;
  std::vector<bool> runner(static_cast<std::size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookies[i], nullptr));
    const std::string klass = ClassOf(reply.get());
    runner[static_cast<std::size_t>(i)] = klass == kOurClass;
    if (children[i] == window_) ours = i;
    if (klass == kHostBackgroundClass && background < 0) background = i;
  }

  // Right: just above the host's background window, or at the very bottom without one;
  // other runners (one per monitor) may share the place.
  const int floor = background >= 0 ? background + 1 : 0;
  bool inPlace = ours >= floor;
  for (int i = floor; inPlace && i < ours; ++i) inPlace = runner[static_cast<std::size_t>(i)];
  if (inPlace) return;
  if (background >= 0) {
    const uint32_t values[] = {children[background], XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  } else {
    const uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  }
  xcb_flush(connection_);
}

bool DesktopWindow::TakeDamage() {
  const bool damaged = damaged_;
  damaged_ = false;
  return damaged;
}

void DesktopWindow::WaitForLastFrame() {
  if (!frameInFlight_) return;
  Reply<xcb_get_input_focus_reply_t> done(xcb_get_input_focus_reply(connection_, *frameInFlight_, nullptr));
  frameInFlight_.reset();
}

cairo_t* DesktopWindow::BeginFrame() {
  // At most one frame queued in the server: a slow server slows us instead of piling up.
  WaitForLastFrame();
  return cairo_;
}

void DesktopWindow::Present() {
  cairo_surface_flush(surface_);
  xcb_copy_area(connection_, buffer_, window_, gc_, 0, 0, 0, 0, static_cast<uint16_t>(area_.width),
                static_cast<uint16_t>(area_.height));
  if (!firstFramePresented_) {
    // Lets anyone waiting for the wallpaper (a demo taking a screenshot) know it is drawn:
    // the server carries out requests in order, so the frame is there when this is.
    firstFramePresented_ = true;
    const uint32_t one = 1;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, readyAtom_, XCB_ATOM_CARDINAL, 32, 1, &one);
  }
  frameInFlight_ = xcb_get_input_focus(connection_);
  xcb_flush(connection_);
}

}  // namespace lw
