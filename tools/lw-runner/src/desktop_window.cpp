#include "desktop_window.h"

#include <cairo/cairo-xcb.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lw {

namespace {

constexpr std::string_view kOurClass = "KKTessaryKK";
constexpr std::string_view kHostBackgroundClass = "QuorLWBackgroundClass";
// How often our place is looked at without a reason: often enough to follow a background
// window that a window manager moved, or to notice one that came later, rarely enough to
// cost nothing.
constexpr auto kCheckPeriod = std::chrono::seconds(3);
// While the host's background window is gone (the host is starting again), how often we
// look for the next one, and for how long before we show ourselves without it.
constexpr auto kWaitingPeriod = std::chrono::milliseconds(250);
constexpr auto kLongestWait = std::chrono::seconds(10);
// Windows a window manager may put around the background window: a frame, and in some
// managers a wrapper inside it.
constexpr int kFrameDepth = 3;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The class part of a WM_CLASS value ("instance\0class\0"); nothing when it has none.
std::optional<std::string> ClassOf(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return std::nullopt;
  const char* text = static_cast<const char*>(xcb_get_property_value(reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
  const char* zero = static_cast<const char*>(std::memchr(text, '\0', length));
  if (zero == nullptr) return std::string();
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
  title_ = title;

  // The desktop is the root window, or the virtual root a desktop environment announces:
  // the host makes its background window on it, and ours goes there without a host.
  desktops_ = {screen_->root};
  desktop_ = screen_->root;
  const xcb_atom_t vroot = Atom("__SWM_VROOT");
  if (Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
      tree && vroot != XCB_ATOM_NONE) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, children[i], vroot, XCB_ATOM_WINDOW, 0, 1), nullptr));
      if (value && value->format == 32 && xcb_get_property_value_length(value.get()) == 4) {
        desktop_ = *static_cast<const xcb_window_t*>(xcb_get_property_value(value.get()));
        desktops_.push_back(desktop_);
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
  readyAtom_ = Atom("_LW_RUNNER_READY");

  // The buffer and the drawing state belong to the screen, not to a window: they outlive
  // the windows we make and lose.
  gc_ = xcb_generate_id(connection_);
  const uint32_t gcValues[] = {0};
  xcb_create_gc(connection_, gc_, screen_->root, XCB_GC_GRAPHICS_EXPOSURES, gcValues);
  MakeBuffer();

  // A host that is running has its background window up already: go straight in, or else
  // show ourselves on the desktop at once.
  home_ = Home::Waiting;
  waitingSince_ = Clock::now() - kLongestWait;
  Settle(Clock::now());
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

// The host's background window: a child of the desktop, or inside the frame a window
// manager put around it. Frames carry no class, so only they are looked into.
xcb_window_t DesktopWindow::FindBackground() {
  for (const xcb_window_t desktop : desktops_) {
    Reply<xcb_query_tree_reply_t> top(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, desktop), nullptr));
    if (!top) continue;
    const xcb_window_t* first = xcb_query_tree_children(top.get());
    std::vector<xcb_window_t> level(first, first + xcb_query_tree_children_length(top.get()));
    for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
      std::vector<xcb_get_property_cookie_t> classes;
      classes.reserve(level.size());
      for (const xcb_window_t w : level) {
        classes.push_back(xcb_get_property(connection_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
      }
      std::vector<xcb_query_tree_cookie_t> trees;
      xcb_window_t found = XCB_NONE;
      for (std::size_t i = 0; i < level.size(); ++i) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, classes[i], nullptr));
        const auto klass = ClassOf(reply.get());
        if (klass && *klass == kHostBackgroundClass && found == XCB_NONE) found = level[i];
        if (!klass && depth + 1 < kFrameDepth) trees.push_back(xcb_query_tree(connection_, level[i]));
      }
      std::vector<xcb_window_t> next;
      for (const auto cookie : trees) {  // every reply is read, also once we are done
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, cookie, nullptr));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
      }
      if (found != XCB_NONE) return found;
      level = std::move(next);
    }
  }
  return XCB_NONE;
}

bool DesktopWindow::Translate(xcb_window_t window, int& x, int& y) {
  Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, screen_->root, 0, 0), nullptr));
  if (!reply) return false;
  x = reply->dst_x;
  y = reply->dst_y;
  return true;
}

bool DesktopWindow::MakeWindow(xcb_window_t parent, const Area& where) {
  const xcb_window_t window = xcb_generate_id(connection_);
  // No background: the server never clears the window, so nothing flickers between frames.
  // A border and colormap of our own: the host's window may have a visual other than ours.
  const uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  const uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_VISIBILITY_CHANGE |
                                 XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                             screen_->default_colormap};
  const xcb_void_cookie_t created = xcb_create_window_checked(
      connection_, screen_->root_depth, window, parent, static_cast<int16_t>(where.x), static_cast<int16_t>(where.y),
      static_cast<uint16_t>(where.width), static_cast<uint16_t>(where.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
      screen_->root_visual, mask, values);
  if (Reply<xcb_generic_error_t> failed(xcb_request_check(connection_, created)); failed) {
    return false;  // the parent went meanwhile
  }
  window_ = window;
  placed_ = where;

  static const char kClass[] = "lw-runner\0KKTessaryKK";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  const xcb_atom_t utf8 = Atom("UTF8_STRING");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_NAME"), utf8, 8,
                      static_cast<uint32_t>(title_.size()), title_.data());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title_.size()), title_.data());
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (parent != background_) {
    // What a window manager needs to keep a window of our own on the desktop layer.
    const xcb_atom_t desktopType = Atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        1, &desktopType);
    const xcb_atom_t states[] = {Atom("_NET_WM_STATE_STICKY"), Atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                 Atom("_NET_WM_STATE_SKIP_PAGER"), Atom("_NET_WM_STATE_BELOW")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4,
                        states);
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32,
                        1, &allDesktops);
    // WM_HINTS with input = False: a wallpaper never takes the keyboard.
    const uint32_t hints[9] = {1u, 0u};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    // In place before it shows, so it never appears over other windows.
    KeepAtBottom();
  }
  xcb_map_window(connection_, window_);
  firstFramePresented_ = false;
  covered_ = false;
  damaged_ = true;
  return true;
}

void DesktopWindow::LoseWindow() {
  // Made by us and still there (we leave the desktop for a background window): destroyed
  // here; a child of the background window went with it and is only forgotten.
  if (window_ != XCB_NONE && home_ == Home::Desktop) xcb_destroy_window(connection_, window_);
  if (background_ != XCB_NONE) {
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, background_, XCB_CW_EVENT_MASK, &none);
  }
  window_ = XCB_NONE;
  background_ = XCB_NONE;
  parentShown_ = true;
  covered_ = false;
}

void DesktopWindow::WatchDesktop(bool on) {
  // Windows made, mapped or framed on the desktop are our reason to look for the host.
  const uint32_t events = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  for (const xcb_window_t desktop : desktops_) {
    xcb_change_window_attributes(connection_, desktop, XCB_CW_EVENT_MASK, &events);
  }
}

// Puts the window where it belongs now: in the host's background window when there is
// one, nowhere for a while after it went, on the desktop without a host.
void DesktopWindow::Settle(Clock::time_point now) {
  checkWanted_ = false;
  if (home_ == Home::Background) {
    int x = 0, y = 0;
    if (window_ != XCB_NONE && Translate(background_, x, y)) {
      Place();
      nextCheck_ = now + kCheckPeriod;
      return;
    }
    LoseWindow();
    home_ = Home::Waiting;
    waitingSince_ = now;
    WatchDesktop(true);
  }

  if (const xcb_window_t background = FindBackground(); background != XCB_NONE) {
    const Home previous = home_;
    // Told of its changes before we read it, so none is missed.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, background, XCB_CW_EVENT_MASK, &events);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, background), nullptr));
    int x = 0, y = 0;
    if (attributes && Translate(background, x, y)) {
      if (previous == Home::Desktop) LoseWindow();
      background_ = background;
      if (MakeWindow(background, {area_.x - x, area_.y - y, area_.width, area_.height})) {
        home_ = Home::Background;
        parentShown_ = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        WatchDesktop(false);
        nextCheck_ = now + kCheckPeriod;
        return;
      }
      background_ = XCB_NONE;
      if (previous == Home::Desktop) {
        home_ = Home::Waiting;
        waitingSince_ = now - kLongestWait;  // back on the desktop below
      }
    }
  }

  if (home_ == Home::Waiting && now - waitingSince_ >= kLongestWait) {
    // No host (run by hand, or the host is not coming back): a window of our own.
    if (MakeWindow(desktop_, area_)) home_ = Home::Desktop;
    WatchDesktop(true);
  }
  if (home_ == Home::Desktop) {
    Place();
    KeepAtBottom();
    nextCheck_ = now + kCheckPeriod;
  } else {
    nextCheck_ = now + kWaitingPeriod;
  }
}

void DesktopWindow::Place() {
  if (window_ == XCB_NONE) return;
  Area want = area_;
  if (home_ == Home::Background) {
    int x = 0, y = 0;
    if (!Translate(background_, x, y)) return;
    want.x -= x;
    want.y -= y;
  }
  if (want == placed_) return;
  const bool resized = want.width != placed_.width || want.height != placed_.height;
  placed_ = want;
  const uint32_t geometry[] = {static_cast<uint32_t>(want.x), static_cast<uint32_t>(want.y),
                               static_cast<uint32_t>(want.width), static_cast<uint32_t>(want.height)};
  xcb_configure_window(connection_, window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       geometry);
  if (resized) MakeBuffer();
  damaged_ = true;
}

void DesktopWindow::MakeBuffer() {
  ReleaseBuffer();
  buffer_ = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, screen_->root_depth, buffer_, screen_->root, static_cast<uint16_t>(area_.width),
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
      case XCB_EXPOSE:
        if (reinterpret_cast<xcb_expose_event_t*>(event.get())->window == window_) damaged_ = true;
        break;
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
        if (map->window == background_ && background_ != XCB_NONE) {
          parentShown_ = true;
          damaged_ = true;
        } else if (map->window != window_) {
          checkWanted_ = true;  // maybe the host's window, or one we must stay below
        }
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        const auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event.get());
        if (unmap->window == background_ && background_ != XCB_NONE) parentShown_ = false;
        break;
      }
      case XCB_CREATE_NOTIFY:
        checkWanted_ = true;
        break;
      case XCB_REPARENT_NOTIFY:  // a frame put around a window, the host's one included
        checkWanted_ = true;
        break;
      case XCB_DESTROY_NOTIFY: {
        const auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get());
        if (destroy->window != XCB_NONE && (destroy->window == window_ || destroy->window == background_)) {
          if (home_ == Home::Background) {
            // Our window went with the host's: wait for its next one.
            LoseWindow();
            home_ = Home::Waiting;
            waitingSince_ = now;
            WatchDesktop(true);
          } else if (home_ == Home::Desktop) {
            window_ = XCB_NONE;  // someone destroyed it: a new one after the wait
            home_ = Home::Waiting;
            waitingSince_ = now;
          }
          checkWanted_ = true;
        }
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        if (configure->window == background_ && background_ != XCB_NONE) {
          checkWanted_ = true;  // moved: our place in it moves the other way
        } else if (configure->window == window_ &&
                   (configure->width != area_.width || configure->height != area_.height)) {
          // Someone (a window manager) sized us: draw at the size we really have.
          area_.width = placed_.width = configure->width;
          area_.height = placed_.height = configure->height;
          MakeBuffer();
        }
        break;
      }
      default:
        if (randr_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
          if (const auto area = AreaFor(choice_, ReadMonitors())) {
            const bool resized = area->width != area_.width || area->height != area_.height;
            area_ = *area;
            if (resized) MakeBuffer();
          }
          checkWanted_ = true;
        }
        break;
    }
  }
  if (!xcb_connection_has_error(connection_) && (checkWanted_ || now >= nextCheck_)) {
    Settle(now);
    xcb_flush(connection_);
  }
  if (xcb_connection_has_error(connection_)) {
    std::fprintf(stderr, "lw-runner: the connection to the X server ended\n");
    return false;
  }
  return true;
}

// Without a host: just above the bottom, where other runners (one per monitor) may share
// the place.
void DesktopWindow::KeepAtBottom() {
  if (window_ == XCB_NONE) return;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, desktop_), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom first
  const int count = xcb_query_tree_children_length(tree.get());
  int ours = -1;
  for (int i = 0; i < count && ours < 0; ++i) {
    if (children[i] == window_) ours = i;
  }
  if (ours < 0) return;  // inside a window manager's frame: the manager keeps the layer
  std::vector<xcb_get_property_cookie_t> cookies;
  for (int i = 0; i < ours; ++i) {
    cookies.push_back(xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
  }
  bool inPlace = true;
  for (auto cookie : cookies) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
    const auto klass = ClassOf(reply.get());
    inPlace = inPlace && klass && *klass == kOurClass;
  }
  if (inPlace) return;
  const uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &below);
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
  if (window_ != XCB_NONE) {
    xcb_copy_area(connection_, buffer_, window_, gc_, 0, 0, 0, 0, static_cast<uint16_t>(area_.width),
                  static_cast<uint16_t>(area_.height));
    if (!firstFramePresented_) {
      // Lets anyone waiting for the wallpaper (a demo taking a screenshot) know it is drawn:
      // the server carries out requests in order, so the frame is there when this is.
      firstFramePresented_ = true;
      const uint32_t one = 1;
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, readyAtom_, XCB_ATOM_CARDINAL, 32, 1, &one);
    }
  }
  frameInFlight_ = xcb_get_input_focus(connection_);
  xcb_flush(connection_);
}

}  // namespace lw
