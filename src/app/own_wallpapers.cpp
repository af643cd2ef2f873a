/*
 * Turns a picture or video into a package the wallpaper library can list, and shows files and
 * neighbouring menu entries as wallpapers. OpenWallpaperFile first looks for a wallpaper already
 * known by that file; failing that, MediaTypeOf classifies it, AddOwnWallpaper copies it into a
 * hidden staging folder, writes the manifest and renames the whole into place, and a rescan finds
 * the record for ShowWallpaper. OwnWallpaperWorker runs this on one thread from a queue guarded by
 * its mutex. The AddControl passed down carries cancellation, progress and the number of the
 * user's choice, so an overtaken request ends without changing the wallpaper.
 */
#include "app/own_wallpapers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <system_error>

#include "app/tray_menu.h"
#include "common/debug_log.h"
#include "common/text.h"
#include "common/thread.h"
#include "platform/files.h"
#include "platform/media_codec.h"
#include "wallpaper/library.h"
#include "wallpaper/picture.h"
#include "wallpaper/wallpaper.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every own wallpaper has one version folder; the library takes the last one it finds.
constexpr const char* kVersionFolder = "1";
// A package's folder name, from the file's name: long enough to recognise, short enough for
// every file system.
constexpr std::size_t kMaxKeyBytes = 96;

// Only the last extension goes: "beach.old.png" becomes "beach.old". The manifest keeps this name
// unchanged, and ExistingCopy compares it, so two sources count as the same wallpaper only if it
// matches.
std::string DisplayName(const fs::path& source) {
  std::string name = PathToUtf8(source.stem());
  return name.empty() ? std::string("Wallpaper") : name;
}

// The package folder's name: the display name without what a folder name cannot hold or
// should not (separators, control characters, a leading dot that hides it).
std::string FolderKey(const std::string& name) {
  std::string key;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    key.push_back(byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':' ? '_' : c);
  }
  // The cut counts bytes, so it can split a character. With 95 ASCII letters and a two-byte "é",
  // 96 bytes keep only its lead byte, which the second step removes, leaving 95. A multi-byte
  // character that ends exactly at the cut is dropped as well, because only its last bytes are
  // looked at.
  if (key.size() > kMaxKeyBytes) {
    key.resize(kMaxKeyBytes);
    // Not in the middle of a UTF-8 sequence.
    while (!key.empty() && (static_cast<unsigned char>(key.back()) & 0xC0) == 0x80) key.pop_back();
    if (!key.empty() && static_cast<unsigned char>(key.back()) >= 0xC0) key.pop_back();
  }
  while (!key.empty() && (key.front() == '.' || key.front() == ' ')) key.erase(key.begin());
  while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
  // A name made only of dots and spaces, such as "..", is trimmed to nothing and gets the
  // fallback, so the key never names the folder itself or its parent.
  return key.empty() ? std::string("Wallpaper") : key;
}

// The copy keeps the original's extension (the decoders know some formats by it), reduced to
// letters and digits.
std::string CopyName(const fs::path& source) {
  // The dot from extension() is filtered out with the other characters and put back at the end:
  // "Beach.JPG" gives "wallpaper.JPG". An extension of more than 10 characters is dropped whole,
  // not cut. The fixed stem also keeps the copy from colliding with manifest.json beside it.
  std::string extension;
  for (const char c : source.extension().string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) extension.push_back(c);
  }
  if (extension.size() > 10) extension.clear();
  return extension.empty() ? std::string("wallpaper") : "wallpaper." + extension;
}

// `key` is the final folder key, number included, so the ids of packages lying side by side differ
// even when their names are equal: "Beach (2)" gets the id "own-Beach (2)" and the name "Beach".
// The lists are spelled as json::array because a braced list of pairs that start with a string
// would become an object.
json Manifest(const std::string& key, const std::string& name, WallpaperType type, const std::string& file) {
  const json layer{{"type", type == WallpaperType::Video ? "video" : "image"}, {"resource", file}};
  const json wallpaper{{"id", "own-" + key},
                       {"name", name},
                       {"dark", {{"groups", json::array({{{"layers", json::array({layer})}}})}}}};
  return json{{"version", kVersionFolder}, {"mod", {{"payload", {{"wallpaper", json::array({wallpaper})}}}}}};
}

// Copies at least this large are announced to the user; the log follows every tenth.
constexpr std::uint64_t kAnnouncedCopyBytes = std::uint64_t{64} << 20;
// Shared by AddOwnWallpaper, which makes these folders, and RemoveInterruptedOwnWallpapers, which
// deletes whatever carries the prefix. Nothing that should last may be named like this in the
// parent folder.
constexpr const char* kStagingPrefix = ".own-wallpaper-";
constexpr const char* kOvertaken = "another wallpaper was chosen meanwhile";
constexpr const char* kTooBigToCopy = "it is larger than 4 GiB, the most this program copies";

// A live wallpaper's game file: shown from its package in the library, never copied.
bool IsGameFile(const fs::path& file) { return file.extension() == ".win" || file.extension() == ".unx"; }

// A default AddControl has no callback and means "go on"; calling the empty std::function would
// throw.
bool KeepGoing(const AddControl& control) { return !control.keepGoing || control.keepGoing(); }

// False also stands for "unreadable" and "cancelled", so a caller must ask KeepGoing again before
// taking it to mean the files differ.
bool SameContents(const fs::path& a, const fs::path& b, const AddControl& control) {
  std::error_code error;
  const auto sizeA = fs::file_size(a, error);
  if (error) return false;
  const auto sizeB = fs::file_size(b, error);
  if (error || sizeA != sizeB) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return false;
  std::array<char, 64 * 1024> bufferA{};
  std::array<char, 64 * 1024> bufferB{};
  // The last chunk is usually short: read() then sets eof and gcount() tells how much to compare.
  // For 100,000 bytes the rounds compare 65,536 and 34,464. A size that is an exact multiple of
  // the buffer takes one more round of zero bytes, which compares equal and sets eof. A read error
  // ends the loop without eof and so gives false.
  while (first && second) {
    if (!KeepGoing(control)) return false;
    first.read(bufferA.data(), bufferA.size());
    second.read(bufferB.data(), bufferB.size());
    if (first.gcount() != second.gcount()) return false;
    if (!std::equal(bufferA.begin(), bufferA.begin() + first.gcount(), bufferB.begin())) return false;
  }
  return first.eof() && second.eof();
}

// An own wallpaper already made from the same name and contents.
std::optional<fs::path> ExistingCopy(const fs::path& folder, const std::string& name, const fs::path& source,
                                     const AddControl& control) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The name in the manifest is compared, not the folder's, so a numbered folder such as "Beach
    // (2)" is found too. The name test stands before SameContents to avoid reading through every
    // package. If the listing fails, the loop ends and the file is simply copied again.
    const auto record = ReadManifest(it->path() / kVersionFolder / "manifest.json", false, {});
    if (record && record->name == name && SameContents(record->path, source, control)) return record->path;
  }
  return std::nullopt;
}

std::string RandomSuffix() {
  std::random_device random;
  std::string text;
  for (int i = 0; i < 12; ++i) text.push_back("0123456789abcdef"[random() % 16]);
  return text;
}

// Adding half a unit before the shift rounds to the nearest: 1,572,864 bytes (one and a half
// units) print as "2 MB", not "1 MB".
std::string Megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MB"; }

// `file` relative to the own wallpapers' folder, when it lies inside it.
std::optional<fs::path> InsideOwnFolder(const fs::path& file) {
  // Works on the path's text alone: links are not resolved and nothing need exist. Normalising
  // first keeps ".." parts from making an outside path look inside. For "Beach/1/wallpaper.jpg"
  // below the folder, the first component names the package, which RemoveOwnWallpaper relies on.
  // The folder itself (".") and a loose name directly in it are refused.
  const fs::path relative = file.lexically_normal().lexically_relative(OwnWallpapersFolder().lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
  if (std::distance(relative.begin(), relative.end()) < 2) return std::nullopt;
  return relative;
}

}  // namespace

std::vector<std::string> OwnWallpaperFilePatterns() {
  // What the media code decodes: the picture formats whose size the picture reader checks,
  // and the usual video containers of the video decoder.
  std::vector<std::string> patterns;
  // These only filter what the dialog offers; whether a chosen file is accepted is decided by
  // MediaTypeOf, which decodes it.
  for (const char* extension : {"png", "jpg", "jpeg", "jpe", "webp", "bmp", "dib", "tif", "tiff", "pbm", "pgm",
                                "ppm", "pnm", "pfm", "sr", "ras", "hdr", "pic", "jp2", "mp4", "m4v", "mkv",
                                "webm", "avi", "mov", "mpg", "mpeg", "ogv", "wmv", "flv", "gif"}) {
    patterns.push_back(std::string("*.") + extension);
  }
  return patterns;
}

std::optional<WallpaperType> MediaTypeOf(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;  // a FIFO would hold the decoder
  try {
    // The picture reader goes first, so a file that both it and the video decoder accept counts as
    // an image. An exception from either is logged and ends as "neither".
    if (!ReadImageFile(file).image.Empty()) return WallpaperType::Image;
    const auto video = platform::OpenVideo(file);
    platform::Image frame;
    if (video && video->Read(frame) && !frame.Empty()) return WallpaperType::Video;
  } catch (const std::exception& failure) {
    DebugLogF("Couldn't check {}: {}\n", PathToUtf8(file), failure.what());
  }
  return std::nullopt;
}

bool IsOwnWallpaper(const fs::path& file) { return !file.empty() && InsideOwnFolder(file).has_value(); }

// Must not run while a copy is under way: a live staging folder looks exactly like an abandoned
// one and would be deleted under the copy.
void RemoveInterruptedOwnWallpapers() {
  const fs::path folder = OwnWallpapersFolder().parent_path();
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!PathToUtf8(it->path().filename()).starts_with(kStagingPrefix)) continue;
    // Kept apart from `error`, which the loop condition tests; otherwise one folder that cannot be
    // removed would end the sweep for the rest.
    std::error_code failure;
    // A link in the name is removed, never followed.
    fs::remove_all(it->path(), failure);
    if (failure) {
      DebugLogF("Couldn't remove the unfinished own wallpaper {}: {}\n", PathToUtf8(it->path()), failure.message());
    } else {
      DebugLogF("Removed the unfinished own wallpaper {}\n", PathToUtf8(it->path()));
    }
  }
}

OwnWallpaperResult AddOwnWallpaper(const fs::path& source, WallpaperType type, const AddControl& control) {
  const fs::path folder = OwnWallpapersFolder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return {std::nullopt, "couldn't make the folder for your own wallpapers (" + error.message() + ")"};

  const std::string name = DisplayName(source);
  if (auto existing = ExistingCopy(folder, name, source, control)) return {std::move(existing), {}};
  // ExistingCopy gives nothing both when no match exists and when it was cancelled while
  // comparing, so this check keeps a cancelled request from starting a copy.
  if (!KeepGoing(control)) return {std::nullopt, "the copy was cancelled"};

  std::string key = FolderKey(name);
  // A name whose state cannot be read counts as taken, hence `|| error`. With "Beach" in use,
  // "Beach (2)" is tried next, and so on up to "Beach (1000)". The number is added after FolderKey
  // has cut the name, so the key can be up to 7 bytes longer than kMaxKeyBytes.
  for (int n = 2; fs::exists(folder / PathFromUtf8(key), error) || error; ++n) {
    if (n > 1000) return {std::nullopt, "too many own wallpapers of this name"};
    key = FolderKey(name) + " (" + std::to_string(n) + ")";
  }

  // Made beside the folder and moved in whole, so a scan never meets half a package.
  const fs::path staging = folder.parent_path() / (kStagingPrefix + RandomSuffix());
  // Every failure from here on must leave through this, or the staging folder stays behind until
  // the next sweep. It has its own error code and also works before the folder exists, since
  // remove_all treats a missing path as nothing to do.
  const auto fail = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return OwnWallpaperResult{std::nullopt, what};
  };
  const std::string copyName = CopyName(source);
  fs::create_directories(staging / kVersionFolder, error);
  if (error) return fail("couldn't make its folder (" + error.message() + ")");
  // In chunks, cancellable between them, and on the disk before the package is moved in.
  const platform::CopyResult copied = platform::CopyRegularFile(
      source, staging / kVersionFolder / copyName, kMaxOwnWallpaperBytes, [&](std::uint64_t done, std::uint64_t total) {
        if (control.progress) control.progress(done, total);
        return KeepGoing(control);
      });
  switch (copied.outcome) {
    case platform::CopyOutcome::Copied: break;
    case platform::CopyOutcome::Stopped: return fail("the copy was cancelled");
    case platform::CopyOutcome::TooBig: return fail(kTooBigToCopy);
    case platform::CopyOutcome::NotRegular: return fail("it is not a regular file");
    case platform::CopyOutcome::Failed:
      return fail("couldn't copy it (" + std::system_category().message(copied.code) + ")");
  }
  // A file name need not be valid UTF-8, and dump() throws on such a string by default; the
  // replace handler writes a replacement character instead.
  const std::string manifest =
      Manifest(key, name, type, copyName).dump(4, ' ', false, json::error_handler_t::replace) + "\n";
  if (!platform::WriteFileAtomically(staging / kVersionFolder / "manifest.json", manifest, platform::FileMode::Binary)) {
    return fail("couldn't write its manifest");
  }
  const fs::path package = folder / PathFromUtf8(key);
  // If a non-empty folder has taken the name since the check above, the rename fails and the
  // staging folder is cleaned up; the other package is not overwritten.
  fs::rename(staging, package, error);
  if (error) return fail("couldn't move it into place (" + error.message() + ")");
  DebugLogF("Added own wallpaper {} from {}\n", PathToUtf8(package), PathToUtf8(source));
  return {package / kVersionFolder / copyName, {}};
}

bool RemoveOwnWallpaper(const fs::path& file, std::string& error) {
  const auto relative = InsideOwnFolder(file);
  if (!relative) {
    error = "it is not one of your own wallpapers";
    return false;
  }
  // Removes the entire package, not just `file`. InsideOwnFolder requires something below the
  // first component, so this cannot be the folder that holds all own wallpapers. A package already
  // gone counts as removed.
  const fs::path package = OwnWallpapersFolder() / *relative->begin();
  std::error_code failure;
  fs::remove_all(package, failure);
  if (failure) {
    error = "couldn't remove it (" + failure.message() + ")";
    return false;
  }
  DebugLogF("Removed own wallpaper {}\n", PathToUtf8(package));
  return true;
}

OpenResult ShowWallpaper(Wallpaper& wallpaper, const WallpaperInfo& info, std::uint64_t choice) {
  OpenResult result;
  if (choice == 0) {
    wallpaper.SetWallpaper(info);
  } else if (!wallpaper.SetWallpaperIfLatest(info, choice)) {
    result.error = kOvertaken;
    result.quiet = true;
    return result;
  }
  result.wallpaper = info;
  // Success is read back from the wallpaper now current, not from the call above.
  // `result.wallpaper` is set even if this comparison then fails.
  if (SamePath(wallpaper.CurrentWallpaper().path, info.path)) {
    result.ok = true;
  } else if (info.type == WallpaperType::Live && !info.runnerVersion.empty() && !info.runnerDownloadUrl.empty()) {
    // Its runner is being fetched first; it shows once the download has succeeded.
    result.ok = true;
  } else {
    result.error = "it could not be shown";
    result.told = true;
  }
  return result;
}

OpenResult OpenWallpaperFile(Wallpaper& wallpaper, const fs::path& file, const AddControl& control) {
  OpenResult result;
  std::error_code error;
  const auto status = fs::status(file, error);
  // A path whose status cannot be determined, as well as a link to nothing, ends here too, because
  // exists() is false for both.
  if (!fs::exists(status)) {
    result.error = "there is no such file";
    return result;
  }
  if (fs::is_directory(status)) {
    result.error = "it is a folder, not a file";
    return result;
  }

  // A wallpaper the menu offers: the file of a package (its picture, video or game file), a
  // local data file or a development build.
  wallpaper.ScanPackages();
  std::vector<WallpaperInfo> candidates = wallpaper.LocalDataFiles();
  for (auto& list : {wallpaper.Library(), wallpaper.DevelopmentBuilds()}) {
    candidates.insert(candidates.end(), list.begin(), list.end());
  }
  for (const auto& candidate : candidates) {
    std::error_code ignored;
    // SamePath settles the plain case; equivalent() also recognises the same file through a link
    // or another spelling. Its errors, such as a candidate missing on disk, count as no match. The
    // search comes before the size and type checks, so a listed wallpaper is not held to them.
    if (SamePath(candidate.path, file) || fs::equivalent(candidate.path, file, ignored)) {
      return ShowWallpaper(wallpaper, candidate, control.choice);
    }
  }

  if (!fs::is_regular_file(status)) {
    result.error = "it is not a regular file";
    return result;
  }
  // Tested before decoding to refuse early. Exactly 4 GiB passes, one byte more does not. If the
  // size cannot be read, the request goes on, and the copy is given the same limit.
  if (const auto size = fs::file_size(file, error); !error && size > kMaxOwnWallpaperBytes) {
    result.error = std::string("couldn't add it to your own wallpapers: ") + kTooBigToCopy;
    return result;
  }
  const auto type = MediaTypeOf(file);
  if (!type && IsGameFile(file)) {
    // A game file outside the library has no package around it: say where it must be.
    const fs::path library = PackagesFolder();
    result.error = "it is neither a picture nor a video this program can show; a live wallpaper's game file is shown "
                   "only from a package in the library (" +
                   (library.empty() ? std::string("no library folder was found") : PathToUtf8(library)) + ")";
    return result;
  }
  if (!type) {
    result.error = "it is neither a picture nor a video this program can show";
    return result;
  }
  const OwnWallpaperResult added = AddOwnWallpaper(file, *type, control);
  if (!added.file) {
    // AddOwnWallpaper reports cancellation only as text, so the control is asked again to tell it
    // from a real failure. A cancelled request is quiet and needs no message box.
    if (!KeepGoing(control)) {
      // Cancelled: the program ends, or the user chose another wallpaper meanwhile.
      result.error = control.choice != 0 && !wallpaper.IsLatestChoice(control.choice) ? kOvertaken
                                                                                     : "the program is ending";
      result.quiet = true;
      return result;
    }
    result.error = "couldn't add it to your own wallpapers: " + added.error;
    return result;
  }
  // The new package is unknown to the library until this scan, and ShowWallpaper needs the
  // library's own record.
  wallpaper.ScanPackages();
  for (const auto& record : wallpaper.Library()) {
    if (SamePath(record.path, *added.file)) return ShowWallpaper(wallpaper, record, control.choice);
  }
  result.error = "the library does not list the wallpaper made from it";
  return result;
}

std::optional<std::string> CheckFileBeforeStart(const fs::path& file) {
  std::error_code error;
  const auto status = fs::status(file, error);
  if (!fs::exists(status)) return "there is no such file";
  if (fs::is_directory(status)) return "it is a folder, not a file";
  if (!fs::is_regular_file(status)) return "it is not a regular file";
  // Game files are shown from the library or as development builds, which the program finds.
  if (IsGameFile(file)) return std::nullopt;
  if (MediaTypeOf(file)) return std::nullopt;
  // No Wallpaper exists to ask at this point, so a library of its own is scanned, and only after
  // the media check has rejected the file.
  WallpaperLibrary library;
  library.ScanPackages({});
  for (const auto& record : library.Library()) {
    std::error_code ignored;
    if (SamePath(record.path, file) || fs::equivalent(record.path, file, ignored)) return std::nullopt;
  }
  return "it is neither a picture nor a video this program can show";
}

std::string OpenFailureMessage(const OpenResult& result, const fs::path& file) {
  return "Couldn't show this file as a wallpaper: " + result.error + ".\n\n" + PathToUtf8(file);
}

namespace {
// Marks the menu's entry for wallpaper `index` as the checked one, so the walk goes on from it.
void CheckOnly(std::vector<MenuItem>& items, int command) {
  for (MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Submenu) CheckOnly(item.children, command);
    // Commands below kFirstWallpaper keep their marks; every wallpaper entry other than `command`
    // loses its mark, submenus included.
    if (item.kind == MenuItem::Kind::Command && item.command >= tray_command::kFirstWallpaper) {
      item.checked = item.command == command;
    }
  }
}
}  // namespace

// The menu is built once, and after each failure only its check mark moves. With A active and B
// and C broken, a step of 1 tries B, then C, then meets A and stops; the result and `subject` are
// B's, the first failure.
OpenResult ShowNeighbourInMenu(Wallpaper& wallpaper, int step, std::string& subject) {
  TrayMenu menu = BuildTrayMenu(ReadTrayMenuState(wallpaper, false));
  OpenResult first;
  std::string firstSubject;
  // One round at most: a broken package is passed over, not stopped at.
  for (std::size_t tried = 0; tried < menu.wallpapers.size(); ++tried) {
    const auto target = NeighbourInMenu(menu, step);
    if (!target) break;
    const auto index = static_cast<int>(
        std::find_if(menu.wallpapers.begin(), menu.wallpapers.end(),
                     [&](const WallpaperInfo& info) { return SamePath(info.path, target->path); }) -
        menu.wallpapers.begin());
    if (tried > 0 && SamePath(target->path, wallpaper.CurrentWallpaper().path)) break;  // back where it started
    OpenResult result = ShowWallpaper(wallpaper, *target);
    if (result.ok) {
      subject = target->name;
      return result;
    }
    DebugLogF("Passing over {}: {}\n", PathToUtf8(target->path), result.error);
    if (tried == 0) {
      first = std::move(result);
      firstSubject = target->name;
    }
    CheckOnly(menu.items, tray_command::kFirstWallpaper + index);
  }
  // `subject` then stays empty, which RemoteCommands::Handle takes as the sign to report the error
  // without a name in front.
  if (firstSubject.empty()) first.error = "there are no wallpapers to go through";
  subject = firstSubject;
  return first;
}

OwnWallpaperWorker::OwnWallpaperWorker(Wallpaper& wallpaper, std::function<void(const std::string& text)> notify)
    : wallpaper_(wallpaper), notify_(std::move(notify)) {
  // Started in the body, when the mutex, the queue and the callbacks that Run uses are already
  // constructed.
  thread_ = StartThread([this](std::stop_token stop) { Run(std::move(stop)); });
}

OwnWallpaperWorker::~OwnWallpaperWorker() { Stop(); }

bool OwnWallpaperWorker::Open(const fs::path& file, Done done) {
  // Taken now: whatever the user chooses after this request wins over it.
  const std::uint64_t choice = wallpaper_.NoteChoice();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that guards the push, so each job is either refused here or seen
    // by the worker or Stop; none can be queued after Stop has emptied the queue.
    if (stopped_) return false;
    jobs_.push_back({file, choice, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

// Must not be called from a `done` callback on the worker, since a thread cannot join itself.
// Later calls, such as the destructor's, return at once.
void OwnWallpaperWorker::Stop() {
  std::deque<Job> waiting;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    waiting.swap(jobs_);
  }
  thread_.request_stop();  // the copy under way ends at its next chunk
  if (thread_.joinable()) thread_.join();
  OpenResult cancelled;
  cancelled.error = "the program is ending";
  cancelled.quiet = true;
  // Jobs that never started are answered on the thread calling Stop, after the join and without
  // the mutex. RemoteCommands::Open blocks on a future until its callback runs, so skipping one
  // would leave that caller waiting.
  for (Job& job : waiting) job.done(cancelled);
}

void OwnWallpaperWorker::Run(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // wait() gives false only when a stop was requested and the queue is empty. Stop empties the
      // queue before requesting the stop, so the worker does not pick up another job afterwards.
      if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const std::string name = PathToUtf8(job.file);
    int tenth = -1;
    AddControl control;
    control.choice = job.choice;
    // These callbacks hold references to `job`, `tenth` and `name` from this round of the loop, so
    // they must not be kept beyond the call to OpenWallpaperFile.
    control.keepGoing = [&] { return !stop.stop_requested() && wallpaper_.IsLatestChoice(job.choice); };
    control.progress = [&](std::uint64_t copied, std::uint64_t total) {
      // Besides skipping small files, this keeps `total` from being zero in the division below.
      if (total < kAnnouncedCopyBytes) return;
      if (tenth < 0 && notify_) {
        notify_("Adding " + PathToUtf8(job.file.filename()) + " to your own wallpapers (" + Megabytes(total) +
                "): it shows once it is copied.");
      }
      // Of 100 MB, 37 copied give 3 and 40 give 4, which logs a new line. `tenth` starts at -1, so
      // the first report is logged as well and is the only one that notifies the user.
      const int now = static_cast<int>(copied * 10 / total);
      if (now != tenth) DebugLogF("Copying {}: {} of {}\n", name, Megabytes(copied), Megabytes(total));
      tenth = now;
    };
    OpenResult result;
    // An exception leaving the thread would end the program, and `done` would not be called; here
    // it becomes an ordinary failed result.
    try {
      result = OpenWallpaperFile(wallpaper_, job.file, control);
    } catch (const std::exception& failure) {
      DebugLogF("Couldn't open {}: {}\n", name, failure.what());
      result.error = std::string("it failed: ") + failure.what();
    }
    // Called without holding the mutex, so the callback may itself call Open.
    job.done(result);
  }
}

}  // namespace quor
