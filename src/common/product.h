#pragma once

// Fixed identity of this build of the program.
namespace quor::product {
inline constexpr const char* kName = "Tarvane Quor Live Wallpaper";
inline constexpr const char* kVersionName = "v0.0.32";
inline constexpr const char* kRelease = "live-wallpaper-quor@v0.0.32+f259414b";
inline constexpr const char* kUserAgent = "Quor Live Wallpaper";
inline constexpr const char* kVendorFolder = "Tarvane Software";
inline constexpr const char* kProductFolder = "Quor Live Wallpaper";
}  // namespace quor::product
