// The desktop layer on X11 through xcb. The "worker" is the root window (or the virtual
// root a desktop environment announces); an icon manager is a window of type desktop shown
// by another program (xfdesktop, pcmanfm-qt --desktop, caja, nemo-desktop). Our background
// window is a desktop-type window kept at the bottom, directly below any icon manager, and
// takes no clicks.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/debug_log.h"
#include "common/product.h"
#include "common/thread.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/linux/desktop_x11.h"
#include "platform/linux/background_handover.h"
#include "platform/linux/icon_manager.h"
#include "platform/linux/xcb_reply.h"

namespace quor::platform {
namespace {

using xcb::Reply;

constexpr const char* kAtomNames[] = {
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_STATE", "_NET_WM_STATE_STICKY",
    "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_BELOW", "_NET_WM_STATE_HIDDEN",
    "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP", "_NET_WM_WINDOW_OPACITY", "WM_STATE", "_XROOTPMAP_ID",
    "ESETROOT_PMAP_ID", "__SWM_VROOT", "_QUOR_ROOTPMAP", "UTF8_STRING", "_NET_WM_NAME", "_NET_WM_PID",
    "_GTK_FRAME_EXTENTS", "_NET_CLIENT_LIST_STACKING", "_NET_WM_BYPASS_COMPOSITOR",
};
enum Atom {
  kWindowType, kTypeDesktop, kState, kStateSticky, kStateSkipTaskbar, kStateSkipPager, kStateBelow,
  kStateHidden, kWmDesktop, kCurrentDesktop, kOpacity, kWmState, kRootPmap, kEsetrootPmap, kSwmVroot,
  kOurRootPmap, kUtf8String, kWmName, kWmPid, kGtkFrameExtents, kClientListStacking, kBypassCompositor, kAtomCount
};

std::vector<xcb_atom_t> InternAtoms(xcb_connection_t* connection) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* name : kAtomNames) {
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name));
  }
  std::vector<xcb_atom_t> atoms;
  for (auto cookie : cookies) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    atoms.push_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
  }
  return atoms;
}

// Property values as 32-bit items (atoms, windows, cardinals).
std::vector<uint32_t> Items(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  std::vector<uint32_t> items;
  if (!reply || reply->format != 32) return items;
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  items.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
  return items;
}

xcb_get_property_cookie_t GetProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type = XCB_ATOM_ANY) {
  return xcb_get_property(c, 0, window, property, type, 0, 1024);
}

// How 32-bit pixels of a drawable hold a colour: 8 bits per channel (a 24-bit visual, or a
// 32-bit one whose top byte is alpha), or 10 bits per channel (a 30-bit visual).
enum class PixelLayout { None, Rgb8, Argb8, Rgb10 };

struct PixelFormat {
  PixelLayout layout = PixelLayout::None;
  uint8_t depth = 0;
  xcb_visualid_t visual = XCB_NONE;
  uint32_t black = 0;  // opaque black in this format
};

// What a visual of `depth` can be drawn as; None for anything but these true-colour kinds.
PixelLayout LayoutOf(const xcb_visualtype_t& visual, uint8_t depth) {
  if (visual._class != XCB_VISUAL_CLASS_TRUE_COLOR) return PixelLayout::None;
  const bool eight = visual.red_mask == 0xFF0000 && visual.green_mask == 0xFF00 && visual.blue_mask == 0xFF;
  if (depth == 24 && eight) return PixelLayout::Rgb8;
  if (depth == 32 && eight) return PixelLayout::Argb8;
  if (depth == 30 && visual.red_mask == 0x3FF00000 && visual.green_mask == 0xFFC00 && visual.blue_mask == 0x3FF) {
    return PixelLayout::Rgb10;
  }
  return PixelLayout::None;
}

namespace fs = std::filesystem;

class X11Desktop final : public Desktop {
 public:
  X11Desktop(xcb_connection_t* connection, int screenNumber, std::string display)
      : connection_(connection), display_(std::move(display)) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    atoms_ = InternAtoms(connection_);
    worker_ = FindWorker();
    randr_ = xcb_get_extension_data(connection_, &xcb_randr_id)->present;
    if (randr_) {
      Reply<xcb_randr_query_version_reply_t> version(
          xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
      randr_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    if (randr_) {
      randrEventBase_ = xcb_get_extension_data(connection_, &xcb_randr_id)->first_event;
      xcb_randr_select_input(connection_, screen_->root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    shm_ = xcb_get_extension_data(connection_, &xcb_shm_id)->present;
    if (shm_) {
      Reply<xcb_shm_query_version_reply_t> version(
          xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
      sharedPixmaps_ = version && version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
    }
    windowFormat_ = ChooseWindowFormat();
    rootFormat_ = RootFormat();
    if (windowFormat_.layout == PixelLayout::None) {
      DebugLogF("The X server offers no true-colour visual of 24, 30 or 32 bits (its root has {} bits): images "
                "and videos cannot be drawn.\n",
                screen_->root_depth);
    }
    // A window of our own to wake the event thread when we close.
    wakeWindow_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, wakeWindow_, screen_->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // The stacking of the root's children is watched, to stay below any icon manager.
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &kRootEvents);
    shape_ = xcb_get_extension_data(connection_, &xcb_shape_id)->present;
    xcb_flush(connection_);
    events_ = StartThread([this] { EventLoop(); });
    if (const auto roaming = GetKnownFolder(KnownFolder::RoamingAppData)) {
      const auto data = *roaming / product::kVendorFolder / product::kProductFolder;
      keptFile_ = data / "Desktop background.json";
      pictureFolder_ = data / "Desktop background";
      pictureSerial_ = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      // First of all, a background kept by a run that ended without putting it back.
      iconWorker_.Start(
          linux_desktop::Handover::Restore,
          [this](linux_desktop::Handover work) {
            if (work == linux_desktop::Handover::Export) {
              ExportToIconManager();
            } else {
              RestoreIconManager();
            }
          },
          "The desktop icons' background");
    }
  }

  ~X11Desktop() override {
    stopping_.store(true);
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = wakeWindow_;
    wake.type = XCB_ATOM_NOTICE;
    xcb_send_event(connection_, 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(connection_);
    events_ = std::jthread();
    iconWorker_.Stop();
    // The program ends: the icon manager shows the user's own background again.
    if (!keptFile_.empty()) RestoreIconManager();
    DestroyBackgroundWindow();
    ReleaseShm();
    if (looks_ != nullptr) xcb_disconnect(looks_);
    xcb_disconnect(connection_);
  }

  // ---- background window ------------------------------------------------------------

  bool CreateBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    if (window_ != XCB_NONE) return true;
    window_ = xcb_generate_id(connection_);
    xcb_void_cookie_t created;
    // Runners' windows come into it as children: the event thread hears of them.
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (windowFormat_.layout == PixelLayout::None || windowFormat_.visual == screen_->root_visual) {
      const uint32_t list[] = {windowFormat_.layout == PixelLayout::None ? screen_->black_pixel : windowFormat_.black,
                               1, events};
      created = xcb_create_window_checked(connection_, XCB_COPY_FROM_PARENT, window_, worker_, 0, 0, 1024, 768, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, list);
    } else {
      // A visual other than the root's needs a colormap and a border of its own.
      colormap_ = xcb_generate_id(connection_);
      xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, windowFormat_.visual);
      const uint32_t list[] = {windowFormat_.black, windowFormat_.black, 1, events, colormap_};
      created = xcb_create_window_checked(connection_, windowFormat_.depth, window_, worker_, 0, 0, 1024, 768, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, windowFormat_.visual,
                                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                              XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                          list);
    }
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection_, created)); error) {
      if (colormap_ != XCB_NONE) xcb_free_colormap(connection_, colormap_);
      window_ = colormap_ = XCB_NONE;
      return false;
    }
    const xcb_atom_t type = atoms_[kTypeDesktop];
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kWindowType], XCB_ATOM_ATOM, 32, 1, &type);
    const xcb_atom_t states[] = {atoms_[kStateSticky], atoms_[kStateSkipTaskbar], atoms_[kStateSkipPager],
                                 atoms_[kStateBelow]};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kState], XCB_ATOM_ATOM, 32, 4, states);
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kWmDesktop], XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    static const char kClass[] = "quor-live-wallpaper\0QuorLWBackgroundClass";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    static const char kName[] = "Quor Live Wallpaper";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kWmName], atoms_[kUtf8String], 8,
                        sizeof kName - 1, kName);
    // WM_HINTS: input = False, so the window never takes the keyboard focus.
    const uint32_t hints[9] = {1u /* InputHint */, 0u};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kWmPid], XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Composited in every case: xfwm4 takes a full-screen override-redirect window for an
    // overlay and shows it above everything (measured: over xfdesktop's window, although
    // below it in the stack) unless it is a desktop window that asks to stay composited.
    const uint32_t composited = 2;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atoms_[kBypassCompositor], XCB_ATOM_CARDINAL, 32,
                        1, &composited);
    // An empty input shape: clicks go to whatever lies below (the root, or an icon manager
    // while a window manager still has us above it), never to the wallpaper.
    if (shape_) {
      xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0,
                           0, 0, nullptr);
    }
    gc_ = xcb_generate_id(connection_);
    const uint32_t gcValues[] = {windowFormat_.layout == PixelLayout::None ? screen_->black_pixel : windowFormat_.black,
                                 0};
    xcb_create_gc(connection_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, gcValues);
    xcb_flush(connection_);
    return true;
  }

  void DestroyBackgroundWindow() override {
    iconWorker_.Want(linux_desktop::Handover::Restore, kIconSettle);
    std::lock_guard lock(mutex_);
    if (window_ == XCB_NONE) return;
    ReleaseBackingPicture();
    xcb_free_gc(connection_, gc_);
    xcb_destroy_window(connection_, window_);
    if (colormap_ != XCB_NONE) xcb_free_colormap(connection_, colormap_);
    xcb_flush(connection_);
    window_ = pixmap_ = gc_ = colormap_ = XCB_NONE;
    width_ = height_ = 0;
    shown_ = false;
  }

  void ShowBackgroundWindow(const Rect& placement) override {
    const MonitorLayout layout = Monitors();
    {
      std::lock_guard lock(mutex_);
      if (window_ == XCB_NONE) return;
      const int width = std::max(1, placement.Width());
      const int height = std::max(1, placement.Height());
      originX_ = layout.virtualScreen.left + placement.left;
      originY_ = layout.virtualScreen.top + placement.top;
      if (width != width_ || height != height_) {
        // A backing picture of the window's size, set as its background: the server repaints
        // uncovered parts from it without asking us.
        ReleaseBackingPicture();
        if (!CreateSharedPixmap(width, height)) {
          pixmap_ = xcb_generate_id(connection_);
          xcb_create_pixmap(connection_, WindowDepth(), pixmap_, window_, static_cast<uint16_t>(width),
                            static_cast<uint16_t>(height));
        }
        const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        xcb_poly_fill_rectangle(connection_, pixmap_, gc_, 1, &all);
        xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
        width_ = width;
        height_ = height;
      }
      const uint32_t geometry[] = {static_cast<uint32_t>(originX_), static_cast<uint32_t>(originY_),
                                   static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
      xcb_configure_window(connection_, window_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           geometry);
      // Below everything; then directly below an icon manager's window, where one runs (the
      // event thread keeps it there as windows come and go). Placed before it is mapped: a
      // compositor may go on painting a window over others it was restacked below.
      const uint32_t below = XCB_STACK_MODE_BELOW;
      xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &below);
      shown_ = true;
    }
    KeepBelowIconManager();
    std::lock_guard lock(mutex_);
    if (window_ == XCB_NONE || !shown_) return;
    xcb_map_window(connection_, window_);
    xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
    Sync();
  }

  // Looks at monitors and windows (several a second while a video is covered) go over a
  // connection of their own: its replies wake only the thread that asked, where on the main
  // connection the event thread reads them and hands each one over. The main one when a
  // second cannot be made.
  xcb_connection_t* Looks() {
    std::call_once(looksOpened_, [this] {
      xcb_connection_t* looks = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
      if (xcb_connection_has_error(looks)) {
        xcb_disconnect(looks);
        return;
      }
      looks_ = looks;
    });
    return looks_ != nullptr ? looks_ : connection_;
  }

  // Waits until the server has carried out everything sent so far.
  void Sync() {
    Reply<xcb_get_input_focus_reply_t> done(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  void HideBackgroundWindow() override {
    iconWorker_.Want(linux_desktop::Handover::Restore, kIconSettle);
    std::lock_guard lock(mutex_);
    if (window_ == XCB_NONE) return;
    xcb_unmap_window(connection_, window_);
    shown_ = false;
    Sync();
  }

  void ClearBackgroundWindow() override {
    iconWorker_.Want(linux_desktop::Handover::Restore, kIconSettle);
    std::lock_guard lock(mutex_);
    if (window_ == XCB_NONE || pixmap_ == XCB_NONE) return;
    const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_)};
    xcb_poly_fill_rectangle(connection_, pixmap_, gc_, 1, &all);
    xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
    Sync();
  }

  // Videos are decoded straight into the 32-bit layout DrawFrame copies as it is.
  int FrameBytesPerPixel() override { return 4; }

  bool DrawFrame(const Rect& area, const BgrImage& frame) override {
    iconWorker_.Want(linux_desktop::Handover::Export, kIconSettle);
    std::lock_guard lock(mutex_);
    if (window_ == XCB_NONE || pixmap_ == XCB_NONE || windowFormat_.layout == PixelLayout::None) return false;
    if (!IsDrawable(frame)) return false;
    if (backing_) {
      // Written into the picture's memory where it lies inside the window (the memory ends
      // where the window does); a frame decoded there by FrameTarget is already in place.
      const int left = std::max(0, area.left);
      const int top = std::max(0, area.top);
      const int right = static_cast<int>(std::min<int64_t>(width_, int64_t{area.left} + frame.width));
      const int bottom = static_cast<int>(std::min<int64_t>(height_, int64_t{area.top} + frame.height));
      if (right > left && bottom > top) {
        uint8_t* at = backing_->data + static_cast<std::size_t>(top) * backing_->stride + static_cast<std::size_t>(left) * 4;
        const uint8_t* from = frame.data + static_cast<std::size_t>(top - area.top) * frame.stride +
                              static_cast<std::size_t>(left - area.left) * frame.bytesPerPixel;
        const bool inPlace = at == from && frame.stride == backing_->stride && frame.bytesPerPixel == 4;
        if (!inPlace) {
          ToServerPixels({from, right - left, bottom - top, frame.stride, frame.bytesPerPixel}, at, backing_->stride,
                         windowFormat_.layout);
        }
        xcb_copy_area(connection_, pixmap_, window_, gc_, static_cast<int16_t>(left), static_cast<int16_t>(top),
                      static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<uint16_t>(right - left),
                      static_cast<uint16_t>(bottom - top));
      }
      // The server reads that memory when it copies: the next frame must wait until it has.
      Sync();
      return true;
    }
    const std::size_t bytes = static_cast<std::size_t>(frame.width) * frame.height * 4;
    const bool viaShm = shm_ && EnsureShm(bytes);
    uint8_t* target = viaShm ? shmData_ : Scratch(bytes);
    ToServerPixels(frame, target, static_cast<std::size_t>(frame.width) * 4, windowFormat_.layout);
    if (viaShm) {
      xcb_shm_put_image(connection_, pixmap_, gc_, static_cast<uint16_t>(frame.width),
                        static_cast<uint16_t>(frame.height), 0, 0, static_cast<uint16_t>(frame.width),
                        static_cast<uint16_t>(frame.height), static_cast<int16_t>(area.left),
                        static_cast<int16_t>(area.top), windowFormat_.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                        shmSegment_, 0);
    } else {
      PutImageInPieces(area, frame.width, frame.height, target);
    }
    xcb_copy_area(connection_, pixmap_, window_, gc_, static_cast<int16_t>(area.left),
                  static_cast<int16_t>(area.top), static_cast<int16_t>(area.left), static_cast<int16_t>(area.top),
                  static_cast<uint16_t>(frame.width), static_cast<uint16_t>(frame.height));
    // The server reads shared memory asynchronously: wait until it has, before the next
    // frame overwrites it.
    Sync();
    return true;
  }

  Image FrameTarget(const Rect& area) override {
    std::lock_guard lock(mutex_);
    if (!backing_ || (windowFormat_.layout != PixelLayout::Rgb8 && windowFormat_.layout != PixelLayout::Argb8)) {
      return {};
    }
    if (area.left < 0 || area.top < 0 || area.right > width_ || area.bottom > height_ || area.Width() <= 0 ||
        area.Height() <= 0) {
      return {};
    }
    // Rows that start and end on 64-byte boundaries: decoders write whole vector blocks,
    // which must neither reach into a neighbouring monitor's pixels nor be misaligned.
    if (area.left % 16 != 0 || area.Width() % 16 != 0 || backing_->stride % 64 != 0) return {};
    uint8_t* at = backing_->data + static_cast<std::size_t>(area.top) * backing_->stride +
                  static_cast<std::size_t>(area.left) * 4;
    return Image(area.Width(), area.Height(), backing_->stride, at, backing_, 4);
  }

  void BackgroundOrigin(int& x, int& y) override {
    std::lock_guard lock(mutex_);
    x = originX_;
    y = originY_;
  }

  // ---- monitors and windows ---------------------------------------------------------

  MonitorLayout Monitors() override {
    MonitorLayout layout;
    if (randr_) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(Looks(), xcb_randr_get_monitors(Looks(), screen_->root, 1), nullptr));
      if (reply) {
        bool primaryFound = false;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          layout.monitors.push_back(Rect{m->x, m->y, m->x + m->width, m->y + m->height});
          if (m->primary && !primaryFound) {
            primaryFound = true;
            layout.primaryWidth = m->width;
            layout.primaryHeight = m->height;
            layout.primaryLeft = m->x;
            layout.primaryTop = m->y;
          }
        }
        if (!primaryFound && !layout.monitors.empty()) {
          layout.primaryWidth = layout.monitors.front()->Width();
          layout.primaryHeight = layout.monitors.front()->Height();
          layout.primaryLeft = layout.monitors.front()->left;
          layout.primaryTop = layout.monitors.front()->top;
        }
      }
    }
    if (layout.monitors.empty()) {
      layout.monitors.push_back(Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
      layout.primaryWidth = screen_->width_in_pixels;
      layout.primaryHeight = screen_->height_in_pixels;
    }
    Rect bounds = *layout.monitors.front();
    for (const auto& m : layout.monitors) {
      bounds = {std::min(bounds.left, m->left), std::min(bounds.top, m->top), std::max(bounds.right, m->right),
                std::max(bounds.bottom, m->bottom)};
    }
    layout.virtualScreen = bounds;
    return layout;
  }

  // The screen saver is on (Xvfb has it), or the monitors are in a DPMS power-saving mode.
  bool ScreenBlanked() override {
    const xcb_query_extension_reply_t* saver = xcb_get_extension_data(connection_, &xcb_screensaver_id);
    if (saver != nullptr && saver->present) {
      Reply<xcb_screensaver_query_info_reply_t> info(
          xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, screen_->root), nullptr));
      if (info && info->state == XCB_SCREENSAVER_STATE_ON) return true;
    }
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(connection_, &xcb_dpms_id);
    if (dpms != nullptr && dpms->present) {
      Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(connection_, xcb_dpms_info(connection_), nullptr));
      if (info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON) return true;
    }
    return false;
  }

  std::vector<ScreenWindow> WindowsTopFirst() override {
    xcb_window_t ours;
    {
      std::lock_guard lock(mutex_);
      ours = window_;
    }
    xcb_connection_t* c = Looks();
    const xcb_query_tree_cookie_t treeAsked = xcb_query_tree(c, worker_);
    const auto currentDesktop = Items(c, GetProperty(c, screen_->root, atoms_[kCurrentDesktop]));
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeAsked, nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // Ask for everything at once, then read the answers: one round trip for the lot.
    struct Pending {
      xcb_window_t window;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_get_property_cookie_t wmState, opacity;
      xcb_query_tree_cookie_t children;
    };
    std::vector<Pending> pending;
    for (int i = count - 1; i >= 0; --i) {
      const xcb_window_t w = children[i];
      pending.push_back({w, xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                         GetProperty(c, w, atoms_[kWmState]), GetProperty(c, w, atoms_[kOpacity]),
                         xcb_query_tree(c, w)});
    }
    // Every later question is asked for all windows at once too: a walk costs a few round
    // trips, not several per window (it runs several times a second while a video is covered).
    struct Described {
      ScreenWindow window;
      xcb_window_t id = XCB_NONE;
      xcb_window_t client = XCB_NONE;
      uint8_t depth = 0;  // the top-level window's (a frame takes a client's alpha visual)
      std::vector<uint32_t> clientState, frameOpacity;
      std::vector<xcb_window_t> grandchildren;  // a frame's, when it carries no WM_STATE itself
      std::vector<xcb_get_property_cookie_t> grandchildStates;
    };
    std::vector<Described> described;
    for (const auto& p : pending) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, p.attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, nullptr));
      Reply<xcb_get_property_reply_t> wmState(xcb_get_property_reply(c, p.wmState, nullptr));
      auto frameOpacity = Items(c, p.opacity);
      Reply<xcb_query_tree_reply_t> inner(xcb_query_tree_reply(c, p.children, nullptr));
      if (!attributes || !geometry) continue;

      Described d;
      d.id = d.client = p.window;
      d.depth = geometry->depth;
      d.frameOpacity = std::move(frameOpacity);
      const int border = geometry->border_width;
      d.window.frame = {geometry->x, geometry->y, geometry->x + geometry->width + 2 * border,
                        geometry->y + geometry->height + 2 * border};
      d.window.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                         attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
      // The client is the window itself, or the child of a frame that carries WM_STATE (a
      // reparenting window manager's frame holds the client, its decorations around it).
      if (wmState && wmState->type != XCB_ATOM_NONE && wmState->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(wmState.get()));
        d.clientState.assign(data, data + xcb_get_property_value_length(wmState.get()) / 4);
      } else if (inner) {
        const xcb_window_t* grand = xcb_query_tree_children(inner.get());
        d.grandchildren.assign(grand, grand + xcb_query_tree_children_length(inner.get()));
        for (const xcb_window_t child : d.grandchildren) {
          d.grandchildStates.push_back(GetProperty(c, child, atoms_[kWmState]));
        }
      }
      described.push_back(std::move(d));
    }
    for (auto& d : described) {
      bool found = false;
      for (std::size_t k = 0; k < d.grandchildren.size(); ++k) {
        Reply<xcb_get_property_reply_t> childState(xcb_get_property_reply(c, d.grandchildStates[k], nullptr));
        if (found) continue;  // every reply is still collected
        if (d.grandchildren[k] == ours) {
          d.client = ours;
          found = true;
        } else if (childState && childState->type != XCB_ATOM_NONE) {
          d.client = d.grandchildren[k];
          if (childState->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(childState.get()));
            d.clientState.assign(data, data + xcb_get_property_value_length(childState.get()) / 4);
          }
          found = true;
        }
      }
    }

    struct ClientQuestions {
      xcb_get_property_cookie_t extents, types, states, desktop, opacity;
    };
    std::vector<ClientQuestions> questions;
    for (const auto& d : described) {
      questions.push_back({GetProperty(c, d.client, atoms_[kGtkFrameExtents]),
                           GetProperty(c, d.client, atoms_[kWindowType]),
                           GetProperty(c, d.client, atoms_[kState]),
                           GetProperty(c, d.client, atoms_[kWmDesktop]),
                           GetProperty(c, d.client, atoms_[kOpacity])});
    }
    struct Extents {
      std::size_t index;
      std::vector<uint32_t> sides;
      xcb_translate_coordinates_cookie_t at;
      xcb_get_geometry_cookie_t size;
    };
    std::vector<Extents> extents;
    std::vector<ScreenWindow> windows;
    for (std::size_t i = 0; i < described.size(); ++i) {
      auto& d = described[i];
      ScreenWindow& window = d.window;
      const auto sides = Items(c, questions[i].extents);
      const auto types = Items(c, questions[i].types);
      const auto states = Items(c, questions[i].states);
      const auto desktop = Items(c, questions[i].desktop);
      const auto clientOpacity = Items(c, questions[i].opacity);
      // Minimised (iconic): a compositing manager may keep such a window mapped for its
      // previews, but nothing of it shows.
      if (!d.clientState.empty() && d.clientState[0] == 3 /* IconicState */) window.visible = false;
      // Client-side decorations: the shadow around the window is see-through, only what is
      // inside the extents covers anything (measured below).
      if (sides.size() == 4) {
        extents.push_back({windows.size(), sides, xcb_translate_coordinates(c, d.client, screen_->root, 0, 0),
                           xcb_get_geometry(c, d.client)});
      }
      // Our window ends the walk. Another program's desktop window (an icon manager) ends it
      // only where it may be see-through (32 bits, with alpha); an opaque one paints its own
      // background over ours and covers it like any window.
      const bool desktopType = std::find(types.begin(), types.end(), atoms_[kTypeDesktop]) != types.end();
      window.desktop = d.id == ours || d.client == ours || (desktopType && d.depth == 32);
      if (std::find(states.begin(), states.end(), atoms_[kStateHidden]) != states.end()) window.visible = false;
      window.cloaked = !desktop.empty() && !currentDesktop.empty() && desktop[0] != 0xFFFFFFFF &&
                       desktop[0] != currentDesktop[0];
      const auto opaque = [](const std::vector<uint32_t>& o) { return o.empty() || o[0] == 0xFFFFFFFF; };
      window.translucent = !opaque(d.frameOpacity) || (d.client != d.id && !opaque(clientOpacity));
      windows.push_back(window);
    }
    for (const auto& e : extents) {
      Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(c, e.at, nullptr));
      Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(c, e.size, nullptr));
      if (!at || !size) continue;
      const int64_t left = at->dst_x + static_cast<int64_t>(e.sides[0]);
      const int64_t top = at->dst_y + static_cast<int64_t>(e.sides[2]);
      const int64_t right = at->dst_x + static_cast<int64_t>(size->width) - e.sides[1];
      const int64_t bottom = at->dst_y + static_cast<int64_t>(size->height) - e.sides[3];
      windows[e.index].frame = right > left && bottom > top
                                   ? Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                                          static_cast<int32_t>(right), static_cast<int32_t>(bottom)}
                                   : Rect{};
    }
    return windows;
  }

  std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view windowClass) override {
    xcb_window_t background;
    {
      std::lock_guard lock(mutex_);
      background = window_;
    }
    std::vector<OwnedWindow> found;
    if (background == XCB_NONE) return found;
    // Runners put their windows straight into ours; one level more for a runner that wraps
    // its drawing window in one of its own.
    const auto windows = Descendants(background, 2);
    const auto classes = ClassesOf(windows);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (classes[i] != windowClass) continue;
      const ProcessId owner = OwnerOf(windows[i]);
      found.push_back({windows[i], owner, owner > 0 && StartedHere(owner)});
    }
    return found;
  }

  void WatchDesktopWindowsOfClass(std::string_view windowClass, std::function<void()> arrived) override {
    {
      std::lock_guard lock(watchMutex_);
      watchedClass_ = std::string(windowClass);
      arrived_ = std::move(arrived);
    }
    // Top-level windows shown from now on are looked at by the event thread; those shown
    // already are looked at now.
    const uint32_t events = worker_ == screen_->root ? kRootEvents : uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(connection_, worker_, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, worker_), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) AdoptIfStartedHere(children[i]);
  }

  // ---- system picture ----------------------------------------------------------------

  bool SetSystemPicture(const BgrImage* picture) override {
    // Nothing to draw is a failure to report, not a conversion to attempt.
    if (picture != nullptr && !IsDrawable(*picture)) return false;
    // The picture must outlive this program, as pictures set by other tools do: it is made
    // on a connection of its own whose resources the server keeps after it closes.
    xcb_connection_t* keeper = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(keeper)) {
      xcb_disconnect(keeper);
      return false;
    }
    const xcb_window_t root = screen_->root;
    const auto ourPixmap = Items(keeper, GetProperty(keeper, root, atoms_[kOurRootPmap], XCB_ATOM_PIXMAP));
    const auto rootPixmap = Items(keeper, GetProperty(keeper, root, atoms_[kRootPmap], XCB_ATOM_PIXMAP));
    const bool oursIsShown = !ourPixmap.empty() && !rootPixmap.empty() && ourPixmap[0] == rootPixmap[0];
    if (oursIsShown) xcb_kill_client(keeper, ourPixmap[0]);  // frees the picture we set before

    if (picture == nullptr) {
      if (oursIsShown) {
        for (Atom atom : {kRootPmap, kEsetrootPmap, kOurRootPmap}) xcb_delete_property(keeper, root, atoms_[atom]);
        const uint32_t black = screen_->black_pixel;
        xcb_change_window_attributes(keeper, root, XCB_CW_BACK_PIXEL, &black);
        xcb_clear_area(keeper, 0, root, 0, 0, 0, 0);
      }
      // Done only once the server has carried it out, so whoever looks next sees it.
      Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(keeper, xcb_get_input_focus(keeper), nullptr));
      xcb_disconnect(keeper);
      return true;
    }

    if (rootFormat_.layout == PixelLayout::None) {
      DebugLogF("Can't set the system picture: the root window's {}-bit visual is not one we draw in.\n",
                screen_->root_depth);
      xcb_disconnect(keeper);
      return false;
    }
    const MonitorLayout layout = Monitors();
    const xcb_pixmap_t pixmap = xcb_generate_id(keeper);
    xcb_create_pixmap(keeper, screen_->root_depth, pixmap, root, screen_->width_in_pixels, screen_->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(keeper);
    const uint32_t values[] = {screen_->black_pixel, 0};
    xcb_create_gc(keeper, gc, pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    const xcb_rectangle_t all{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    xcb_poly_fill_rectangle(keeper, pixmap, gc, 1, &all);
    std::vector<uint8_t> pixels(static_cast<std::size_t>(picture->width) * picture->height * 4);
    ToServerPixels(*picture, pixels.data(), static_cast<std::size_t>(picture->width) * 4, rootFormat_.layout);
    PutImageInPieces(keeper, pixmap, gc, layout.virtualScreen.left, layout.virtualScreen.top, picture->width,
                     picture->height, pixels.data(), screen_->root_depth);
    xcb_free_gc(keeper, gc);
    xcb_change_window_attributes(keeper, root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(keeper, 0, root, 0, 0, 0, 0);
    for (Atom atom : {kRootPmap, kEsetrootPmap, kOurRootPmap}) {
      xcb_change_property(keeper, XCB_PROP_MODE_REPLACE, root, atoms_[atom], XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    }
    xcb_set_close_down_mode(keeper, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(keeper, xcb_get_input_focus(keeper), nullptr));
    const bool ok = sync != nullptr && !xcb_connection_has_error(keeper);
    xcb_disconnect(keeper);
    return ok;
  }

  void SetDisplayChangeHandler(std::function<void()> handler) override {
    std::lock_guard lock(handlerMutex_);
    displayChanged_ = std::move(handler);
  }

 private:
  // The class part of each window's WM_CLASS ("instance\0class\0"); empty for a window
  // that has none. One round trip for all.
  std::vector<std::string> ClassesOf(const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
      cookies.push_back(xcb_get_property(connection_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
    }
    std::vector<std::string> classes;
    for (const auto cookie : cookies) {
      Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
      classes.emplace_back();
      if (!reply || reply->format != 8) continue;
      const char* text = static_cast<const char*>(xcb_get_property_value(reply.get()));
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
      const char* zero = static_cast<const char*>(std::memchr(text, '\0', length));
      if (zero == nullptr) continue;
      const std::size_t start = static_cast<std::size_t>(zero - text) + 1;
      classes.back().assign(text + start, strnlen(text + start, length - start));
    }
    return classes;
  }

  // `window`'s children, their children and so on, `levels` deep, parents first.
  std::vector<xcb_window_t> Descendants(xcb_window_t window, int levels) {
    std::vector<xcb_window_t> all, level{window};
    for (int depth = 0; depth < levels && !level.empty(); ++depth) {
      std::vector<xcb_query_tree_cookie_t> cookies;
      for (const xcb_window_t w : level) cookies.push_back(xcb_query_tree(connection_, w));
      level.clear();
      for (const auto cookie : cookies) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, cookie, nullptr));
        if (!tree) continue;  // gone meanwhile
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        level.insert(level.end(), children, children + xcb_query_tree_children_length(tree.get()));
      }
      all.insert(all.end(), level.begin(), level.end());
    }
    return all;
  }

  // Whether `process` is this process's child, or a child of one of them: a runner we
  // started, or one its launcher started. Read from /proc/<pid>/stat, following parents.
  static bool StartedHere(ProcessId process) {
    const ProcessId self = ::getpid();
    for (int generation = 0; generation < 16 && process > 1; ++generation) {
      const std::string path = "/proc/" + std::to_string(process) + "/stat";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      char text[1024];
      const ssize_t length = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (length <= 0) return false;
      // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
      const std::string_view line(text, static_cast<std::size_t>(length));
      const auto close = line.rfind(')');
      if (close == std::string_view::npos || close + 4 >= line.size()) return false;
      const ProcessId parent = std::strtoll(text + close + 4, nullptr, 10);
      if (parent == self) return true;
      process = parent;
    }
    return false;
  }

  // A top-level window (or the frame a window manager put around one) holding a window of
  // the watched class that a process we started made: moved into the background window, so
  // no window manager can stack it below ours. Where it lands: the monitor (or the whole
  // layout) of its size that it is on, else where it was.
  void AdoptIfStartedHere(xcb_window_t top) {
    std::string watched;
    {
      std::lock_guard lock(watchMutex_);
      watched = watchedClass_;
    }
    xcb_window_t background;
    {
      std::lock_guard lock(mutex_);
      background = window_;
    }
    if (watched.empty() || background == XCB_NONE || top == background) return;
    std::vector<xcb_window_t> candidates{top};
    const auto inner = Descendants(top, 2);  // a frame, and a wrapper some managers add
    candidates.insert(candidates.end(), inner.begin(), inner.end());
    const auto classes = ClassesOf(candidates);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const xcb_window_t window = candidates[i];
      if (window == background || classes[i] != watched) continue;
      const ProcessId owner = OwnerOf(window);
      if (owner <= 0 || !StartedHere(owner)) continue;  // not ours to move
      Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
      Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, window, screen_->root, 0, 0), nullptr));
      Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, background, screen_->root, 0, 0), nullptr));
      if (!geometry || !at || !origin) continue;
      const Rect placed = MonitorAreaOf({at->dst_x, at->dst_y, at->dst_x + geometry->width, at->dst_y + geometry->height});
      const Rect inside{placed.left - origin->dst_x, placed.top - origin->dst_y,
                        placed.left - origin->dst_x + std::max(1, placed.Width()),
                        placed.top - origin->dst_y + std::max(1, placed.Height())};
      {
        // A window manager that framed it puts back the size it gave it and unmaps it when
        // it lets go (measured with openbox): both are undone, a few times at most.
        std::lock_guard lock(watchMutex_);
        adopted_[window] = {inside, kCorrections};
      }
      xcb_reparent_window(connection_, window, background, static_cast<int16_t>(inside.left),
                          static_cast<int16_t>(inside.top));
      PlaceAdopted(window, inside);
      xcb_map_window(connection_, window);
      xcb_flush(connection_);
      DebugLogF("Moved the window of runner process {} into the background window at {},{}\n", owner, placed.left,
                placed.top);
    }
  }

  // The monitor, or the whole layout, that `window` covers: the one it overlaps best
  // (shared area against joint area), when that is most of both; else `window` itself. A
  // window manager may have moved or shrunk it a little to fit its decorations.
  Rect MonitorAreaOf(const Rect& window) {
    const MonitorLayout layout = Monitors();
    std::vector<Rect> areas;
    for (const auto& m : layout.monitors) {
      if (m) areas.push_back(*m);
    }
    areas.push_back(layout.virtualScreen);
    const auto size = [](const Rect& r) { return std::max<int64_t>(0, r.Width()) * std::max<int64_t>(0, r.Height()); };
    Rect best = window;
    double bestShare = 0.5;
    for (const Rect& area : areas) {
      const Rect common{std::max(area.left, window.left), std::max(area.top, window.top),
                        std::min(area.right, window.right), std::min(area.bottom, window.bottom)};
      if (common.Width() <= 0 || common.Height() <= 0) continue;
      const int64_t shared = size(common);
      const double share = static_cast<double>(shared) / static_cast<double>(size(area) + size(window) - shared);
      if (share > bestShare) {
        bestShare = share;
        best = area;
      }
    }
    return best;
  }

  // Where an adopted window that was unmapped (`now` empty) or moved to `now` is to be put
  // back; nothing when it is where it belongs, is not one we adopted, or was put back often
  // enough (a runner may hide or size its own window).
  std::optional<Rect> TakeCorrection(xcb_window_t window, std::optional<Rect> now) {
    std::lock_guard lock(watchMutex_);
    const auto it = adopted_.find(window);
    if (it == adopted_.end() || it->second.corrections <= 0) return std::nullopt;
    if (now && *now == it->second.place) return std::nullopt;
    --it->second.corrections;
    return it->second.place;
  }

  void PlaceAdopted(xcb_window_t window, const Rect& place) {
    const uint32_t geometry[] = {static_cast<uint32_t>(place.left), static_cast<uint32_t>(place.top),
                                 static_cast<uint32_t>(place.Width()), static_cast<uint32_t>(place.Height())};
    xcb_configure_window(connection_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
  }

  // Events after which our window may no longer lie directly below an icon manager.
  bool RestackingMayHaveChanged(const xcb_generic_event_t& event) const {
    const uint8_t type = event.response_type & 0x7F;
    const xcb_window_t root = screen_->root;
    switch (type) {
      case XCB_CONFIGURE_NOTIFY:
        // Windows move and resize all the time: only worth a look while an icon manager
        // runs (a new one maps, reparents or restacks, which the other events tell).
        return iconManagerSeen_.load(std::memory_order_relaxed) &&
               reinterpret_cast<const xcb_configure_notify_event_t&>(event).event == root;
      case XCB_MAP_NOTIFY:
        return reinterpret_cast<const xcb_map_notify_event_t&>(event).event == root;
      case XCB_REPARENT_NOTIFY:
        return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).event == root;
      case XCB_PROPERTY_NOTIFY: {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        return property.window == root && property.atom == atoms_[kClientListStacking];
      }
      default:
        return false;
    }
  }

  // An icon manager's window as the root's children show it: `top` is the root's child
  // (a window manager's frame, or the window itself), `client` the desktop-type window.
  struct IconManager {
    xcb_window_t top = XCB_NONE;
    xcb_window_t client = XCB_NONE;
    std::size_t index = 0;  // among the root's children, bottom first
  };

  // The root's child that holds `window` (the window itself when nothing framed it).
  xcb_window_t TopLevelOf(xcb_window_t window) {
    for (int depth = 0; depth < 8 && window != XCB_NONE; ++depth) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
      if (!tree) return XCB_NONE;
      if (tree->parent == screen_->root) return window;
      window = tree->parent;
    }
    return XCB_NONE;
  }

  // Puts our window directly below the lowest icon manager's, when another program shows
  // one and we are not there already. Our window is not managed (override-redirect), so this
  // is a plain restack against a sibling: window managers ignore restacking requests of a
  // desktop-type window they manage (xfwm4 kept one above xfdesktop's whatever it was asked).
  // Something that keeps undoing it is answered at most a few times a second.
  void KeepBelowIconManager() {
    std::lock_guard stackLock(stackMutex_);
    xcb_window_t ours;
    {
      std::lock_guard lock(mutex_);
      if (window_ == XCB_NONE || !shown_) return;
      ours = window_;
    }
    const xcb_window_t ourTop = TopLevelOf(ours);
    if (ourTop == XCB_NONE) return;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const std::vector<xcb_window_t> stack(children, children + xcb_query_tree_children_length(tree.get()));
    const auto managers = IconManagers(stack, ourTop);
    iconManagerSeen_ = !managers.empty();
    if (managers.empty()) return;
    const IconManager& lowest = managers.front();
    if (!iconNoticeLogged_) NoticeIconManager(ClassesOf({lowest.client}).front());
    const auto ourIndex = static_cast<std::size_t>(std::find(stack.begin(), stack.end(), ourTop) - stack.begin());
    if (ourIndex < lowest.index && !AnyViewable(stack, ourIndex + 1, lowest.index)) return;

    const auto now = std::chrono::steady_clock::now();
    while (!restacks_.empty() && now - restacks_.front() > std::chrono::seconds(4)) restacks_.pop_front();
    if (restacks_.size() >= 8) {
      if (!stackingRefusedLogged_) {
        stackingRefusedLogged_ = true;
        DebugLogF("Something keeps the wallpaper above the desktop icons' window {:#x}; stopped restacking\n",
                  lowest.client);
      }
      return;
    }
    restacks_.push_back(now);
    // Restacked while unmapped: xfwm4's compositor went on painting a mapped window over
    // xfdesktop's after it was put below it (measured), but stacks a window mapped there right.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, ourTop), nullptr));
    const bool mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    if (mapped) xcb_unmap_window(connection_, ourTop);
    const uint32_t values[] = {lowest.top, XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection_, ourTop, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    if (mapped) xcb_map_window(connection_, ourTop);
    xcb_flush(connection_);
  }

  // Viewable desktop-type windows among `stack` (the root's children, bottom first) other than
  // ours, lowest first: the window itself carries the type, or its client inside a frame (a
  // child in xfwm4's frames, a grandchild in openbox's).
  std::vector<IconManager> IconManagers(const std::vector<xcb_window_t>& stack, xcb_window_t ourTop) {
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    asked.reserve(stack.size());
    for (const xcb_window_t w : stack) asked.push_back(xcb_get_window_attributes(connection_, w));
    // Each level's windows with the root child they belong to; every level is asked at once.
    std::vector<std::pair<xcb_window_t, std::size_t>> level;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(connection_, asked[i], nullptr));
      if (stack[i] != ourTop && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
          attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY) {
        level.push_back({stack[i], i});
      }
    }
    std::map<std::size_t, xcb_window_t> clients;  // root child's index → its desktop-type window
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
      std::vector<xcb_get_property_cookie_t> types;
      std::vector<xcb_query_tree_cookie_t> trees;
      for (const auto& [w, index] : level) {
        types.push_back(GetProperty(connection_, w, atoms_[kWindowType]));
        trees.push_back(xcb_query_tree(connection_, w));
      }
      std::vector<std::pair<xcb_window_t, std::size_t>> next;
      for (std::size_t k = 0; k < level.size(); ++k) {
        const auto found = Items(connection_, types[k]);
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, trees[k], nullptr));
        const std::size_t index = level[k].second;
        if (clients.contains(index)) continue;
        if (std::find(found.begin(), found.end(), atoms_[kTypeDesktop]) != found.end()) {
          clients[index] = level[k].first;
          continue;
        }
        if (!tree || depth == 2) continue;
        // A frame holds its client and its decoration windows (openbox's: over 50), the client
        // on top; a window with many more is no frame.
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int c = std::max(0, count - 256); c < count; ++c) next.push_back({children[c], index});
      }
      level = std::move(next);
    }
    std::vector<IconManager> managers;
    for (const auto& [index, client] : clients) managers.push_back({stack[index], client, index});
    return managers;
  }

  bool AnyViewable(const std::vector<xcb_window_t>& stack, std::size_t from, std::size_t to) {
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (std::size_t i = from; i < to; ++i) cookies.push_back(xcb_get_window_attributes(connection_, stack[i]));
    bool any = false;
    for (const auto cookie : cookies) {
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(connection_, cookie, nullptr));
      any = any || (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                    attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY);
    }
    return any;
  }

  // ---- an icon manager's own background ------------------------------------------------
  //
  // Where an icon manager paints its own background over ours, what we draw is handed to it
  // once drawing settles: a picture at once, a video once it pauses (the icon manager covers
  // it, so it pauses within 60 frames). Clearing, hiding and the end of the program put the
  // user's own background back. Requests only mark what is due; a thread of its own runs the
  // settings tools, so no caller waits on them.

  void RestoreIconManager() {
    if (linux_desktop::PutBackUsersBackground(keptFile_, pictureFolder_)) exportedHash_ = 0;
  }

  // RandR's monitors with their names; nothing without RandR 1.5.
  std::vector<std::pair<std::string, Rect>> NamedMonitors() {
    std::vector<std::pair<std::string, Rect>> named;
    if (!randr_) return named;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr));
    if (!reply) return named;
    std::vector<std::pair<xcb_get_atom_name_cookie_t, Rect>> asked;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      asked.push_back({xcb_get_atom_name(connection_, m->name), Rect{m->x, m->y, m->x + m->width, m->y + m->height}});
    }
    for (const auto& [cookie, area] : asked) {
      Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection_, cookie, nullptr));
      if (!name) continue;
      named.push_back({std::string(xcb_get_atom_name_name(name.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))), area});
    }
    return named;
  }

  void ExportToIconManager() {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
    if (!tree) return;
    xcb_window_t ours;
    {
      std::lock_guard lock(mutex_);
      if (window_ == XCB_NONE || !shown_) return;
      ours = window_;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const std::vector<xcb_window_t> stack(children, children + xcb_query_tree_children_length(tree.get()));
    const auto managers = IconManagers(stack, TopLevelOf(ours));
    if (managers.empty()) return;
    const std::string klass = ClassesOf({managers.front().client}).front();
    const auto pid = Items(connection_, GetProperty(connection_, managers.front().client, atoms_[kWmPid]));
    const auto setting =
        linux_desktop::BackgroundSettingOf(klass, keptFile_, pid.empty() ? 0 : static_cast<int>(pid.front()));
    NoticeIconManager(klass);
    if (!setting) return;
    const linux_desktop::PictureSpan span = setting->Span();

    std::vector<linux_desktop::MonitorPicture> pictures;
    std::vector<std::vector<uint8_t>> files;
    std::size_t hash = 0;
    {
      std::lock_guard lock(mutex_);
      if (window_ == XCB_NONE || pixmap_ == XCB_NONE || windowFormat_.layout == PixelLayout::None) return;
      const Rect window{originX_, originY_, originX_ + width_, originY_ + height_};
      auto areas = NamedMonitors();
      if (span == linux_desktop::PictureSpan::WholeScreen) {
        // One picture over the screen, when the window covers it all.
        const Rect screen{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
        areas.assign(1, {"screen", screen});
      } else if (span == linux_desktop::PictureSpan::SameOnEach && areas.size() > 1) {
        // The first monitor's picture: the only one such a manager can show on every monitor.
        areas.resize(1);
      }
      for (const auto& [name, monitor] : areas) {
        // Only monitors the window covers whole: the others keep the user's background.
        if (monitor.left < window.left || monitor.top < window.top || monitor.right > window.right ||
            monitor.bottom > window.bottom || monitor.Width() <= 0 || monitor.Height() <= 0) {
          continue;
        }
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, static_cast<int16_t>(monitor.left - window.left),
                          static_cast<int16_t>(monitor.top - window.top), static_cast<uint16_t>(monitor.Width()),
                          static_cast<uint16_t>(monitor.Height()), 0xFFFFFFFF),
            nullptr));
        const std::size_t stride = static_cast<std::size_t>(monitor.Width()) * 4;
        if (!image || static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < stride * monitor.Height()) {
          continue;
        }
        uint8_t* pixels = xcb_get_image_data(image.get());
        if (windowFormat_.layout == PixelLayout::Rgb10) {
          for (std::size_t i = 0; i < stride * monitor.Height(); i += 4) {
            uint32_t v;
            std::memcpy(&v, pixels + i, 4);
            pixels[i] = static_cast<uint8_t>((v >> 2) & 0xFF);
            pixels[i + 1] = static_cast<uint8_t>((v >> 12) & 0xFF);
            pixels[i + 2] = static_cast<uint8_t>((v >> 22) & 0xFF);
          }
        }
        files.push_back(linux_desktop::EncodeBmp(pixels, monitor.Width(), monitor.Height(), stride));
        const std::string_view bytes(reinterpret_cast<const char*>(files.back().data()), files.back().size());
        hash = hash * 31 + std::hash<std::string_view>{}(bytes) + std::hash<std::string>{}(name);
        pictures.push_back({name, {}});
      }
    }
    if (pictures.empty() || hash == exportedHash_) return;
    std::error_code error;
    fs::create_directories(pictureFolder_, error);
    std::vector<fs::path> written;
    ++pictureSerial_;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // A new name each time: the icon manager reloads a picture only when its name changes.
      std::string safe;
      for (const char c : pictures[i].monitor) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
      pictures[i].file = pictureFolder_ / (safe + "-" + std::to_string(pictureSerial_) + ".bmp");
      const std::string_view bytes(reinterpret_cast<const char*>(files[i].data()), files[i].size());
      if (!WriteFileAtomically(pictures[i].file, bytes, FileMode::Binary)) return;
      written.push_back(pictures[i].file);
    }
    if (!setting->Show(pictures)) return;
    exportedHash_ = hash;
    for (const auto& entry : fs::directory_iterator(pictureFolder_, error)) {
      if (std::find(written.begin(), written.end(), entry.path()) == written.end()) fs::remove(entry.path(), error);
    }
  }

  // Said once a run, when our window is first shown below an icon manager's.
  void NoticeIconManager(const std::string& klass) {
    if (iconNoticeLogged_.exchange(true)) return;
    const std::string who = klass.empty() ? "another program" : klass;
    if (linux_desktop::BackgroundSettingOf(klass, keptFile_)) {
      DebugLogF("The desktop icons of {} are drawn over a background of its own: pictures are shown through its "
                "background setting; moving wallpapers cannot show behind its icons (a video shows one still "
                "frame)\n",
                who);
    } else {
      DebugLogF("The desktop icons of {} are drawn over a background of its own that we cannot set: the wallpaper "
                "does not show behind its icons\n",
                who);
    }
  }

  void Arrived() {
    std::function<void()> arrived;
    {
      std::lock_guard lock(watchMutex_);
      arrived = arrived_;
    }
    if (arrived) arrived();
  }

  xcb_window_t FindWorker() {
    // A desktop environment may draw on a virtual root announced by __SWM_VROOT.
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const auto vroot = Items(connection_, GetProperty(connection_, children[i], atoms_[kSwmVroot], XCB_ATOM_WINDOW));
        if (!vroot.empty()) return vroot[0];
      }
    }
    return screen_->root;
  }

  ProcessId OwnerOf(xcb_window_t window) {
    if (!xcb_get_extension_data(connection_, &xcb_res_id)->present) return 0;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(connection_, xcb_res_query_client_ids(connection_, 1, &spec), nullptr));
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) == 1) {
        return static_cast<ProcessId>(*xcb_res_client_id_value_value(it.data));
      }
    }
    return 0;
  }

  // Whether pixels of `depth` are 32 bits each, with the low byte first, as we write them.
  bool ThirtyTwoBitPixels(uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    }
    return false;
  }

  PixelFormat FormatOf(const xcb_visualtype_t& visual, uint8_t depth) const {
    const PixelLayout layout = LayoutOf(visual, depth);
    if (layout == PixelLayout::None || !ThirtyTwoBitPixels(depth)) return {};
    return {layout, depth, visual.visual_id, layout == PixelLayout::Argb8 ? 0xFF000000u : 0u};
  }

  // The background window's visual: the root's when we can draw in it; else, as servers
  // without a 24-bit root offer them, a 24-bit, a 32-bit (alpha) or a 30-bit one.
  PixelFormat ChooseWindowFormat() const {
    if (const PixelFormat root = RootFormat(); root.layout != PixelLayout::None) return root;
    for (const PixelLayout wanted : {PixelLayout::Rgb8, PixelLayout::Argb8, PixelLayout::Rgb10}) {
      for (auto depth = xcb_screen_allowed_depths_iterator(screen_); depth.rem; xcb_depth_next(&depth)) {
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
          const PixelFormat format = FormatOf(*visual.data, depth.data->depth);
          if (format.layout == wanted) return format;
        }
      }
    }
    return {};
  }

  PixelFormat RootFormat() const {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen_); depth.rem; xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id == screen_->root_visual) {
          PixelFormat format = FormatOf(*visual.data, depth.data->depth);
          if (format.layout != PixelLayout::None) format.black = screen_->black_pixel;
          return format;
        }
      }
    }
    return {};
  }

  uint8_t WindowDepth() const {
    return windowFormat_.layout == PixelLayout::None ? screen_->root_depth : windowFormat_.depth;
  }

  // `frame` in the server's 32-bit pixels, rows `outStride` bytes apart.
  static void ToServerPixels(const BgrImage& frame, uint8_t* out, std::size_t outStride, PixelLayout layout) {
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4;
    if (layout != PixelLayout::Rgb10 && frame.bytesPerPixel == 4) {
      // Already the server's layout (the alpha byte is unused at 24 bits and opaque at 32).
      for (int y = 0; y < frame.height; ++y) {
        std::memcpy(out + y * outStride, frame.data + static_cast<std::size_t>(y) * frame.stride, rowBytes);
      }
      return;
    }
    if (layout != PixelLayout::Rgb10) {
      for (int y = 0; y < frame.height; ++y) {
        const uint8_t* row = frame.data + static_cast<std::size_t>(y) * frame.stride;
        uint8_t* target = out + y * outStride;
        for (int x = 0; x < frame.width; ++x, row += 3, target += 4) {
          target[0] = row[0];
          target[1] = row[1];
          target[2] = row[2];
          target[3] = 0xFF;
        }
      }
      return;
    }
    // Ten bits per channel: each 8-bit value stretched over the full range.
    static const auto wide = [] {
      std::array<uint32_t, 256> table{};
      for (uint32_t v = 0; v < 256; ++v) table[v] = (v << 2) | (v >> 6);
      return table;
    }();
    for (int y = 0; y < frame.height; ++y) {
      const uint8_t* row = frame.data + static_cast<std::size_t>(y) * frame.stride;
      auto* target = reinterpret_cast<uint32_t*>(out + y * outStride);
      for (int x = 0; x < frame.width; ++x, row += frame.bytesPerPixel) {
        *target++ = (wide[row[2]] << 20) | (wide[row[1]] << 10) | wide[row[0]];
      }
    }
  }

  void PutImageInPieces(const Rect& area, int width, int height, const uint8_t* pixels) {
    PutImageInPieces(connection_, pixmap_, gc_, area.left, area.top, width, height, pixels, windowFormat_.depth);
  }

  void PutImageInPieces(xcb_connection_t* c, xcb_drawable_t target, xcb_gcontext_t gc, int x, int y, int width,
                        int height, const uint8_t* pixels, uint8_t depth) {
    // Requests have a size limit; send as many rows per request as fit.
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const int rowsPerRequest = std::max<int>(1, static_cast<int>(limit / rowBytes));
    for (int row = 0; row < height; row += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, height - row);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, static_cast<uint16_t>(width), static_cast<uint16_t>(rows),
                    static_cast<int16_t>(x), static_cast<int16_t>(y + row), 0, depth,
                    static_cast<uint32_t>(rows * rowBytes), pixels + row * rowBytes);
    }
  }

  uint8_t* Scratch(std::size_t bytes) {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_.data();
  }

  bool EnsureShm(std::size_t bytes) {
    if (shmData_ != nullptr && shmSize_ >= bytes) return true;
    ReleaseShm();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shm_ = false;
    void* data = ::shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return shm_ = false;
    }
    shmSegment_ = xcb_generate_id(connection_);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, shmSegment_, static_cast<uint32_t>(id), 0)));
    // Marked for removal now: it goes away once both sides have detached, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {  // a server on another machine cannot share our memory
      ::shmdt(data);
      shmSegment_ = 0;
      return shm_ = false;
    }
    shmData_ = static_cast<uint8_t*>(data);
    shmSize_ = bytes;
    return true;
  }

  // The backing picture as a pixmap over memory shared with the server, so frames can be
  // decoded straight into it; false (nothing made) when the server cannot make one.
  bool CreateSharedPixmap(int width, int height) {
    if (!sharedPixmaps_ || PixmapBitsPerPixel(WindowDepth()) != 32) return false;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const int id = ::shmget(IPC_PRIVATE, stride * static_cast<std::size_t>(height), IPC_CREAT | 0600);
    if (id < 0) return false;
    void* data = ::shmat(id, nullptr, 0);
    ::shmctl(id, IPC_RMID, nullptr);  // goes away once both sides have detached, even after a crash
    if (data == reinterpret_cast<void*>(-1)) return false;
    auto shared = std::make_shared<SharedPixels>(static_cast<uint8_t*>(data), stride);
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    // The id is attached before it is marked: a server that cannot see our memory (another
    // machine) refuses the attach.
    xcb_void_cookie_t attached = xcb_shm_attach_checked(connection_, segment, static_cast<uint32_t>(id), 0);
    xcb_void_cookie_t created = xcb_shm_create_pixmap_checked(connection_, pixmap, window_, static_cast<uint16_t>(width),
                                                              static_cast<uint16_t>(height), WindowDepth(), segment, 0);
    Reply<xcb_generic_error_t> attachError(xcb_request_check(connection_, attached));
    Reply<xcb_generic_error_t> createError(xcb_request_check(connection_, created));
    if (attachError || createError) {
      if (!attachError) xcb_shm_detach(connection_, segment);
      if (!createError) xcb_free_pixmap(connection_, pixmap);
      sharedPixmaps_ = false;
      return false;
    }
    pixmap_ = pixmap;
    backing_ = std::move(shared);
    backingSegment_ = segment;
    return true;
  }

  // Frees the backing picture; memory handed out by FrameTarget stays until its last image
  // lets go of it.
  void ReleaseBackingPicture() {
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(connection_, pixmap_);
    pixmap_ = XCB_NONE;
    if (backing_) xcb_shm_detach(connection_, backingSegment_);
    backing_.reset();
    backingSegment_ = 0;
  }

  uint8_t PixmapBitsPerPixel(uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format)) {
      if (format.data->depth == depth) return format.data->bits_per_pixel;
    }
    return 0;
  }

  void ReleaseShm() {
    if (shmData_ == nullptr) return;
    xcb_shm_detach(connection_, shmSegment_);
    xcb_flush(connection_);
    ::shmdt(shmData_);
    shmData_ = nullptr;
    shmSize_ = 0;
  }

  void EventLoop() {
    bool restack = false;  // looked at once the events that came together are handled
    while (!stopping_.load()) {
      Reply<xcb_generic_event_t> event(restack ? xcb_poll_for_event(connection_) : xcb_wait_for_event(connection_));
      if (!event) {
        if (xcb_connection_has_error(connection_)) return;
        if (std::exchange(restack, false)) KeepBelowIconManager();
        continue;
      }
      const uint8_t type = event->response_type & 0x7F;
      restack = restack || RestackingMayHaveChanged(*event);
      xcb_window_t background;
      {
        std::lock_guard lock(mutex_);
        background = window_;
      }
      if (type == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
        if (map->event == background && background != XCB_NONE) {
          Arrived();
        } else if (map->event == worker_) {
          AdoptIfStartedHere(map->window);
        }
      } else if (type == XCB_REPARENT_NOTIFY) {
        const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get());
        if (reparent->parent == background && background != XCB_NONE) Arrived();
      } else if (type == XCB_UNMAP_NOTIFY) {
        const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
        if (unmap->event == background && background != XCB_NONE) {
          if (const auto place = TakeCorrection(unmap->window, std::nullopt)) {
            PlaceAdopted(unmap->window, *place);
            xcb_map_window(connection_, unmap->window);
            xcb_flush(connection_);
          }
        }
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
        if (configure->event == background && background != XCB_NONE) {
          const Rect now{configure->x, configure->y, configure->x + configure->width, configure->y + configure->height};
          if (const auto place = TakeCorrection(configure->window, now)) {
            PlaceAdopted(configure->window, *place);
            xcb_flush(connection_);
          }
        }
      } else if (type == XCB_DESTROY_NOTIFY) {
        std::lock_guard lock(watchMutex_);
        adopted_.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
      } else if (randr_ && (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase_ + XCB_RANDR_NOTIFY)) {
        // Called under the lock, so replacing the handler waits for a call in progress.
        std::lock_guard lock(handlerMutex_);
        if (displayChanged_) displayChanged_();
      }
    }
  }

  xcb_connection_t* connection_;
  const std::string display_;  // the server's name as it was when the desktop was opened
  std::once_flag looksOpened_;
  xcb_connection_t* looks_ = nullptr;  // see Looks
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_atom_t> atoms_;
  xcb_window_t worker_ = XCB_NONE;
  xcb_window_t wakeWindow_ = XCB_NONE;
  bool randr_ = false;
  uint8_t randrEventBase_ = 0;
  bool shape_ = false;  // set before the event thread starts
  static constexpr uint32_t kRootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  PixelFormat windowFormat_;  // how the background window is drawn; layout None: it cannot be
  PixelFormat rootFormat_;    // how the system picture is drawn

  std::mutex mutex_;  // the window, its backing picture and the shared memory
  xcb_window_t window_ = XCB_NONE;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  xcb_colormap_t colormap_ = XCB_NONE;  // for a visual other than the root's
  int width_ = 0, height_ = 0;
  int originX_ = 0, originY_ = 0;
  bool shown_ = false;  // mapped by ShowBackgroundWindow
  bool shm_ = false;
  xcb_shm_seg_t shmSegment_ = 0;
  uint8_t* shmData_ = nullptr;
  std::size_t shmSize_ = 0;
  std::vector<uint8_t> scratch_;
  // Memory of a backing picture the server shares (see CreateSharedPixmap).
  struct SharedPixels {
    SharedPixels(uint8_t* pixels, std::size_t rowBytes) : data(pixels), stride(rowBytes) {}
    ~SharedPixels() { ::shmdt(data); }
    SharedPixels(const SharedPixels&) = delete;
    SharedPixels& operator=(const SharedPixels&) = delete;
    uint8_t* data;
    std::size_t stride;
  };
  bool sharedPixmaps_ = false;
  std::shared_ptr<SharedPixels> backing_;  // null: the backing picture is the server's alone
  xcb_shm_seg_t backingSegment_ = 0;

  std::mutex handlerMutex_;
  std::function<void()> displayChanged_;
  std::mutex watchMutex_;  // the watch of runner windows
  std::string watchedClass_;
  std::function<void()> arrived_;
  struct Adopted {
    Rect place;       // in the background window
    int corrections;  // how often it may still be put back
  };
  static constexpr int kCorrections = 4;
  std::map<xcb_window_t, Adopted> adopted_;  // windows we moved in
  // The icon manager's own background (set before its thread starts, then its thread's).
  static constexpr auto kIconSettle = std::chrono::milliseconds(500);
  std::filesystem::path keptFile_;      // the user's values while ours are shown
  std::filesystem::path pictureFolder_;  // the pictures handed to the icon manager
  uint64_t pictureSerial_ = 0;
  std::size_t exportedHash_ = 0;
  std::atomic<bool> iconNoticeLogged_{false};
  linux_desktop::HandoverWorker iconWorker_;  // hands pictures to the icon manager
  std::mutex stackMutex_;  // one restacking at a time (the event thread and ShowBackgroundWindow)
  std::deque<std::chrono::steady_clock::time_point> restacks_;  // recent requests, under stackMutex_
  bool stackingRefusedLogged_ = false;
  std::atomic<bool> iconManagerSeen_{false};  // at the last look at the stacking
  std::atomic<bool> stopping_{false};
  std::jthread events_;
};

}  // namespace

std::unique_ptr<Desktop> OpenX11Desktop() {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  const char* display = std::getenv("DISPLAY");
  return std::make_unique<X11Desktop>(connection, screen, display != nullptr ? display : "");
}

}  // namespace quor::platform
