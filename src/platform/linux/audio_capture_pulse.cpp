// Loopback capture from the monitor source of the default sink, through PulseAudio's
// client library (PipeWire's pulse server answers the same way).
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/audio_capture.h"

namespace quor::platform {
namespace {

using namespace std::chrono_literals;

// How long set-up may wait for the server at each step.
constexpr auto kSetupTimeout = 5s;
// Packets of about 10 ms; at most a second is kept by the server between two reads.
constexpr std::uint32_t kPacketMs = 10;
constexpr std::uint32_t kBufferMs = 1000;

// Waits, with the loop locked, until `done()` holds; false at the deadline.
template <typename Done>
bool WaitLocked(pa_threaded_mainloop* loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(2ms);
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

// The main loop, the context and the record stream, released together.
class PulseCapture final : public AudioCapture {
 public:
  PulseCapture() = default;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  ~PulseCapture() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Runs the set-up; on failure fills the step and code of `result`.
  bool Open(AudioCaptureOpen& result) {
    auto fail = [&](AudioCaptureStep step, int code) {
      result.failedStep = step;
      result.code = code;
      return false;
    };
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail(AudioCaptureStep::CreateEnumerator, PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quor Live Wallpaper");
    if (!context_ || pa_threaded_mainloop_start(loop_) < 0) return fail(AudioCaptureStep::CreateEnumerator, PA_ERR_INTERNAL);

    pa_threaded_mainloop_lock(loop_);
    const bool ok = Connect(result, fail);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  CaptureRead NextPacket(std::vector<std::int16_t>& samples) override {
    samples.clear();
    pa_threaded_mainloop_lock(loop_);
    CaptureRead read = CaptureRead::Empty;
    while (read == CaptureRead::Empty) {
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        read = CaptureRead::Failed;
        break;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        read = CaptureRead::Failed;
        break;
      }
      if (bytes == 0) break;  // nothing pending
      if (data) {
        const auto* begin = static_cast<const char*>(data);
        partial_.insert(partial_.end(), begin, begin + bytes);
      }
      // (A hole in the stream has no data; it is dropped like a packet.)
      pa_stream_drop(stream_);
      const std::size_t usable = partial_.size() / frameBytes_ * frameBytes_;
      if (usable > 0) {
        samples.resize(usable / sizeof(std::int16_t));
        std::memcpy(samples.data(), partial_.data(), usable);
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(usable));
        read = CaptureRead::Packet;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return read;
  }

 private:
  template <typename Fail>
  bool Connect(AudioCaptureOpen& result, Fail& fail) {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return fail(AudioCaptureStep::CreateEnumerator, pa_context_errno(context_));
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = WaitLocked(loop_, [&] {
      state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return fail(AudioCaptureStep::CreateEnumerator, PA_ERR_TIMEOUT);
    if (state != PA_CONTEXT_READY) return fail(AudioCaptureStep::CreateEnumerator, pa_context_errno(context_));

    // The default sink...
    std::string sink;
    if (!RunOperation(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
              if (info && info->default_sink_name) *static_cast<std::string*>(user) = info->default_sink_name;
            },
            &sink))) {
      return fail(AudioCaptureStep::DefaultEndpoint, ErrorOr(PA_ERR_TIMEOUT));
    }
    if (sink.empty()) return fail(AudioCaptureStep::DefaultEndpoint, PA_ERR_NOENTITY);

    // ...its rate, channels and monitor source...
    struct SinkFacts {
      bool found = false;
      pa_sample_spec sampleFormat{};
      std::string monitor;
    } facts;
    if (!RunOperation(pa_context_get_sink_info_by_name(
            context_, sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
              auto* facts = static_cast<SinkFacts*>(user);
              if (eol != 0 || !info || facts->found) return;
              facts->found = true;
              facts->sampleFormat = info->sample_spec;
              if (info->monitor_source_name) facts->monitor = info->monitor_source_name;
            },
            &facts))) {
      return fail(AudioCaptureStep::MixFormat, ErrorOr(PA_ERR_TIMEOUT));
    }
    if (!facts.found || facts.monitor.empty() || facts.sampleFormat.channels == 0 || facts.sampleFormat.rate == 0) {
      return fail(AudioCaptureStep::MixFormat, PA_ERR_NOENTITY);
    }
    result.format = AudioFormat{facts.sampleFormat.rate, facts.sampleFormat.channels};

    // ...and a record stream on the monitor, converted to 16-bit samples by the server.
    const pa_sample_spec wanted{PA_SAMPLE_S16NE, facts.sampleFormat.rate, facts.sampleFormat.channels};
    frameBytes_ = pa_frame_size(&wanted);
    stream_ = pa_stream_new(context_, "Spectrum", &wanted, nullptr);
    if (!stream_) return fail(AudioCaptureStep::Initialize, pa_context_errno(context_));
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferMs * PA_USEC_PER_MSEC, &wanted));
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kPacketMs * PA_USEC_PER_MSEC, &wanted));
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_record(stream_, facts.monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail(AudioCaptureStep::Initialize, pa_context_errno(context_));
    }
    pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;
    const bool ready = WaitLocked(loop_, [&] {
      streamState = pa_stream_get_state(stream_);
      return streamState == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState);
    });
    if (!ready) return fail(AudioCaptureStep::Initialize, PA_ERR_TIMEOUT);
    if (streamState != PA_STREAM_READY) return fail(AudioCaptureStep::Initialize, pa_context_errno(context_));
    return true;
  }

  // Waits for an introspection call to finish; false when it could not start, failed or
  // timed out.
  bool RunOperation(pa_operation* operation) {
    if (!operation) return false;
    const bool finished = WaitLocked(loop_, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    const bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  }

  int ErrorOr(int fallback) const {
    const int code = pa_context_errno(context_);
    return code != PA_OK ? code : fallback;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::size_t frameBytes_ = sizeof(std::int16_t);
  std::vector<char> partial_;  // bytes of a frame split between two fragments
};

}  // namespace

AudioCaptureOpen OpenAudioLoopback() {
  AudioCaptureOpen result;
  auto capture = std::make_unique<PulseCapture>();
  if (capture->Open(result)) result.capture = std::move(capture);
  return result;
}

}  // namespace quor::platform
