/*
 * Shows the wallpaper on Wayland as a layer-shell surface in the background layer of one output.
 * Create finds the globals and outputs and commits a bare surface; OnConfigure then makes two
 * shared-memory buffers of the size the compositor gives. A frame goes through ReadyForFrame,
 * BeginFrame and Present, and the next one waits for the frame callback and a released buffer.
 * Listeners run while events are dispatched, in RoundTrip or ProcessEvents, and report a fatal end
 * through gone_, which makes ProcessEvents return false.
 */
#include "layer_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// The protocol names an argument "namespace", a keyword in C++.
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
#include "xdg-output-unstable-v1-client-protocol.h"

namespace lw {

namespace {

// Bounds on what a compositor or the host says: nothing makes us map more than this.
constexpr std::int32_t kMaxSide = 16384;
// 67108864 pixels, so 256 MiB per buffer at 4 bytes each, which also fits the 32-bit size of
// wl_shm_create_pool. 8192 by 8192 is just allowed; at the full width of 16384 the height may
// reach 4096.
constexpr std::int64_t kMaxPixels = std::int64_t{64} << 20;
constexpr std::int32_t kMaxScale = 8;
constexpr std::size_t kMaxOutputs = 32;
constexpr std::size_t kMaxNameBytes = 64;
// Holds for one round trip; Create makes two, so start-up can wait about twice this long.
constexpr auto kSetupTimeout = std::chrono::seconds(3);
// How often a runner the host started looks whether the host is still there.
constexpr auto kHostLook = std::chrono::seconds(1);
constexpr const char* kNamespace = "quor-runner";

// One wl_output with what its listeners have told so far. They hold a pointer to it, so it must
// not move once OnGlobal has added it.
struct Output {
  std::uint32_t global = 0;
  wl_output* output = nullptr;
  std::uint32_t version = 0;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  std::int32_t x = 0, y = 0;  // logical position, from xdg-output
  std::int32_t scale = 1;
};

// One picture in shared memory: cairo draws into data through surface, and the compositor reads
// the same bytes through buffer. Make fills it and Release puts it back to the defaults, where a
// null buffer means not made.
struct Buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  std::size_t size = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cairo = nullptr;
  bool busy = false;  // held by the compositor until it releases it
};

// Owns the display connection and what is made on it. The listeners hold its address, so the
// object must stay where it was created.
class LayerWindow final : public WallpaperWindow {
 public:
  explicit LayerWindow(wl_display* display) : display_(display) {}

  // The order matters: the layer role goes before its wl_surface, as the protocol asks, and the
  // proxies go before the connection they belong to.
  ~LayerWindow() override {
    for (Buffer& b : buffers_) Release(b);
    cairo_destroy(spare_);
    cairo_surface_destroy(spareSurface_);
    if (frame_ != nullptr) wl_callback_destroy(frame_);
    if (layer_ != nullptr) zwlr_layer_surface_v1_destroy(layer_);
    if (surface_ != nullptr) wl_surface_destroy(surface_);
    for (Output& o : outputs_) Drop(o);
    if (outputManager_ != nullptr) zxdg_output_manager_v1_destroy(outputManager_);
    // The protocol's own destroy request came with version 3 and OnGlobal binds version 1, so only
    // the client's side of the object is freed.
    if (layerShell_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }

  // Globals and the outputs' names and places, then the surface on the chosen output.
  bool Create(const MonitorChoice& choice, std::string& error) {
    // OnGlobal adds at most kMaxOutputs, so within this reserve emplace_back never reallocates and
    // those pointers stay valid.
    outputs_.reserve(kMaxOutputs);  // listeners hold pointers into it
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The first round trip brings the globals, which OnGlobal binds; the second brings the name,
    // scale and position of the newly bound outputs. Here and on the next line false goes with an
    // empty error, while the failures further down give a reason.
    if (!RoundTrip() || !RoundTrip()) return false;  // no answer: not a compositor to use
    if (compositor_ == nullptr || shm_ == nullptr || layerShell_ == nullptr) return false;

    Output* output = nullptr;
    // An output named in the environment wins over choice.
    if (const char* named = std::getenv(kOutputVariable); named != nullptr && *named != '\0') {
      // One byte more than a stored name can have: a value of 70 bytes is cut to 65 and matches
      // nothing, where a cut to 64 could match a wrong output.
      const std::string_view name(named, strnlen(named, kMaxNameBytes + 1));
      for (Output& o : outputs_) {
        if (o.name == name) output = &o;
      }
      if (output == nullptr) {
        error = "the compositor has no output '" + std::string(name.substr(0, kMaxNameBytes)) + "'";
        return false;
      }
      // Started by the host for that output: we end with it (see ProcessEvents).
      host_ = ::getppid();
    } else {
      output = Choose(choice);
      if (output == nullptr) {
        error = "there is no monitor " + std::to_string(choice.index) + " (the compositor lists " +
                std::to_string(outputs_.size()) + ")";
        return false;
      }
    }
    output_ = output->output;
    outputGlobal_ = output->global;
    // Buffer scale exists from wl_compositor version 3 on; below that the picture is made at scale
    // 1.
    scale_ = compositorVersion_ >= 3 ? std::clamp(output->scale, 1, kMaxScale) : 1;

    surface_ = wl_compositor_create_surface(compositor_);
    // No input region at all: clicks and touches reach whatever is under the wallpaper.
    wl_region* nothing = wl_compositor_create_region(compositor_);
    // Without this call a surface takes input everywhere, so the empty region has to be set. The
    // request copies it, and it can be destroyed right after.
    wl_surface_set_input_region(surface_, nothing);
    wl_region_destroy(nothing);
    if (scale_ > 1) wl_surface_set_buffer_scale(surface_, scale_);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(layerShell_, surface_, output_, ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND,
                                                   kNamespace);
    zwlr_layer_surface_v1_add_listener(layer_, &kLayerListener, this);
    zwlr_layer_surface_v1_set_anchor(layer_, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                 ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    // 0 by 0 leaves the size to the compositor, which the protocol permits only with the surface
    // anchored to opposite edges, as above.
    zwlr_layer_surface_v1_set_size(layer_, 0, 0);
    // -1 lets the picture reach under panels that reserve space instead of being moved aside for
    // them.
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The first commit carries no buffer: the compositor answers with configure.
    wl_surface_commit(surface_);
    // EAGAIN only means the socket is full; the rest stays queued for a later flush.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      error = "the Wayland compositor closed the connection";
      return false;
    }
    nextCheck_ = Clock::now() + kHostLook;
    return true;
  }

  int Fd() const override { return wl_display_get_fd(display_); }

  bool ProcessEvents(Clock::time_point now) override {
    // Never waits: only what has arrived is read.
    while (wl_display_prepare_read(display_) != 0) {
      // Events are already queued when prepare_read refuses; they must be dispatched before the
      // socket may be read.
      if (wl_display_dispatch_pending(display_) < 0) return Lost();
    }
    wl_display_flush(display_);  // a full socket is flushed again with the next frame
    pollfd entry{Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) {
      // A successful prepare_read must be ended by read_events or cancel_read, so each branch has
      // one of them.
      if (wl_display_read_events(display_) < 0) return Lost();
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) return Lost();
    // Tested after dispatching, because the listeners may have set it during this very call.
    if (gone_ != nullptr) {
      std::fprintf(stderr, "lw-runner: %s\n", gone_);
      return false;
    }
    if (host_ > 0 && now >= nextCheck_) {
      nextCheck_ = now + kHostLook;
      // Our surface would stay above the next run's own background: a runner whose host
      // ended (it was handed to another parent) ends too.
      if (::getppid() != host_) {
        std::fprintf(stderr, "lw-runner: the host ended\n");
        return false;
      }
    }
    return true;
  }

  // Without a host to watch, nothing here is due by time, so the loop need not wake for it.
  Clock::time_point NextCheck() const override { return host_ > 0 ? nextCheck_ : Clock::time_point::max(); }

  // True before the first configure and after one whose size was refused, when there are no
  // buffers to draw in.
  bool Covered() const override { return width_ == 0 || height_ == 0; }

  // The frame callback paces drawing to the output, and a free buffer keeps us out of memory the
  // compositor may still be reading. With two buffers one can be on screen while the other is
  // filled.
  bool ReadyForFrame() const override {
    return frame_ == nullptr && std::any_of(std::begin(buffers_), std::end(buffers_), [](const Buffer& b) {
             return b.buffer != nullptr && !b.busy;
           });
  }

  // Reading clears the flag, so one resize asks for one full repaint.
  bool TakeDamage() override {
    const bool damaged = damaged_;
    damaged_ = false;
    return damaged;
  }

  int Width() const override { return width_; }
  int Height() const override { return height_; }

  // The context may still hold an older picture than the one on screen, as there are two buffers.
  cairo_t* BeginFrame() override {
    drawing_ = nullptr;
    for (Buffer& b : buffers_) {
      if (b.buffer != nullptr && !b.busy) {
        drawing_ = &b;
        break;
      }
    }
    // The loop asks only when ReadyForFrame: a spare context keeps a surprise harmless.
    if (drawing_ == nullptr) return spare_;
    return drawing_->cairo;
  }

  void Present() override {
    // Null when the spare context was handed out, or when OnConfigure released the buffer after
    // BeginFrame; that frame is dropped.
    if (drawing_ == nullptr) return;
    // Makes cairo finish pending drawing into the shared memory before the compositor may read it.
    cairo_surface_flush(drawing_->surface);
    wl_surface_attach(surface_, drawing_->buffer, 0, 0);
    // Damage in buffer pixels needs version 4. The older request counts in surface units, and the
    // largest values cover the surface at whatever scale.
    if (compositorVersion_ >= 4) {
      wl_surface_damage_buffer(surface_, 0, 0, width_, height_);
    } else {
      wl_surface_damage(surface_, 0, 0, INT32_MAX, INT32_MAX);
    }
    // The compositor says when the next frame is worth drawing; it does not while the
    // output is off or the surface hidden.
    frame_ = wl_surface_frame(surface_);
    wl_callback_add_listener(frame_, &kFrameListener, this);
    // The commit applies the attach, the damage and the frame request together, so it has to
    // follow all three.
    wl_surface_commit(surface_);
    // From here on the memory is the compositor's to read, until kBufferListener clears the flag.
    drawing_->busy = true;
    drawing_ = nullptr;
    wl_display_flush(display_);
  }

  // ---- events -----------------------------------------------------------------------------

  void OnGlobal(std::uint32_t name, std::string_view interface, std::uint32_t version) {
    // For the single-instance globals the first one announced is taken. Versions are capped at
    // what the listeners cover: a newer one could send an event without a handler, on which
    // libwayland aborts.
    if (interface == wl_compositor_interface.name && compositor_ == nullptr) {
      compositorVersion_ = std::min(version, 4u);
      compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry_, name, &wl_compositor_interface, compositorVersion_));
    } else if (interface == wl_shm_interface.name && shm_ == nullptr) {
      shm_ = static_cast<wl_shm*>(wl_registry_bind(registry_, name, &wl_shm_interface, 1));
    } else if (interface == zwlr_layer_shell_v1_interface.name && layerShell_ == nullptr) {
      layerShell_ = static_cast<zwlr_layer_shell_v1*>(
          wl_registry_bind(registry_, name, &zwlr_layer_shell_v1_interface, std::min(version, 1u)));
    } else if (interface == zxdg_output_manager_v1_interface.name && outputManager_ == nullptr) {
      outputManager_ = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry_, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
      // Globals come in no fixed order: outputs announced before the manager get their xdg-output
      // here, later ones in the branch below.
      for (Output& o : outputs_) Describe(o);
    } else if (interface == wl_output_interface.name && outputs_.size() < kMaxOutputs) {
      Output& o = outputs_.emplace_back();
      o.global = name;
      o.version = std::min(version, 4u);
      o.output = static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface, o.version));
      wl_output_add_listener(o.output, &kOutputListener, &o);
      Describe(o);
    }
  }

  void OnGlobalRemove(std::uint32_t name) {
    // A removed output stays in outputs_, since erasing it would shift the others away from the
    // addresses their listeners hold. Only the loss of our own ends the wallpaper.
    if (name == outputGlobal_ && output_ != nullptr) gone_ = "our output was taken away";
  }

  void OnConfigure(std::uint32_t serial, std::uint32_t width, std::uint32_t height) {
    // Acknowledged even if the size is unchanged or refused, since the protocol wants the serial
    // answered before a commit that responds to it.
    zwlr_layer_surface_v1_ack_configure(layer_, serial);
    // The compositor counts in logical units and the buffers in pixels: 1920 by 1080 at scale 2
    // becomes 3840 by 2160.
    const std::int64_t w = std::int64_t{std::min<std::uint32_t>(width, kMaxSide)} * scale_;
    const std::int64_t h = std::int64_t{std::min<std::uint32_t>(height, kMaxSide)} * scale_;
    // At the same size the buffers and their pictures stay, and no repaint is asked for.
    if (w == width_ && h == height_ && buffers_[0].buffer != nullptr) return;
    for (Buffer& b : buffers_) Release(b);
    // Zeroed first, so a refused size leaves the window Covered until a later configure brings a
    // usable one.
    width_ = height_ = 0;
    // 3840 by 2160 gives 8294400 pixels and passes. A logical width of 10000 at scale 2 gives
    // 20000 and is refused for its side alone.
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return;
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    for (Buffer& b : buffers_) {
      if (!Make(b)) {
        gone_ = "cannot make shared memory for the picture";
        return;
      }
    }
    damaged_ = true;
  }

  void OnClosed() { gone_ = "the compositor took our surface away"; }

  void OnFrameDone() {
    // A frame callback fires once. The null below is what lets ReadyForFrame answer true again.
    if (frame_ != nullptr) wl_callback_destroy(frame_);
    frame_ = nullptr;
  }

  // Static because libwayland keeps the pointer it is given and not a copy, so the tables must
  // outlive the proxies.
  static const wl_registry_listener kRegistryListener;
  static const wl_output_listener kOutputListener;
  static const zxdg_output_v1_listener kXdgOutputListener;
  static const zwlr_layer_surface_v1_listener kLayerListener;
  static const wl_callback_listener kFrameListener;
  static const wl_buffer_listener kBufferListener;

 private:
  // -monitor without the host's output name: an index counts outputs in the compositor's
  // order; main (and span, which one surface cannot cover) is the output at the layout's
  // origin, else the first.
  Output* Choose(const MonitorChoice& choice) {
    if (outputs_.empty()) return nullptr;
    if (choice.kind == MonitorChoice::Kind::Index) {
      if (choice.index < 0 || static_cast<std::size_t>(choice.index) >= outputs_.size()) return nullptr;
      return &outputs_[static_cast<std::size_t>(choice.index)];
    }
    // Positions stay 0, 0 without xdg-output, and then the first output is taken. With outputs at
    // 1920, 0 and at 0, 0 it is the second.
    for (Output& o : outputs_) {
      if (o.x == 0 && o.y == 0) return &o;
    }
    return &outputs_.front();
  }

  void Describe(Output& o) {
    // OnGlobal calls this whenever an output or the manager turns up; it waits for the manager and
    // then acts once per output.
    if (outputManager_ == nullptr || o.xdg != nullptr) return;
    o.xdg = zxdg_output_manager_v1_get_xdg_output(outputManager_, o.output);
    zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
  }

  void Drop(Output& o) {
    if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
    if (o.output == nullptr) return;
    // wl_output_release also tells the compositor, but exists only from version 3 on.
    if (o.version >= 3) {
      wl_output_release(o.output);
    } else {
      wl_output_destroy(o.output);
    }
  }

  // Makes one buffer of width_ by height_ pixels. After a failure b is either untouched or filled
  // far enough for Release to undo it.
  bool Make(Buffer& b) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width_);
    // Cairo gives -1 for a width it cannot handle. For 3840 pixels the stride is 15360 bytes, and
    // 2160 rows make 33177600.
    if (stride <= 0) return false;
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_);
    const int fd = ::memfd_create("lw-runner", MFD_CLOEXEC);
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
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
    // Cairo's RGB24 is XRGB8888 in native byte order, as wl_shm reads it.
    b.buffer = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive and our mapping does not need the descriptor, so
    // both can go now.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    // b is an element of buffers_, so its address holds as long as the window does.
    wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
    b.data = data;
    b.size = size;
    b.surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data), CAIRO_FORMAT_RGB24, width_,
                                                    height_, stride);
    b.cairo = cairo_create(b.surface);
    b.busy = false;
    // This covers the surface as well: a context created on a failed surface carries that
    // surface's error.
    return cairo_status(b.cairo) == CAIRO_STATUS_SUCCESS;
  }

  void Release(Buffer& b) {
    // Keeps a later Present from attaching a buffer that is gone.
    if (drawing_ == &b) drawing_ = nullptr;
    // Cairo goes before the munmap below, because its surface still points into that memory.
    if (b.cairo != nullptr) cairo_destroy(b.cairo);
    if (b.surface != nullptr) cairo_surface_destroy(b.surface);
    if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
    if (b.data != nullptr) ::munmap(b.data, b.size);
    // Back to nulls, so releasing the same buffer again does nothing; the destructor counts on
    // that after a refused configure.
    b = Buffer{};
  }

  bool Lost() {
    std::fprintf(stderr, "lw-runner: the connection to the Wayland compositor ended (error %d)\n",
                 wl_display_get_error(display_));
    return false;
  }

  // Before the loop runs: a sync answered, or false after kSetupTimeout.
  bool RoundTrip() {
    // The listener writes to this local, so the callback is destroyed before returning; a late
    // answer then has nowhere to go.
    bool done = false;
    static const wl_callback_listener kDone{[](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kDone, &done);
    // One deadline for the whole loop, so a stream of other events does not extend the wait.
    const auto deadline = Clock::now() + kSetupTimeout;
    bool answered = true;
    while (!done && answered) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) break;
      }
      // The dispatch above may have delivered the answer after the last test; the read prepared
      // since then must be cancelled.
      if (done) {
        wl_display_cancel_read(display_);
        break;
      }
      wl_display_flush(display_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{Fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        wl_display_cancel_read(display_);
        answered = false;
      } else if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
        answered = false;
      }
    }
    wl_callback_destroy(callback);
    // A protocol error is recorded on the display and makes an answered sync count as a failure
    // too.
    return answered && wl_display_get_error(display_) == 0;
  }

  // Handed over by OpenLayerWindow; the destructor disconnects it.
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  std::uint32_t compositorVersion_ = 0;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  zxdg_output_manager_v1* outputManager_ = nullptr;
  std::vector<Output> outputs_;

  wl_output* output_ = nullptr;
  std::uint32_t outputGlobal_ = 0;
  // Fixed in Create; a later scale event changes only the Output.
  std::int32_t scale_ = 1;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  wl_callback* frame_ = nullptr;  // asked for; the next frame waits for it
  Buffer buffers_[2];
  Buffer* drawing_ = nullptr;  // between BeginFrame and Present
  // Must stay declared before spare_, which is made from it: members are initialised in this
  // order.
  cairo_surface_t* spareSurface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* spare_ = cairo_create(spareSurface_);
  int width_ = 0, height_ = 0;  // buffer pixels; 0 until configured
  bool damaged_ = true;
  const char* gone_ = nullptr;  // why the wallpaper can no longer be shown
  pid_t host_ = 0;              // the host that started us, when it did
  Clock::time_point nextCheck_{};

};

// data is what add_listener was given: the window for registry, layer and frame events, an Output
// or a Buffer for the rest. The compiler cannot catch a mix-up.
LayerWindow& WindowOf(void* data) { return *static_cast<LayerWindow*>(data); }
Output& OutputOf(void* data) { return *static_cast<Output*>(data); }

const wl_registry_listener LayerWindow::kRegistryListener{
    .global = [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
      WindowOf(data).OnGlobal(name, interface != nullptr ? interface : "", version);
    },
    .global_remove = [](void* data, wl_registry*, std::uint32_t name) { WindowOf(data).OnGlobalRemove(name); },
};

// The empty handlers are needed too, because libwayland aborts on an event whose handler is null.
const wl_output_listener LayerWindow::kOutputListener{
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
                   const char*, std::int32_t) {},
    .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    .done = [](void*, wl_output*) {},
    .scale = [](void* data, wl_output*, std::int32_t factor) { OutputOf(data).scale = std::clamp(factor, 1, kMaxScale); },
    .name = [](void* data, wl_output*, const char* name) {
      if (name != nullptr) OutputOf(data).name = std::string(name, strnlen(name, kMaxNameBytes));
    },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener LayerWindow::kXdgOutputListener{
    .logical_position = [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
      OutputOf(data).x = x;
      OutputOf(data).y = y;
    },
    .logical_size = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*, const char* name) {
      // Fills the same field as wl_output's own name event, so either protocol is enough to find
      // an output by name.
      if (name != nullptr) OutputOf(data).name = std::string(name, strnlen(name, kMaxNameBytes));
    },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const zwlr_layer_surface_v1_listener LayerWindow::kLayerListener{
    .configure = [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t width,
                    std::uint32_t height) { WindowOf(data).OnConfigure(serial, width, height); },
    .closed = [](void* data, zwlr_layer_surface_v1*) { WindowOf(data).OnClosed(); },
};

const wl_callback_listener LayerWindow::kFrameListener{
    .done = [](void* data, wl_callback*, std::uint32_t) { WindowOf(data).OnFrameDone(); },
};

// Once released, the buffer counts as free at the next ReadyForFrame.
const wl_buffer_listener LayerWindow::kBufferListener{
    .release = [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
};

}  // namespace

std::unique_ptr<WallpaperWindow> OpenLayerWindow(const MonitorChoice& choice, std::string& error) {
  error.clear();
  wl_display* display = wl_display_connect(nullptr);
  // With error still empty, this reads as no Wayland compositor being there, not as a bad monitor
  // choice.
  if (display == nullptr) return nullptr;
  auto window = std::make_unique<LayerWindow>(display);
  // The window already owns the display, so a failed Create disconnects it through the destructor.
  if (!window->Create(choice, error)) return nullptr;
  return window;
}

}  // namespace lw
