// lw-runner's game file loader over any file contents: a reason or a game, never a crash.
// A loaded game's look is then read as the scenes read it, from its own defaults and from
// a values document the host might send (here: its definition).

#include <cstdint>
#include <variant>

#include "fuzz_support.h"
#include "game_file.h"
#include "settings_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = quor::fuzz::PrivateHome() / "game.win";
  quor::fuzz::WriteFile(file, quor::fuzz::AsText(data, size));
  const auto loaded = lw::LoadGameFile(file);
  if (const auto* game = std::get_if<lw::GameFile>(&loaded)) {
    if (!game->defaults.is_object()) quor::fuzz::Fail("a loaded game's defaults are not an object");
    (void)lw::ReadLook(*game, game->defaults);
    (void)lw::ReadLook(*game, game->definition);
    (void)lw::ReadLook(*game, nlohmann::json());
  }
  return 0;
}
