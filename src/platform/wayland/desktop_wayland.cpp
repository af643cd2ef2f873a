// The desktop layer on Wayland, for compositors with wlr layer-shell (sway and others). The
// "background window" is one layer-shell surface per output on the background layer, below
// every window and panel, taking no input. Pixels go into wl_shm buffers: each output keeps
// a picture of its own (what FrameTarget hands out and DrawFrame writes), copied into
// whichever of its two buffers the compositor is not holding, damaged only where it changed.
// Windows that cover an output come from foreign-toplevel where the compositor offers it.
//
// One connection of our own, read by one thread (a poll on the display and a wake pipe);
// callers only send requests, so no call waits on the compositor. Listeners run on that
// thread under mutex_, which every caller takes too.
#include "platform/wayland/desktop_wayland.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_log.h"
#include "common/thread.h"
#include "viewporter-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
// The protocol names an argument "namespace", a keyword in C++.
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
#include "xdg-output-unstable-v1-client-protocol.h"

namespace quor::platform {
namespace {

// Bounds on what a compositor says: nothing it announces makes us map more than this.
constexpr int32_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = int64_t{64} << 20;  // per output: two 8K monitors' worth
constexpr int32_t kMaxPosition = 1 << 20;
constexpr int32_t kMaxScale = 8;
constexpr std::size_t kMaxOutputs = 32;
constexpr std::size_t kMaxToplevels = 1024;
constexpr auto kSetupTimeout = std::chrono::seconds(3);
constexpr const char* kNamespace = "quor-wallpaper";
// Names the output our runner draws on (tools/lw-runner/src/layer_window.h reads it).
constexpr const char* kRunnerOutputVariable = "QUOR_WAYLAND_OUTPUT";

constexpr uint32_t kOpaqueBlack = 0xFF000000u;  // XRGB8888 (B, G, R, X in memory)

bool Intersect(const Rect& a, const Rect& b, Rect& out) {
  out = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return out.right > out.left && out.bottom > out.top;
}

bool EmptyRect(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

Rect Union(const Rect& a, const Rect& b) {
  if (EmptyRect(a)) return b;
  if (EmptyRect(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// An output's pixels as we keep them: opaque BGRX rows, 64-byte aligned (decoders write
// whole vector blocks into them through FrameTarget).
struct Picture {
  Picture(int w, int h) : width(w), height(h), stride((static_cast<std::size_t>(w) * 4 + 63) / 64 * 64) {
    data = static_cast<uint8_t*>(std::aligned_alloc(64, stride * static_cast<std::size_t>(h)));
    if (data != nullptr) Fill();
  }
  ~Picture() { std::free(data); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  void Fill() {
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      std::fill(row, row + width, kOpaqueBlack);
    }
  }
  int width, height;
  std::size_t stride;
  uint8_t* data = nullptr;
};

class WaylandDesktop;

struct Buffer {
  wl_buffer* buffer = nullptr;
  uint8_t* data = nullptr;
  std::size_t size = 0;
  bool busy = false;  // held by the compositor until it releases it
  Rect stale;         // picture coordinates this buffer has not had copied yet
  struct Output* output = nullptr;
};

struct Output {
  WaylandDesktop* owner = nullptr;
  uint32_t global = 0;
  wl_output* output = nullptr;
  uint32_t outputVersion = 0;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  // What the compositor said (wl_output, then xdg-output where offered).
  int32_t geometryX = 0, geometryY = 0;
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  int32_t modeWidth = 0, modeHeight = 0;
  int32_t scale = 1;
  bool logicalPositionSeen = false, logicalSizeSeen = false;
  int32_t logicalX = 0, logicalY = 0, logicalWidth = 0, logicalHeight = 0;
  bool done = false;  // wl_output.done came at least once
  // How it is listed and drawn: desktop coordinates, in buffer pixels (see Arrange).
  std::optional<Rect> rect;
  int32_t bufferScale = 1;
  bool viewport = false;  // sized through wp_viewport: buffer pixels = the mode's
  // The surface, while shown.
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  wp_viewport* viewporter = nullptr;
  bool configured = false;
  uint32_t configuredWidth = 0, configuredHeight = 0;
  bool closed = false;  // taken down by the compositor; made again when the output changes or on show
  Buffer buffers[2];
  int bufferWidth = 0, bufferHeight = 0;
  std::shared_ptr<Picture> picture;
  Rect damage;  // picture coordinates changed since the last commit
  bool waiting = false;  // something to show while both buffers are held
};

// Another client's window, as foreign-toplevel tells of it: on which outputs, in which
// states. What a done event confirms is copied into the shown values.
struct Toplevel {
  WaylandDesktop* owner = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::vector<wl_output*> outputs, pendingOutputs;
  bool covers = false, pendingCovers = false;  // maximized or fullscreen, and not minimized
};

// ---- listener trampolines -------------------------------------------------------------

void RegistryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
void RegistryRemove(void* data, wl_registry* registry, uint32_t name);
const wl_registry_listener kRegistryListener{RegistryGlobal, RegistryRemove};

class WaylandDesktop final : public Desktop {
 public:
  // `surfaces` false: only the outputs and windows are followed (for a desktop that shows
  // pictures some other way); nothing is drawn and layer-shell is not needed.
  WaylandDesktop(wl_display* display, bool surfaces) : display_(display), surfaces_(surfaces) {}

  // Globals and output descriptions, in two bounded round trips before the thread starts.
  bool Setup() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    if (!RoundTrip() || !RoundTrip()) {
      DebugLog("The Wayland compositor did not answer in time; its desktop is not used.\n");
      return false;
    }
    if (surfaces_ && (compositor_ == nullptr || shm_ == nullptr || layerShell_ == nullptr)) {
      DebugLogF("The Wayland compositor offers no {}: no wallpaper can be drawn behind its windows.\n",
                layerShell_ == nullptr ? "layer-shell (zwlr_layer_shell_v1)" : "wl_compositor or wl_shm");
      return false;
    }
    changed_ = false;
    thread_ = StartThread([this] { Loop(); });
    return true;
  }

  ~WaylandDesktop() override {
    stopping_.store(true);
    Wake();
    thread_ = std::jthread();
    {
      std::lock_guard lock(mutex_);
      for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
      toplevels_.clear();
      if (toplevelManager_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevelManager_));
      for (auto& o : outputs_) DropOutput(*o);
      outputs_.clear();
      if (viewporter_ != nullptr) wp_viewporter_destroy(viewporter_);
      if (outputManager_ != nullptr) zxdg_output_manager_v1_destroy(outputManager_);
      if (layerShell_ != nullptr) {
        if (layerShellVersion_ >= 3) {
          zwlr_layer_shell_v1_destroy(layerShell_);
        } else {
          wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
        }
      }
      if (shm_ != nullptr) wl_shm_destroy(shm_);
      if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
      if (registry_ != nullptr) wl_registry_destroy(registry_);
      wl_display_flush(display_);
    }
    wl_display_disconnect(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // ---- the background window ----------------------------------------------------------

  bool CreateBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    created_ = true;
    return true;
  }

  void DestroyBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    for (auto& o : outputs_) {
      DestroySurface(*o);
      o->picture.reset();
    }
    created_ = shown_ = false;
    windowWidth_ = windowHeight_ = 0;
    Flush();
  }

  void ShowBackgroundWindow(const Rect& placement) override {
    std::lock_guard lock(mutex_);
    if (!created_ || broken_) return;
    const MonitorLayout layout = LayoutLocked();
    originX_ = layout.virtualScreen.left + placement.left;
    originY_ = layout.virtualScreen.top + placement.top;
    windowWidth_ = std::max(1, placement.Width());
    windowHeight_ = std::max(1, placement.Height());
    shown_ = true;
    // Surfaces the compositor took down are tried again, once per show.
    for (auto& o : outputs_) o->closed = false;
    PlaceSurfaces();
    Flush();
  }

  void HideBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    for (auto& o : outputs_) DestroySurface(*o);
    shown_ = false;
    Flush();
  }

  void ClearBackgroundWindow() override {
    std::lock_guard lock(mutex_);
    for (auto& o : outputs_) {
      if (!o->picture) continue;
      o->picture->Fill();
      o->damage = {0, 0, o->picture->width, o->picture->height};
      Present(*o);
    }
    Flush();
  }

  // Frames are decoded straight into the buffers' own XRGB layout.
  int FrameBytesPerPixel() override { return 4; }

  bool DrawFrame(const Rect& area, const BgrImage& frame) override {
    if (!IsDrawable(frame)) return false;
    std::lock_guard lock(mutex_);
    if (!created_ || broken_ || windowWidth_ == 0) return false;
    // Only what lies inside the window is drawn, as on X11.
    Rect drawn;
    const Rect window{0, 0, windowWidth_, windowHeight_};
    const Rect asked{area.left, area.top, static_cast<int32_t>(std::min<int64_t>(kMaxPosition, int64_t{area.left} + frame.width)),
                     static_cast<int32_t>(std::min<int64_t>(kMaxPosition, int64_t{area.top} + frame.height))};
    if (!Intersect(asked, window, drawn)) return true;
    const Rect onDesktop{drawn.left + originX_, drawn.top + originY_, drawn.right + originX_, drawn.bottom + originY_};
    for (auto& o : outputs_) {
      Rect part;
      if (!o->picture || !o->rect || !Intersect(onDesktop, *o->rect, part)) continue;
      Picture& picture = *o->picture;
      const Rect local{part.left - o->rect->left, part.top - o->rect->top, part.right - o->rect->left,
                       part.bottom - o->rect->top};
      Rect inside;
      if (!Intersect(local, {0, 0, picture.width, picture.height}, inside)) continue;
      const int fromX = inside.left + o->rect->left - originX_ - area.left;
      const int fromY = inside.top + o->rect->top - originY_ - area.top;
      const uint8_t* from = frame.data + static_cast<std::size_t>(fromY) * frame.stride +
                            static_cast<std::size_t>(fromX) * frame.bytesPerPixel;
      uint8_t* to = picture.data + static_cast<std::size_t>(inside.top) * picture.stride +
                    static_cast<std::size_t>(inside.left) * 4;
      // A frame decoded into FrameTarget's memory is already in place.
      if (!(from == to && frame.stride == picture.stride && frame.bytesPerPixel == 4)) {
        CopyToBgrx(from, frame.stride, frame.bytesPerPixel, to, picture.stride, inside.Width(), inside.Height());
      }
      o->damage = Union(o->damage, inside);
      Present(*o);
    }
    Flush();
    return true;
  }

  Image FrameTarget(const Rect& area) override {
    std::lock_guard lock(mutex_);
    if (!created_ || area.left < 0 || area.top < 0 || area.right > windowWidth_ || area.bottom > windowHeight_ ||
        area.Width() <= 0 || area.Height() <= 0) {
      return {};
    }
    const Rect onDesktop{area.left + originX_, area.top + originY_, area.right + originX_, area.bottom + originY_};
    for (auto& o : outputs_) {
      if (!o->picture || !o->rect) continue;
      Rect part;
      if (!Intersect(onDesktop, *o->rect, part) || part != onDesktop) continue;
      const int x = onDesktop.left - o->rect->left;
      const int y = onDesktop.top - o->rect->top;
      if (x + area.Width() > o->picture->width || y + area.Height() > o->picture->height) return {};
      // Rows that start and end on 64-byte boundaries, as the X11 layer offers them.
      if (x % 16 != 0 || area.Width() % 16 != 0 || o->picture->stride % 64 != 0) return {};
      uint8_t* at = o->picture->data + static_cast<std::size_t>(y) * o->picture->stride + static_cast<std::size_t>(x) * 4;
      return Image(area.Width(), area.Height(), o->picture->stride, at, o->picture, 4);
    }
    return {};
  }

  void BackgroundOrigin(int& x, int& y) override {
    std::lock_guard lock(mutex_);
    x = originX_;
    y = originY_;
  }

  MonitorLayout Monitors() override {
    std::lock_guard lock(mutex_);
    return LayoutLocked();
  }

  // Each maximized or fullscreen (not minimized) window of another client covers every
  // output it is on. The protocol gives no stacking and no workspaces: such a window on a
  // workspace not shown still counts. Without foreign-toplevel (KDE, GNOME): nothing covers.
  std::vector<ScreenWindow> WindowsTopFirst() override {
    std::lock_guard lock(mutex_);
    std::vector<ScreenWindow> windows;
    for (const auto& t : toplevels_) {
      if (!t->covers) continue;
      for (wl_output* on : t->outputs) {
        for (const auto& o : outputs_) {
          if (o->output == on && o->rect) windows.push_back({.frame = *o->rect});
        }
      }
    }
    return windows;
  }
  // Runners cannot be put into another client's surface on Wayland, nor can we see theirs.
  std::vector<OwnedWindow> FindDesktopWindowsOfClass(std::string_view) override { return {}; }
  bool HostsRunnerWindows() override { return false; }

  // Our runner makes a background-layer surface of its own on the output we name (the
  // controller hides ours once it is up: how a compositor stacks two surfaces of one layer
  // is its own choice). Main and Span both name the main
  // output (one surface cannot cover several); an index counts the outputs as Monitors()
  // lists them.
  std::optional<std::vector<std::string>> OwnRunnerEnvironment(std::string_view monitor) override {
    std::lock_guard lock(mutex_);
    std::vector<const Output*> listed;
    const Output* main = nullptr;
    for (const auto& o : outputs_) {
      if (!o->rect) continue;
      listed.push_back(o.get());
      if (main == nullptr && o->rect->left == 0 && o->rect->top == 0) main = o.get();
    }
    if (listed.empty()) return std::nullopt;
    const Output* chosen = main != nullptr ? main : listed.front();
    if (monitor != "main" && monitor != "span") {
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(monitor.data(), monitor.data() + monitor.size(), index);
      if (error != std::errc() || end != monitor.data() + monitor.size() || index >= listed.size()) return std::nullopt;
      chosen = listed[index];
    }
    if (chosen->name.empty()) return std::nullopt;  // nothing to name it by (wl_output before 4, no xdg-output)
    return std::vector<std::string>{std::string(kRunnerOutputVariable) + "=" + chosen->name};
  }
  // The layer-shell surface is the only desktop picture a wlroots compositor has.
  bool SetSystemPicture(const BgrImage*) override { return false; }

  void SetDisplayChangeHandler(std::function<void()> handler) override {
    std::lock_guard lock(handlerMutex_);
    displayChanged_ = std::move(handler);
  }

  // ---- events (dispatch thread, under mutex_) --------------------------------------------

  void OnGlobal(uint32_t name, std::string_view interface, uint32_t version) {
    if (interface == wl_compositor_interface.name && compositor_ == nullptr) {
      compositorVersion_ = std::min(version, 4u);
      compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry_, name, &wl_compositor_interface, compositorVersion_));
    } else if (interface == wl_shm_interface.name && shm_ == nullptr) {
      shm_ = static_cast<wl_shm*>(wl_registry_bind(registry_, name, &wl_shm_interface, 1));
    } else if (interface == zwlr_layer_shell_v1_interface.name && layerShell_ == nullptr) {
      layerShellVersion_ = std::min(version, 4u);
      layerShell_ = static_cast<zwlr_layer_shell_v1*>(
          wl_registry_bind(registry_, name, &zwlr_layer_shell_v1_interface, layerShellVersion_));
    } else if (interface == zxdg_output_manager_v1_interface.name && outputManager_ == nullptr) {
      outputManager_ = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry_, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
      for (auto& o : outputs_) DescribeOutput(*o);
    } else if (interface == zwlr_foreign_toplevel_manager_v1_interface.name && toplevelManager_ == nullptr) {
      toplevelManager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry_, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
      zwlr_foreign_toplevel_manager_v1_add_listener(toplevelManager_, &kToplevelManagerListener, this);
    } else if (interface == wp_viewporter_interface.name && viewporter_ == nullptr) {
      viewporter_ = static_cast<wp_viewporter*>(wl_registry_bind(registry_, name, &wp_viewporter_interface, 1));
    } else if (interface == wl_output_interface.name) {
      if (outputs_.size() >= kMaxOutputs) return;
      auto o = std::make_unique<Output>();
      o->owner = this;
      o->global = name;
      o->outputVersion = std::min(version, 4u);
      o->output = static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface, o->outputVersion));
      wl_output_add_listener(o->output, &kOutputListener, o.get());
      DescribeOutput(*o);
      outputs_.push_back(std::move(o));
    }
  }

  void OnGlobalRemove(uint32_t name) {
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
      if ((*it)->global != name) continue;
      const bool listed = (*it)->done;
      for (auto& t : toplevels_) {
        std::erase(t->outputs, (*it)->output);
        std::erase(t->pendingOutputs, (*it)->output);
      }
      DropOutput(**it);
      outputs_.erase(it);
      if (listed) Changed();
      return;
    }
  }

  void OutputDone(Output& o) {
    o.done = true;
    Arrange();
    // A surface the compositor took down comes back once its output is described again.
    if (o.closed && shown_) {
      o.closed = false;
      PlaceSurfaces();
    }
    Changed();
  }

  void Configure(Output& o, uint32_t serial, uint32_t width, uint32_t height) {
    zwlr_layer_surface_v1_ack_configure(o.layer, serial);
    o.configured = true;
    o.configuredWidth = std::min<uint32_t>(width, kMaxSide);
    o.configuredHeight = std::min<uint32_t>(height, kMaxSide);
    if (o.viewporter != nullptr && o.configuredWidth > 0 && o.configuredHeight > 0) {
      wp_viewport_set_destination(o.viewporter, static_cast<int32_t>(o.configuredWidth),
                                  static_cast<int32_t>(o.configuredHeight));
    }
    if (o.picture) o.damage = {0, 0, o.picture->width, o.picture->height};
    Present(o);
  }

  void Closed(Output& o) {
    DestroySurface(o);
    o.closed = true;
  }

  void Released(Buffer& b) {
    b.busy = false;
    if (b.output != nullptr && b.output->waiting) Present(*b.output);
  }

  void NewToplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    if (toplevels_.size() >= kMaxToplevels) {
      zwlr_foreign_toplevel_handle_v1_destroy(handle);
      return;
    }
    auto t = std::make_unique<Toplevel>();
    t->owner = this;
    t->handle = handle;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, t.get());
    toplevels_.push_back(std::move(t));
  }

  void ToplevelClosed(Toplevel& t) {
    zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
    std::erase_if(toplevels_, [&](const auto& held) { return held.get() == &t; });
  }

  void ToplevelsFinished() {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevelManager_));
    toplevelManager_ = nullptr;
  }

  static const wl_output_listener kOutputListener;
  static const zwlr_foreign_toplevel_manager_v1_listener kToplevelManagerListener;
  static const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener;
  static const zxdg_output_v1_listener kXdgOutputListener;
  static const zwlr_layer_surface_v1_listener kLayerListener;
  static const wl_buffer_listener kBufferListener;

 private:
  // ---- outputs ------------------------------------------------------------------------

  void DescribeOutput(Output& o) {
    if (outputManager_ == nullptr || o.xdg != nullptr) return;
    o.xdg = zxdg_output_manager_v1_get_xdg_output(outputManager_, o.output);
    zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
  }

  void DropOutput(Output& o) {
    DestroySurface(o);
    if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
    if (o.output != nullptr) {
      if (o.outputVersion >= 3) {
        wl_output_release(o.output);
      } else {
        wl_output_destroy(o.output);
      }
    }
    o.xdg = nullptr;
    o.output = nullptr;
  }

  // Where each output is listed and how many pixels its buffers have. Position: the
  // compositor's logical layout. Size: buffer pixels, so a scaled output is drawn sharp (its
  // mode's pixels through the viewporter, else logical size times the integer scale). When
  // sizes in pixels would make outputs overlap (mixed scales side by side), every output is
  // listed at its logical size instead and the compositor scales: correct, if softer.
  void Arrange() {
    struct Seen {
      Output* o;
      Rect logical, pixels;
      bool viaViewport;
    };
    std::vector<Seen> seen;
    for (auto& o : outputs_) {
      o->rect.reset();
      if (!o->done) continue;
      const int32_t scale = std::clamp(o->scale, 1, kMaxScale);
      const bool sideways = (o->transform & 1) != 0;  // 90 and 270 degrees, flipped or not
      const int32_t pixelWidth = sideways ? o->modeHeight : o->modeWidth;
      const int32_t pixelHeight = sideways ? o->modeWidth : o->modeHeight;
      int32_t x = o->geometryX, y = o->geometryY, width = 0, height = 0;
      if (o->logicalPositionSeen) {
        x = o->logicalX;
        y = o->logicalY;
      }
      if (o->logicalSizeSeen) {
        width = o->logicalWidth;
        height = o->logicalHeight;
      } else {
        width = pixelWidth / scale;
        height = pixelHeight / scale;
      }
      if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || x < -kMaxPosition ||
          x > kMaxPosition || y < -kMaxPosition || y > kMaxPosition) {
        continue;
      }
      const bool viaViewport = viewporter_ != nullptr && pixelWidth > 0 && pixelHeight > 0 &&
                               pixelWidth <= kMaxSide && pixelHeight <= kMaxSide;
      const int32_t bufferWidth = viaViewport ? pixelWidth : std::min(kMaxSide, width * scale);
      const int32_t bufferHeight = viaViewport ? pixelHeight : std::min(kMaxSide, height * scale);
      if (int64_t{bufferWidth} * bufferHeight > kMaxPixels) continue;
      seen.push_back({o.get(), {x, y, x + width, y + height}, {x, y, x + bufferWidth, y + bufferHeight}, viaViewport});
    }
    bool overlap = false;
    for (std::size_t i = 0; i < seen.size() && !overlap; ++i) {
      for (std::size_t j = i + 1; j < seen.size() && !overlap; ++j) {
        Rect both;
        overlap = Intersect(seen[i].pixels, seen[j].pixels, both) && !Intersect(seen[i].logical, seen[j].logical, both);
      }
    }
    for (auto& s : seen) {
      s.o->rect = overlap ? s.logical : s.pixels;
      s.o->viewport = s.viaViewport;
      s.o->bufferScale = overlap || s.viaViewport ? 1 : std::clamp(s.o->scale, 1, kMaxScale);
    }
  }

  // The monitors in the compositor's order; the main one is the output at the layout's
  // origin (where sway puts the first), else the first listed.
  MonitorLayout LayoutLocked() const {
    MonitorLayout layout;
    const Rect* primary = nullptr;
    for (const auto& o : outputs_) {
      if (!o->rect) continue;
      layout.monitors.push_back(*o->rect);
      if (primary == nullptr && o->rect->left == 0 && o->rect->top == 0) primary = &*o->rect;
    }
    if (layout.monitors.empty()) return layout;
    if (primary == nullptr) primary = &*layout.monitors.front();
    layout.primaryWidth = primary->Width();
    layout.primaryHeight = primary->Height();
    layout.primaryLeft = primary->left;
    layout.primaryTop = primary->top;
    Rect bounds = *layout.monitors.front();
    for (const auto& m : layout.monitors) bounds = Union(bounds, *m);
    layout.virtualScreen = bounds;
    return layout;
  }

  // ---- surfaces -----------------------------------------------------------------------

  // A surface on every output the window covers; none elsewhere (the compositor's own
  // background shows there, as the root window does on X11).
  void PlaceSurfaces() {
    if (!shown_) return;
    const Rect window{originX_, originY_, originX_ + windowWidth_, originY_ + windowHeight_};
    for (auto& o : outputs_) {
      Rect part;
      if (!o->rect || !Intersect(window, *o->rect, part)) {
        DestroySurface(*o);
        continue;
      }
      if (!o->picture || o->picture->width != o->rect->Width() || o->picture->height != o->rect->Height()) {
        auto picture = std::make_shared<Picture>(o->rect->Width(), o->rect->Height());
        if (picture->data == nullptr) continue;
        o->picture = std::move(picture);
        o->damage = {0, 0, o->picture->width, o->picture->height};
        // Buffers of another size, or set up for another scale, are made again.
        DestroySurface(*o);
      }
      if (o->surface == nullptr && !o->closed && surfaces_) MakeSurface(*o);
    }
  }

  void MakeSurface(Output& o) {
    o.surface = wl_compositor_create_surface(compositor_);
    // No input region at all: clicks and touches reach whatever is under the wallpaper.
    wl_region* nothing = wl_compositor_create_region(compositor_);
    wl_surface_set_input_region(o.surface, nothing);
    wl_region_destroy(nothing);
    if (o.viewport) {
      o.viewporter = wp_viewporter_get_viewport(viewporter_, o.surface);
    } else if (o.bufferScale > 1 && compositorVersion_ >= 3) {
      wl_surface_set_buffer_scale(o.surface, o.bufferScale);
    }
    o.layer = zwlr_layer_shell_v1_get_layer_surface(layerShell_, o.surface, o.output,
                                                    ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, kNamespace);
    zwlr_layer_surface_v1_add_listener(o.layer, &kLayerListener, &o);
    zwlr_layer_surface_v1_set_anchor(o.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                  ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_size(o.layer, 0, 0);
    zwlr_layer_surface_v1_set_exclusive_zone(o.layer, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(o.layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The first commit carries no buffer: the compositor answers with configure.
    wl_surface_commit(o.surface);
    o.configured = false;
  }

  void DestroySurface(Output& o) {
    for (Buffer& b : o.buffers) {
      if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
      if (b.data != nullptr) ::munmap(b.data, b.size);
      b = Buffer{};
    }
    o.bufferWidth = o.bufferHeight = 0;
    if (o.viewporter != nullptr) wp_viewport_destroy(o.viewporter);
    if (o.layer != nullptr) zwlr_layer_surface_v1_destroy(o.layer);
    if (o.surface != nullptr) wl_surface_destroy(o.surface);
    o.viewporter = nullptr;
    o.layer = nullptr;
    o.surface = nullptr;
    o.configured = false;
    o.waiting = false;
  }

  bool MakeBuffers(Output& o) {
    const int width = o.picture->width, height = o.picture->height;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t size = stride * static_cast<std::size_t>(height);
    for (Buffer& b : o.buffers) {
      const int fd = ::memfd_create("quor-wallpaper", MFD_CLOEXEC);
      if (fd < 0) return false;
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return false;
      }
      void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (data == MAP_FAILED) {
        ::close(fd);
        return false;
      }
      wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(size));
      b.buffer = wl_shm_pool_create_buffer(pool, 0, width, height, static_cast<int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
      wl_shm_pool_destroy(pool);
      ::close(fd);
      b.data = static_cast<uint8_t*>(data);
      b.size = size;
      b.busy = false;
      b.stale = {0, 0, width, height};
      b.output = &o;
      wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
    }
    o.bufferWidth = width;
    o.bufferHeight = height;
    return true;
  }

  // Shows what changed in the picture through a buffer the compositor does not hold; when
  // both are held, the buffer's release brings us back here.
  void Present(Output& o) {
    if (o.surface == nullptr || !o.configured || !o.picture || EmptyRect(o.damage)) return;
    if (o.bufferWidth != o.picture->width || o.bufferHeight != o.picture->height) {
      for (Buffer& b : o.buffers) {
        if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
        if (b.data != nullptr) ::munmap(b.data, b.size);
        b = Buffer{};
      }
      if (!MakeBuffers(o)) {
        DebugLog("Can't make shared memory for the Wayland wallpaper.\n");
        return;
      }
    }
    Buffer* free = nullptr;
    for (Buffer& b : o.buffers) {
      if (!b.busy) {
        free = &b;
        break;
      }
    }
    if (free == nullptr) {
      o.waiting = true;
      return;
    }
    o.waiting = false;
    const Rect copy = Union(free->stale, o.damage);
    const Picture& picture = *o.picture;
    const std::size_t stride = static_cast<std::size_t>(o.bufferWidth) * 4;
    for (int y = copy.top; y < copy.bottom; ++y) {
      std::memcpy(free->data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(copy.left) * 4,
                  picture.data + static_cast<std::size_t>(y) * picture.stride + static_cast<std::size_t>(copy.left) * 4,
                  static_cast<std::size_t>(copy.Width()) * 4);
    }
    free->stale = {};
    for (Buffer& b : o.buffers) {
      if (&b != free) b.stale = Union(b.stale, o.damage);
    }
    wl_surface_attach(o.surface, free->buffer, 0, 0);
    if (compositorVersion_ >= 4) {
      wl_surface_damage_buffer(o.surface, o.damage.left, o.damage.top, o.damage.Width(), o.damage.Height());
    } else {
      wl_surface_damage(o.surface, 0, 0, INT32_MAX, INT32_MAX);
    }
    wl_surface_commit(o.surface);
    free->busy = true;
    o.damage = {};
  }

  // ---- the connection -----------------------------------------------------------------

  void Changed() { changed_ = true; }

  void Wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  }

  // Sends what callers asked for without waiting: a full socket is left to the thread.
  void Flush() {
    if (broken_) return;
    if (wl_display_flush(display_) < 0) {
      if (errno == EAGAIN) {
        wantWrite_.store(true);
        Wake();
      } else {
        Broken();
      }
    }
  }

  void Broken() {
    if (broken_) return;
    broken_ = true;
    DebugLogF("The Wayland connection is lost (error {}): the wallpaper is no longer drawn.\n",
              wl_display_get_error(display_));
  }

  // Before the thread runs: a sync answered, or false after kSetupTimeout.
  bool RoundTrip() {
    bool done = false;
    static const wl_callback_listener kDone{[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kDone, &done);
    const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
    while (!done) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) break;
      }
      if (done) {
        wl_display_cancel_read(display_);
        break;
      }
      wl_display_flush(display_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{wl_display_get_fd(display_), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        wl_display_cancel_read(display_);
        wl_callback_destroy(callback);
        return false;
      }
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
        wl_callback_destroy(callback);
        return false;
      }
    }
    wl_callback_destroy(callback);
    return wl_display_get_error(display_) == 0;
  }

  void Loop() {
    const int fd = wl_display_get_fd(display_);
    while (!stopping_.load()) {
      {
        std::lock_guard lock(mutex_);
        while (wl_display_prepare_read(display_) != 0) {
          if (wl_display_dispatch_pending(display_) < 0) break;
        }
        if (wl_display_flush(display_) < 0 && errno == EAGAIN) wantWrite_.store(true);
      }
      pollfd entries[2] = {{fd, static_cast<short>(POLLIN | (wantWrite_.load() ? POLLOUT : 0)), 0},
                           {wake_[0], POLLIN, 0}};
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        break;
      }
      if (entries[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (ready > 0 && (entries[0].revents & POLLOUT)) wantWrite_.store(false);
      bool lost = false;
      if (ready > 0 && (entries[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        lost = wl_display_read_events(display_) < 0;
      } else {
        wl_display_cancel_read(display_);
      }
      bool changed = false;
      {
        std::lock_guard lock(mutex_);
        if (lost || wl_display_dispatch_pending(display_) < 0) {
          Broken();
          lost = true;
        }
        changed = changed_;
        changed_ = false;
      }
      if (changed) {
        // Called under the lock, so replacing the handler waits for a call in progress.
        std::lock_guard lock(handlerMutex_);
        if (displayChanged_) displayChanged_();
      }
      if (lost) break;
    }
  }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  uint32_t compositorVersion_ = 0;
  wl_shm* shm_ = nullptr;
  const bool surfaces_;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  uint32_t layerShellVersion_ = 0;
  zxdg_output_manager_v1* outputManager_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevelManager_ = nullptr;

  std::mutex mutex_;  // everything below, and every request sent
  std::vector<std::unique_ptr<Output>> outputs_;  // in the order the compositor announced them
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  bool created_ = false;
  bool shown_ = false;
  int32_t originX_ = 0, originY_ = 0;  // the window's corner in desktop coordinates
  int32_t windowWidth_ = 0, windowHeight_ = 0;
  bool changed_ = false;  // outputs changed since the handler was last called
  bool broken_ = false;

  std::mutex handlerMutex_;
  std::function<void()> displayChanged_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> wantWrite_{false};
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// ---- listeners --------------------------------------------------------------------------

void RegistryGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<WaylandDesktop*>(data)->OnGlobal(name, interface != nullptr ? interface : "", version);
}

void RegistryRemove(void* data, wl_registry*, uint32_t name) { static_cast<WaylandDesktop*>(data)->OnGlobalRemove(name); }

Output& OutputOf(void* data) { return *static_cast<Output*>(data); }

const wl_output_listener WaylandDesktop::kOutputListener{
    .geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                   int32_t transform) {
      Output& o = OutputOf(data);
      o.geometryX = x;
      o.geometryY = y;
      o.transform = transform;
    },
    .mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
      if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
      Output& o = OutputOf(data);
      o.modeWidth = std::clamp(width, 0, kMaxSide);
      o.modeHeight = std::clamp(height, 0, kMaxSide);
      // Version 1 has no done event: the mode is the last thing it says.
      if (o.outputVersion < 2) o.owner->OutputDone(o);
    },
    .done = [](void* data, wl_output*) { OutputOf(data).owner->OutputDone(OutputOf(data)); },
    .scale = [](void* data, wl_output*, int32_t factor) { OutputOf(data).scale = std::clamp(factor, 1, kMaxScale); },
    .name = [](void* data, wl_output*, const char* name) {
      if (name != nullptr) OutputOf(data).name = std::string(name).substr(0, 64);
    },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener WaylandDesktop::kXdgOutputListener{
    .logical_position = [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
      Output& o = OutputOf(data);
      o.logicalX = x;
      o.logicalY = y;
      o.logicalPositionSeen = true;
    },
    .logical_size = [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
      Output& o = OutputOf(data);
      o.logicalWidth = width;
      o.logicalHeight = height;
      o.logicalSizeSeen = true;
    },
    // Versions 1 and 2 end a change of the logical layout here, without wl_output.done.
    .done = [](void* data, zxdg_output_v1*) {
      if (OutputOf(data).done) OutputOf(data).owner->OutputDone(OutputOf(data));
    },
    .name = [](void* data, zxdg_output_v1*, const char* name) {
      if (name != nullptr) OutputOf(data).name = std::string(name).substr(0, 64);
    },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const zwlr_layer_surface_v1_listener WaylandDesktop::kLayerListener{
    .configure = [](void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t width, uint32_t height) {
      OutputOf(data).owner->Configure(OutputOf(data), serial, width, height);
    },
    .closed = [](void* data, zwlr_layer_surface_v1*) { OutputOf(data).owner->Closed(OutputOf(data)); },
};

const zwlr_foreign_toplevel_manager_v1_listener WaylandDesktop::kToplevelManagerListener{
    .toplevel = [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      static_cast<WaylandDesktop*>(data)->NewToplevel(handle);
    },
    .finished = [](void* data, zwlr_foreign_toplevel_manager_v1*) {
      static_cast<WaylandDesktop*>(data)->ToplevelsFinished();
    },
};

Toplevel& ToplevelOf(void* data) { return *static_cast<Toplevel*>(data); }

const zwlr_foreign_toplevel_handle_v1_listener WaylandDesktop::kToplevelListener{
    .title = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .app_id = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .output_enter = [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
      auto& outputs = ToplevelOf(data).pendingOutputs;
      if (output != nullptr && outputs.size() < kMaxOutputs && std::find(outputs.begin(), outputs.end(), output) == outputs.end()) {
        outputs.push_back(output);
      }
    },
    .output_leave = [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_output* output) {
      std::erase(ToplevelOf(data).pendingOutputs, output);
    },
    .state = [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
      bool large = false, minimized = false;
      const std::size_t count = states != nullptr ? states->size / sizeof(uint32_t) : 0;
      const auto* values = states != nullptr ? static_cast<const uint32_t*>(states->data) : nullptr;
      for (std::size_t i = 0; i < count; ++i) {
        large = large || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MAXIMIZED ||
                values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN;
        minimized = minimized || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
      }
      ToplevelOf(data).pendingCovers = large && !minimized;
    },
    .done = [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      Toplevel& t = ToplevelOf(data);
      t.outputs = t.pendingOutputs;
      t.covers = t.pendingCovers;
    },
    .closed = [](void* data, zwlr_foreign_toplevel_handle_v1*) { ToplevelOf(data).owner->ToplevelClosed(ToplevelOf(data)); },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const wl_buffer_listener WaylandDesktop::kBufferListener{
    .release = [](void* data, wl_buffer*) {
      Buffer& b = *static_cast<Buffer*>(data);
      if (b.output != nullptr) b.output->owner->Released(b);
    },
};

}  // namespace

namespace {
std::unique_ptr<Desktop> Open(const char* socket, bool surfaces) {
  wl_display* display = wl_display_connect(socket);
  if (display == nullptr) return nullptr;
  auto desktop = std::make_unique<WaylandDesktop>(display, surfaces);
  if (!desktop->Setup()) return nullptr;
  return desktop;
}
}  // namespace

std::unique_ptr<Desktop> OpenWaylandDesktop(const char* socket) { return Open(socket, true); }

std::unique_ptr<Desktop> OpenWaylandOutputs(const char* socket) { return Open(socket, false); }

}  // namespace quor::platform
