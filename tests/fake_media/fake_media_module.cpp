// A stand-in for quor-media.so that decodes nothing: the loader's checks are tested with it.
// Built twice, carrying this build's id and another's; a loader that called it anyway would
// take its functions (all null) for a module.
#include "platform/linux/media_codec_module.h"

// The port's header refers to it (the default ReadScaled).
bool quor::platform::ScaleImage(const BgrImage&, int, int, Image&) { return false; }

extern "C" __attribute__((visibility("default"))) const char quor_media_codec_build_id[] = QUOR_FAKE_MEDIA_BUILD_ID;

extern "C" __attribute__((visibility("default"))) const quor::platform::MediaCodecModule* quor_media_codec_module(
    int, quor::platform::MediaCodecLog) {
  static const quor::platform::MediaCodecModule module{nullptr, nullptr, nullptr, nullptr, "fake libraries"};
  return &module;
}
