// The desktop layer against real X servers started by the test: Xvfb for one monitor,
// Xorg with the dummy driver for two (the primary to the right of a second one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/debug_log.h"
#include "fakes/fakes.h"
#include "platform/desktop.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "wallpaper/background_window.h"
#include "wallpaper/media.h"
#include "platform/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's own client of the server: windows made and inspected as another program would.
class XClient {
 public:
  // A null name makes xcb read DISPLAY, so the client joins whichever server that variable names
  // at this moment. The server has to be up before one is built, and the fixtures construct it
  // last for that reason.
  XClient() : connection_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  // Closing the connection makes the server destroy the windows this client created, so tests need
  // not remove theirs one by one.
  ~XClient() { xcb_disconnect(connection_); }

  // Passing 0 for only-if-exists creates a name the server has not seen yet, so a test can look up
  // a property before anyone has set it. Each call is a round trip and the reply belongs to the
  // caller.
  xcb_atom_t Atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }
  // Makes the window but does not map it, so properties can be set before it shows; Map does the
  // rest. The Rect holds edges, not sizes: {10, 10, 200, 200} gives a window 190 wide and 190
  // high. Without a parent it becomes a top-level window under the root.
  xcb_window_t Window(Rect r, const char* klass = nullptr, xcb_window_t parent = XCB_NONE) {
    const xcb_window_t w = xcb_generate_id(connection_);
    // The values must follow the order of the mask bits: back pixel first, then override-redirect.
    // The second value, 1, keeps a window manager from framing or moving the window, so it stays
    // exactly where the test put it.
    const uint32_t values[] = {screen_->white_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, parent != XCB_NONE ? parent : screen_->root,
                      static_cast<int16_t>(r.left),
                      static_cast<int16_t>(r.top), static_cast<uint16_t>(r.Width()), static_cast<uint16_t>(r.Height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    if (klass != nullptr) {
      // WM_CLASS holds two strings, instance then class, each ended by a zero byte. The zeros are
      // appended as characters because a C string would stop at the first one; "runner" with
      // "KKTessaryKK" comes to 7 + 12 = 19 bytes.
      std::string value = std::string("runner") + '\0' + klass + '\0';
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(value.size()), value.data());
    }
    return w;
  }
  void Cardinal(xcb_window_t w, const char* property, uint32_t value) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, Atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
  }
  // Waits for the server, so on return the window is on the screen and the next occlusion or pixel
  // check can count on it.
  void Map(xcb_window_t w) {
    xcb_map_window(connection_, w);
    Sync();
  }
  void Destroy(xcb_window_t w) {
    xcb_destroy_window(connection_, w);
    Sync();
  }
  // The server handles one connection's requests in order, so once this reply is back, everything
  // this client sent before has taken effect. It says nothing about requests still on their way
  // over another connection.
  void Sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
  // Reads up to 64 items of 32 bits. A property that is absent or stored in 8 or 16 bit units
  // gives an empty list, which is how the tests see that a property has been removed.
  std::vector<uint32_t> Property(xcb_window_t w, const char* name) {
    auto* reply = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, w, Atom(name), XCB_ATOM_ANY, 0, 64), nullptr);
    std::vector<uint32_t> items;
    if (reply && reply->format == 32) {
      const auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply));
      // The length is in bytes, hence the division by 4 to get items. They are copied out because
      // the data lies inside the reply, which is freed next.
      items.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return items;
  }
  // The server lists children from the bottom of the stack to the top, so front() is the lowest
  // window. The tests rely on this to find the background window without asking the code under
  // test.
  std::vector<xcb_window_t> Children() {
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
    const auto* children = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    return list;
  }
  // Blue, green, red of one pixel of a drawable.
  cv::Vec3b Pixel(xcb_drawable_t d, int x, int y) {
    // Takes the first three bytes as they come, which fits a drawable with 8 bits per channel and
    // blue in the lowest byte; for other depths use Colour. A request the server refuses, such as
    // a point outside the drawable, leaves the pixel black.
    auto* image = xcb_get_image_reply(
        connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    cv::Vec3b pixel{0, 0, 0};
    if (image != nullptr) {
      const uint8_t* data = xcb_get_image_data(image);
      pixel = {data[0], data[1], data[2]};
    }
    std::free(image);
    return pixel;
  }
  // One pixel as the drawable stores it (32 bits per pixel, low byte first), and its depth.
  uint32_t Raw(xcb_drawable_t d, int x, int y) {
    auto* image = xcb_get_image_reply(
        connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    uint32_t value = 0;
    // A refused request or less than four bytes of data leaves the value at 0.
    if (image != nullptr && xcb_get_image_data_length(image) >= 4) std::memcpy(&value, xcb_get_image_data(image), 4);
    std::free(image);
    return value;
  }
  // Gives 0 for a drawable the server does not know, which matches no real depth.
  int Depth(xcb_drawable_t d) {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, d), nullptr);
    const int depth = geometry != nullptr ? geometry->depth : 0;
    std::free(geometry);
    return depth;
  }
  // Blue, green, red of one pixel, at 8 bits whatever the drawable's depth (24, 30 or 32).
  cv::Vec3b Colour(xcb_drawable_t d, int x, int y) {
    const uint32_t v = Raw(d, x, y);
    // At depth 30 each channel has 10 bits, blue lowest, and dropping the two low bits brings it
    // to 8: a stored 803 becomes 200. At 24 and 32 bits the casts keep one byte each, so the alpha
    // byte is left out of the comparison.
    if (Depth(d) == 30) {
      return {static_cast<uint8_t>((v & 0x3FF) >> 2), static_cast<uint8_t>(((v >> 10) & 0x3FF) >> 2),
              static_cast<uint8_t>(((v >> 20) & 0x3FF) >> 2)};
    }
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
  }
  xcb_window_t root() const { return screen_->root; }
  // Tells whether a window has been moved into another one. XCB_NONE means the window no longer
  // exists.
  xcb_window_t Parent(xcb_window_t w) {
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr);
    const xcb_window_t parent = tree != nullptr ? tree->parent : XCB_NONE;
    std::free(tree);
    return parent;
  }
  // Viewable is stricter than mapped: a mapped window inside an unmapped parent does not count. A
  // window that has vanished in the meantime is simply not viewable, so this can be polled.
  bool Viewable(std::uint64_t w) {
    auto* attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, static_cast<xcb_window_t>(w)), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }
  // Position in its parent and size.
  Rect Geometry(xcb_window_t w) {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr);
    Rect r;
    // Right and bottom are the first column and row outside the window, as in every Rect here: a
    // window at 0,0 of 1920 by 1200 gives {0, 0, 1920, 1200}. A window that is gone gives the
    // default Rect.
    if (geometry != nullptr) r = {geometry->x, geometry->y, geometry->x + geometry->width, geometry->y + geometry->height};
    std::free(geometry);
    return r;
  }
  // The writing counterpart of the two-argument Property, for properties whose type is not
  // CARDINAL or which hold several items. It does not wait for the server; the tests call it
  // before Map, whose round trip covers it too.
  void Property(xcb_window_t w, const char* name, const char* type, std::vector<uint32_t> values) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, Atom(name), Atom(type), 32,
                        static_cast<uint32_t>(values.size()), values.data());
  }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

// A picture whose every column and row has its own colour, so a shifted crop shows.
cv::Mat Pattern(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    // The casts wrap at 256, so the colours repeat every 256 columns or rows: column 300 has blue
    // 2100 mod 256 = 52, the same as column 44. Neighbours still differ, and the fixed red of 200
    // means no pixel is ever black like a cleared window.
    for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), 200};
  }
  return image;
}

using test::Eventually;

// One monitor, with the desktop layer under test and an independent client on the same server.
// Tests change things through one and look at the result through the other.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because both the desktop and the client connect to it as they are
    // made. The ASSERTs stop here if a step fails, so that no test body runs with a null desktop_.
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::Xvfb);
    ASSERT_TRUE(server_->running()) << "Xvfb did not start";
    desktop_ = platform::OpenDesktop();
    ASSERT_TRUE(desktop_);
    client_ = std::make_unique<XClient>();
  }
  void TearDown() override {
    // The reverse of SetUp: both connections are closed while the server still runs, since losing
    // the server under an open connection is an error for its client.
    client_.reset();
    desktop_.reset();
    server_.reset();
  }
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::unique_ptr<XClient> client_;
  test::TempDir folder_;
  test::FakeShell shell_;
};

TEST_F(XvfbTest, BackgroundWindowIsADesktopWindowAtTheBottom) {
  // Mapped before the background window exists, so the new window has to go below one that is
  // already there; being created first would not be enough.
  const xcb_window_t other = client_->Window({10, 10, 200, 200});
  client_->Map(other);
  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Main);
  client_->Sync();

  const auto children = client_->Children();
  ASSERT_GE(children.size(), 2u);
  const xcb_window_t ours = children.front();  // bottom of the stack
  EXPECT_NE(ours, other);
  // The whole list is compared, so the window must carry the desktop type and no second one.
  EXPECT_EQ(client_->Property(ours, "_NET_WM_WINDOW_TYPE"),
            std::vector<uint32_t>{client_->Atom("_NET_WM_WINDOW_TYPE_DESKTOP")});
  const auto states = client_->Property(ours, "_NET_WM_STATE");
  for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_THAT(states, ::testing::Contains(client_->Atom(state))) << state;
  }
  // The point 5,5 lies outside the other window, which starts at 10,10. Pixels of a window that
  // are covered by another have no defined content when read back.
  EXPECT_EQ(client_->Pixel(ours, 5, 5), (cv::Vec3b{0, 0, 0})) << "black";
  // Starts at values that are not the answer, so a call that left them untouched would fail the
  // checks.
  int x = -1, y = -1;
  desktop_->BackgroundOrigin(x, y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);

  // Unreadable media are reported, not drawn.
  MediaPlayer media(*desktop_, &shell_, folder_.path() / "Temp videos");
  media.DrawImage(folder_.path() / "missing.png", {0, 0, 100, 100});
  media.PlayVideo(folder_.path() / "missing.mp4", {0, 0, 100, 100}, {}, 0);
  EXPECT_THAT(shell_.Messages(),
              ::testing::ElementsAre("Tarvane Quor Live Wallpaper: Couldn't open the image file. Try reinstalling the "
                                     "wallpaper or choose another image.\n\n" +
                                         (folder_.path() / "missing.png").string(),
                                     "Tarvane Quor Live Wallpaper: Couldn't open the video file. Try reinstalling the "
                                     "wallpaper or choose another wallpaper.\n\n" +
                                         (folder_.path() / "missing.mp4").string()));
}

TEST_F(XvfbTest, ImageIsScaledToCoverAndCroppedAroundTheCentre) {
  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Main);
  const fs::path file = folder_.path() / "wide.png";
  const cv::Mat source = Pattern(1920, 1080);
  // PNG is lossless, so the file holds exactly the pixels the expected picture is computed from.
  ASSERT_TRUE(cv::imwrite(file.string(), source));

  MediaPlayer media(*desktop_, &shell_, folder_.path() / "Temp videos");
  media.DrawImage(file, {0, 0, 1920, 1200});
  client_->Sync();

  // 1920 × 1080 on 1920 × 1200: scaled to 2133 × 1200, 106 columns cut on the left.
  cv::Mat expected;
  // The scale is the larger of 1920 / 1920 and 1200 / 1080, so both sides are filled: 1920 × 1.111
  // is 2133 after cutting the fraction, and (2133 - 1920) / 2 gives the 106. The comparison is
  // exact, so the interpolation here has to be the one the player uses.
  cv::resize(source, expected, cv::Size(2133, 1200), 0, 0, cv::INTER_LINEAR);
  const xcb_window_t ours = client_->Children().front();
  for (auto [x, y] : {std::pair{0, 0}, std::pair{500, 600}, std::pair{1919, 1199}}) {
    EXPECT_EQ(client_->Pixel(ours, x, y), expected.at<cv::Vec3b>(y, x + 106)) << x << "," << y;
  }
  // Covered and uncovered again, the server repaints the picture itself.
  const xcb_window_t cover = client_->Window({0, 0, 400, 400});
  client_->Map(cover);
  // Uncovering makes the server restore the area. Nothing in the test redraws the picture, so the
  // pixel read next can only come from what the server itself keeps for the window.
  client_->Destroy(cover);
  // Column 100 of the window is column 100 + 106 = 206 of the scaled picture.
  EXPECT_EQ(client_->Pixel(ours, 100, 100), expected.at<cv::Vec3b>(100, 206));

  // Clears the window to black, which cannot be mistaken for the picture because its red is 200
  // everywhere.
  background.Invalidate();
  client_->Sync();
  EXPECT_EQ(client_->Pixel(ours, 100, 100), (cv::Vec3b{0, 0, 0}));
}

// Where runner windows live: children of the background window. One elsewhere on the
// desktop is another program's and is never listed (the leftover sweep ends what is listed).
TEST_F(XvfbTest, RunnerWindowsAreFoundInTheBackgroundWindowOnlyWithTheirOwner) {
  EXPECT_TRUE(desktop_->FindDesktopWindowsOfClass("KKTessaryKK").empty()) << "no background window yet";
  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Main);
  const xcb_window_t ours = client_->Children().front();
  client_->Map(client_->Window({0, 0, 50, 50}, "KKTessaryKK"));  // on the desktop: foreign
  // Never mapped, and still expected in the result: a runner is found as soon as its window
  // exists, not only once it shows.
  const xcb_window_t runner = client_->Window({0, 0, 50, 50}, "KKTessaryKK", ours);
  // A child of the right parent with the wrong class, so the search has to check both.
  client_->Window({0, 0, 50, 50}, "SomethingElse", ours);
  client_->Sync();
  const auto found = desktop_->FindDesktopWindowsOfClass("KKTessaryKK");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].window, runner);
  EXPECT_EQ(found[0].process, ::getpid()) << "the server knows who made the window";
  EXPECT_FALSE(found[0].startedHere) << "this process is not a child of itself";
}

// A runner we started that makes a top-level window (an older runner) is moved into the
// background window over the monitor it covers, even where it was shrunk a little (as a
// window manager does for its decorations); a top-level window of the class that another
// process made stays where it is. Each window that comes in is announced.
TEST_F(XvfbTest, ATopLevelRunnerWindowOfAChildIsMovedIntoTheBackgroundWindow) {
  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Main);
  std::atomic<int> arrivals{0};
  desktop_->WatchDesktopWindowsOfClass("KKTessaryKK", [&] { ++arrivals; });
  const xcb_window_t ours = client_->Children().front();
  // Made by the test process itself, which is not a child of itself, so it must be left on the
  // root although its class matches.
  const xcb_window_t foreign = client_->Window({10, 10, 60, 60}, "KKTessaryKK");
  client_->Map(foreign);

  // The script is given 1900 and 1160, less than the monitor's 1920 by 1200. The checks below
  // expect the full monitor, so a move that merely kept the window's size would fail.
  const auto older = platform::StartProcess(
      "/usr/bin/python3", {(fs::path(QUOR_TEST_FIXTURES) / "placement" / "older_runner.py").string(), "1", "20",
                           "1900", "1160", "0xFF00FF"});
  ASSERT_TRUE(older);
  std::vector<platform::OwnedWindow> found;
  // The other process starts, makes its window and has it moved at its own pace, so the state is
  // polled. The count must be exactly one: the foreign window is never to appear in the list, and
  // viewable shows that the window was mapped again inside its new parent.
  ASSERT_TRUE(Eventually([&] {
    found = desktop_->FindDesktopWindowsOfClass("KKTessaryKK");
    return found.size() == 1 && client_->Viewable(found[0].window);
  }, 10s));
  EXPECT_EQ(found[0].process, older->Id());
  EXPECT_TRUE(found[0].startedHere);
  EXPECT_EQ(client_->Parent(static_cast<xcb_window_t>(found[0].window)), ours);
  EXPECT_EQ(client_->Geometry(static_cast<xcb_window_t>(found[0].window)), (Rect{0, 0, 1920, 1200}));
  // Reading the root gives what is on the screen there, child windows included, so this checks
  // that the runner's colour really shows and not just that the window has the right parent.
  EXPECT_EQ(client_->Pixel(client_->root(), 1000, 600), (cv::Vec3b{255, 0, 255}));
  EXPECT_EQ(client_->Parent(foreign), client_->root());
  EXPECT_TRUE(Eventually([&] { return arrivals > 0; }));
  older->Terminate(500ms);
}

TEST_F(XvfbTest, SystemPictureIsTheRootPixmapAndOnlyOursIsRemoved) {
  SystemPicture picture(*desktop_, &shell_);
  const fs::path file = folder_.path() / "p.png";
  ASSERT_TRUE(cv::imwrite(file.string(), Pattern(960, 600)));
  ASSERT_TRUE(picture.SetSystemPicture(file));
  // The property holds the id of a pixmap on the server. Both names must carry the same id, as
  // programs may look at either of them.
  const auto pixmap = client_->Property(client_->root(), "_XROOTPMAP_ID");
  ASSERT_EQ(pixmap.size(), 1u);
  EXPECT_EQ(client_->Property(client_->root(), "ESETROOT_PMAP_ID"), pixmap);
  // Reads from the pixmap itself, which shows that it still exists after the call has returned and
  // that something was drawn into it.
  EXPECT_NE(client_->Pixel(pixmap[0], 10, 10), (cv::Vec3b{0, 0, 0}));

  // The tray path tells the user about a failure. The list holds this one message only, so the
  // successful call before it must have been silent.
  picture.SetFromTray(folder_.path() / "not-an-image.png");
  EXPECT_THAT(shell_.Messages(), ::testing::ElementsAre("Error: Failed to set the system wallpaper. Try reinstalling "
                                                        "the wallpaper or choose another wallpaper."));

  // An empty path means taking the picture away again, and the property has to go as well, or it
  // would name a pixmap that no longer belongs to it.
  ASSERT_TRUE(picture.SetSystemPicture({}));
  EXPECT_TRUE(client_->Property(client_->root(), "_XROOTPMAP_ID").empty());

  // A picture another program set stays.
  client_->Cardinal(client_->root(), "_XROOTPMAP_ID", 12345);
  // Leaving a foreign picture alone counts as success, not as an error. The number is not an id we
  // set, and that alone must keep it in place.
  ASSERT_TRUE(picture.SetSystemPicture({}));
  EXPECT_EQ(client_->Property(client_->root(), "_XROOTPMAP_ID"), std::vector<uint32_t>{12345});
}

// A private Xvfb with our background window on its main monitor and a client to read it.
struct WindowOnXvfb {
  explicit WindowOnXvfb(const char* screen, std::vector<std::string> xvfbOptions = {})
      : server(test::XServer::Kind::Xvfb, screen, std::move(xvfbOptions)) {
    // A constructor cannot use ASSERT, so it stops quietly here and leaves the rest unset; callers
    // must check ready() before touching any member.
    if (!server.running() || !(desktop = platform::OpenDesktop())) return;
    client.emplace();
    background.emplace(*desktop);
    background->Create();
    background->Position(DisplayMode::Main);
  }
  // The background window is the last thing to be made, so its presence means that every earlier
  // step succeeded too.
  bool ready() const { return background.has_value(); }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // background window goes before the desktop it was built on, and the server goes last.
  test::XServer server;
  std::unique_ptr<platform::Desktop> desktop;
  std::optional<XClient> client;
  std::optional<BackgroundWindow> background;
};

// Servers whose root is not 24-bit: the background window takes a 32-bit (alpha) visual
// or the 30-bit root's own, and the system picture follows the root where it can.
TEST(ScreenDepthTest, DrawingWhereTheRootIsNot24Bit) {
  struct Case {
    const char* screen;
    int windowDepth;
    bool systemPicture;
  };
  // Each case gets a server of its own, which ends with the loop pass. On the 16-bit root the
  // window still draws at depth 32, but the system picture has to match the root and is therefore
  // refused.
  for (const Case& c : {Case{"640x480x16", 32, false}, Case{"640x480x30", 30, true}}) {
    SCOPED_TRACE(c.screen);
    WindowOnXvfb on(c.screen);
    ASSERT_TRUE(on.ready()) << "Xvfb, the desktop or our window did not start";
    platform::Desktop* desktop = on.desktop.get();
    XClient& client = *on.client;
    {
      const cv::Mat picture = Pattern(64, 48);
      // The row length is passed in bytes, since a matrix may pad its rows. No pixel size is given
      // here, and the data has three bytes per pixel.
      EXPECT_TRUE(desktop->DrawFrame({0, 0, 64, 48}, {picture.data, 64, 48, picture.step[0]}));
      client.Sync();
      const xcb_window_t ours = client.Children().front();
      EXPECT_EQ(client.Depth(ours), c.windowDepth);
      for (auto [x, y] : {std::pair{0, 0}, std::pair{10, 20}, std::pair{63, 47}}) {
        EXPECT_EQ(client.Colour(ours, x, y), picture.at<cv::Vec3b>(y, x)) << x << "," << y;
      }
      EXPECT_EQ(client.Colour(ours, 100, 100), (cv::Vec3b{0, 0, 0})) << "black, not transparent";
      // The four-byte layout videos are decoded into is drawn alike, beside it.
      cv::Mat bgra;
      cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
      // The last field is the number of bytes per pixel. The area starts at 64, right where the
      // first picture ends, so a wrong stride or offset would show in the checks at its corners.
      EXPECT_TRUE(desktop->DrawFrame({64, 0, 128, 48}, {bgra.data, 64, 48, bgra.step[0], 4}));
      client.Sync();
      for (auto [x, y] : {std::pair{0, 0}, std::pair{10, 20}, std::pair{63, 47}}) {
        EXPECT_EQ(client.Colour(ours, 64 + x, y), picture.at<cv::Vec3b>(y, x)) << "4 bytes " << x << "," << y;
      }

      const cv::Mat whole = Pattern(640, 480);
      // The view only points at the pixels of whole, which has to stay alive as long as the view
      // is used.
      const platform::BgrImage view{whole.data, 640, 480, whole.step[0]};
      EXPECT_EQ(desktop->SetSystemPicture(&view), c.systemPicture);
      if (c.systemPicture) {
        const auto pixmap = client.Property(client.root(), "_XROOTPMAP_ID");
        ASSERT_EQ(pixmap.size(), 1u);
        // Pixel 300,200 of the pattern is blue 2100 mod 256 = 52, green 600 mod 256 = 88 and red
        // 200.
        EXPECT_EQ(client.Colour(pixmap[0], 300, 200), whole.at<cv::Vec3b>(200, 300));
        EXPECT_TRUE(desktop->SetSystemPicture(nullptr));
      }
    }
  }
}

// Videos are decoded straight into the window's own picture where the server shares its
// memory: only whole, aligned areas inside the window are handed out, and the memory stays
// usable (copied like any frame) after the window is made anew at another size.
TEST(SharedPictureTest, FramesAreDecodedIntoTheWindowsOwnPicture) {
  // Both passes must end with the same pixels on the screen. The second server is started without
  // the MIT-SHM extension, so there the frame has to take the copying path.
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "a server without shared memory");
    WindowOnXvfb on("640x480x24",
                    shared ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    ASSERT_TRUE(on.ready()) << "Xvfb, the desktop or our window did not start";
    platform::Desktop* desktop = on.desktop.get();
    XClient& client = *on.client;
    const xcb_window_t ours = client.Children().front();
    const Rect area{64, 32, 64 + 320, 32 + 240};
    // Writes blue, green, red and alpha per pixel. Blue follows the column and green the row,
    // wrapping at 256, while red marks which painting it was: 128 for the first, 32 for the
    // second.
    const auto paint = [](platform::Image& image, uint8_t red) {
      for (int y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.Row(y);
        for (int x = 0; x < image.Width(); ++x, row += 4) {
          row[0] = static_cast<uint8_t>(x);
          row[1] = static_cast<uint8_t>(y);
          row[2] = red;
          row[3] = 0xFF;
        }
      }
    };
    platform::Image target = desktop->FrameTarget(area);
    // An empty image is the normal answer when nothing can be shared, not a failure; the caller
    // then brings its own memory.
    EXPECT_EQ(target.Empty(), !shared);
    if (target.Empty()) target = platform::Image(320, 240, 4);  // drawn by copying, as before
    ASSERT_EQ(target.Width(), 320);
    ASSERT_EQ(target.Height(), 240);
    // Holds on both paths: whoever fills the image must use the pixel size the desktop asks for,
    // whether the memory is shared or not.
    EXPECT_EQ(target.BytesPerPixel(), desktop->FrameBytesPerPixel());
    paint(target, 128);
    EXPECT_TRUE(desktop->DrawFrame(area, target.View()));
    client.Sync();
    // In the last corner, column 319 is stored as 319 - 256 = 63, and the cast in the expected
    // value wraps in the same way.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{100, 200}, std::pair{319, 239}}) {
      EXPECT_EQ(client.Colour(ours, area.left + x, area.top + y),
                (cv::Vec3b{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 128}))
          << x << "," << y;
    }
    // The area covers columns 64 to 383 and rows 32 to 271, so this point lies before it and the
    // next one, 400,300, beyond it.
    EXPECT_EQ(client.Colour(ours, 10, 10), (cv::Vec3b{0, 0, 0})) << "nothing outside the area";
    EXPECT_EQ(client.Colour(ours, 400, 300), (cv::Vec3b{0, 0, 0})) << "nothing outside the area";
    // The rest is about memory that belongs to the window. Here the target is the test's own
    // image, so there is nothing to refuse or to keep alive.
    if (!shared) continue;

    // Decoders write whole vector blocks: a start or width off the 16-pixel grid would reach
    // into a neighbour's pixels; an area reaching out of the window, past its memory.
    for (const Rect& refused : {Rect{8, 0, 328, 240}, Rect{0, 0, 328, 240}, Rect{-16, 0, 304, 240},
                                Rect{0, 0, 656, 480}, Rect{0, 400, 320, 496}, Rect{0, 0, 0, 0}}) {
      // One reason each: a start of 8 is off the grid, a width of 328 is 20.5 blocks, -16 begins
      // left of the window, 656 ends 16 columns past 640, 496 ends 16 rows past 480, and the last
      // area is empty.
      EXPECT_TRUE(desktop->FrameTarget(refused).Empty()) << refused.left << "," << refused.top << " "
                                                         << refused.Width() << "x" << refused.Height();
    }

    // The window made anew at another size: the memory handed out before is still the
    // frame's to write, and it is copied like any other frame.
    desktop->ShowBackgroundWindow(Rect{0, 0, 480, 320});
    // Writes through the old image after the resize, so its memory must still be mapped. The new
    // red of 32 makes sure the pixels checked next are not left over from the first frame.
    paint(target, 32);
    EXPECT_TRUE(desktop->DrawFrame({0, 0, 320, 240}, target.View()));
    client.Sync();
    EXPECT_EQ(client.Colour(ours, 100, 200), (cv::Vec3b{100, 200, 32}));
    // A frame reaching past the window's edge is drawn up to it.
    EXPECT_TRUE(desktop->DrawFrame({320, 160, 640, 400}, target.View()));
    client.Sync();
    // The frame starts at 320,160, so the window's last pixel 479,319 shows frame pixel 159,159.
    // The part of the frame to the right and below is cut off, and drawing still reports success.
    EXPECT_EQ(client.Colour(ours, 479, 319), (cv::Vec3b{159, 159, 32}));
  }
}

TEST(ScreenDepthTest, AServerWeCannotDrawOnIsNamedOnceInTheLog) {
  // Capturing starts before the desktop is opened, so a line written while connecting would be
  // caught as well and counted against the single one expected.
  DebugLogCapture log;
  WindowOnXvfb on("640x480x8");
  ASSERT_TRUE(on.ready()) << "Xvfb, the desktop or our window did not start";
  const cv::Mat picture = Pattern(16, 16);
  // Every attempt must fail, but the log holds one line after three frames. A video would
  // otherwise repeat it for each frame.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(on.desktop->DrawFrame({0, 0, 16, 16}, {picture.data, 16, 16, picture.step[0]}));
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("The X server offers no true-colour visual of 24, 30 or 32 bits "
                                                  "(its root has 8 bits): images and videos cannot be drawn.\n"));
}

// Replaces the base SetUp without calling it, as that would start Xvfb, but keeps its members and
// its TearDown.
class TwoMonitorTest : public XvfbTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::XServer>(test::XServer::Kind::XorgDummy);
    ASSERT_TRUE(server_->running()) << "Xorg with the dummy driver did not start";
    // The monitors are arranged before the desktop is opened, so it sees the final layout from the
    // start and no change arrives during a test.
    ASSERT_TRUE(server_->SecondMonitorLeftOfPrimary());
    desktop_ = platform::OpenDesktop();
    ASSERT_TRUE(desktop_);
    client_ = std::make_unique<XClient>();
  }
};

TEST_F(TwoMonitorTest, MonitorsAndPlacementFollowTheServer) {
  const MonitorLayout layout = desktop_->Monitors();
  ASSERT_EQ(layout.monitors.size(), 2u);
  // The primary monitor comes first in the list although it stands to the right. Code that takes
  // entry 0 for the primary depends on this.
  EXPECT_EQ(layout.monitors[0], (Rect{1280, 0, 3200, 1080}));
  EXPECT_EQ(layout.monitors[1], (Rect{0, 0, 1280, 1024}));
  EXPECT_EQ(layout.primaryWidth, 1920);
  EXPECT_EQ(layout.primaryLeft, 1280);
  // The box around both monitors: 1280 + 1920 = 3200 wide and as high as the taller one. The 56
  // rows below the second monitor belong to the box but to no monitor.
  EXPECT_EQ(layout.virtualScreen, (Rect{0, 0, 3200, 1080}));

  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Main);
  int x = 0, y = 0;
  desktop_->BackgroundOrigin(x, y);
  EXPECT_EQ(x, 1280) << "main mode sits over the primary monitor";
  // Moves the same window again: span mode starts at the left edge of the whole desktop, which is
  // the second monitor's edge and not the primary's.
  background.Position(DisplayMode::Span);
  desktop_->BackgroundOrigin(x, y);
  EXPECT_EQ(x, 0);
}

TEST_F(TwoMonitorTest, OcclusionUsesRealWindows) {
  BackgroundWindow background(*desktop_);
  background.Create();
  background.Position(DisplayMode::Mirror);
  MediaPlayer media(*desktop_, &shell_, folder_.path() / "Temp videos");
  const auto areas = MediaAreas(DisplayMode::Mirror, desktop_->Monitors());
  ASSERT_EQ(areas.size(), 2u);
  const Rect primary = areas[0].area, second = areas[1].area;

  // With only the background window on the screen the area is visible, so that window must not
  // count as covering itself.
  EXPECT_TRUE(media.IsAreaVisible(primary));
  const xcb_window_t cover = client_->Window({1280, 0, 3200, 1080});
  client_->Map(cover);
  EXPECT_FALSE(media.IsAreaVisible(primary));
  EXPECT_TRUE(media.IsAreaVisible(second));
  EXPECT_TRUE(media.IsAreaVisible({0, 0, 3200, 1080})) << "span: one monitor still shows";

  const xcb_window_t translucent = client_->Window({0, 0, 1280, 1024});
  // Opacity runs from 0 to 0xFFFFFFFF, so this is three quarters. It is set before mapping, so the
  // window never exists on the screen as an opaque one.
  client_->Cardinal(translucent, "_NET_WM_WINDOW_OPACITY", 0xC0000000u);
  client_->Map(translucent);
  const xcb_window_t elsewhere = client_->Window({0, 0, 1280, 1024});
  // No window manager runs here, so the test sets the workspace properties itself: workspace 0 is
  // current and the window says it is on 1. It is mapped and opaque all the same, and only these
  // numbers rule it out.
  client_->Cardinal(client_->root(), "_NET_CURRENT_DESKTOP", 0);
  client_->Cardinal(elsewhere, "_NET_WM_DESKTOP", 1);
  client_->Map(elsewhere);
  EXPECT_TRUE(media.IsAreaVisible(second)) << "translucent and other-workspace windows do not cover";

  // Minimised but kept mapped (as compositing managers do for previews): covers nothing.
  const xcb_window_t iconic = client_->Window({0, 0, 1280, 1024});
  // State 3 is the iconic state of the X window conventions and the 0 stands for no icon window.
  // The window remains mapped, so its map state alone would make it look like a cover.
  client_->Property(iconic, "WM_STATE", "WM_STATE", {3, 0});
  client_->Map(iconic);
  // Client-side decorations: the window's shadow, outside its frame extents, is see-through.
  const xcb_window_t shadowed = client_->Window({0, 0, 1280, 1024});
  // With 20 pixels taken off each side, only 1240 by 984 of the 1280 by 1024 window is solid, and
  // the rim of the monitor stays visible.
  client_->Property(shadowed, "_GTK_FRAME_EXTENTS", "CARDINAL", {20, 20, 20, 20});
  client_->Map(shadowed);
  EXPECT_TRUE(media.IsAreaVisible(second)) << "iconic and shadowed windows leave the monitor showing";

  // Neither half covers the monitor alone, so the check has to add windows up rather than look for
  // a single one that is large enough.
  const xcb_window_t left = client_->Window({0, 0, 640, 1024});
  const xcb_window_t right = client_->Window({640, 0, 1280, 1024});
  client_->Map(left);
  client_->Map(right);
  EXPECT_FALSE(media.IsAreaVisible(second)) << "two halves cover it";
}

// Occlusion under real desktops: frames around clients, a panel with a strut, a compositor.
class DesktopOcclusionTest : public ::testing::TestWithParam<test::DesktopSession::Kind> {};

TEST_P(DesktopOcclusionTest, AMaximizedWindowCoversTheMonitorAndThePanelAloneDoesNot) {
  const std::string missing = test::DesktopSession::MissingPrograms(GetParam());
  QUOR_NEED(missing.empty(), "not installed: " + missing + " (scripts/install-deps)");
  test::XServer server(test::XServer::Kind::Xvfb, "1280x720x24");
  ASSERT_TRUE(server.running());
  // Declared before the session, so the folder it uses as its home outlives it.
  test::TempDir home, folder;
  test::DesktopSession session(GetParam(), server.display(), home.path());
  ASSERT_TRUE(session.running()) << session.Log();
  // Waits for nothing itself but requires the panel to be there already; otherwise the first
  // visibility check would pass without a panel to test.
  ASSERT_TRUE(session.PanelArea().has_value()) << session.Log();
  auto desktop = platform::OpenDesktop();
  ASSERT_TRUE(desktop);
  {
    // The inner block ends the player and the background window before the desktop is closed
    // below, and the desktop is closed before the session and the server end.
    BackgroundWindow background(*desktop);
    background.Create();
    background.Position(DisplayMode::Main);
    test::FakeShell shell;
    MediaPlayer media(*desktop, &shell, folder.path() / "Temp videos");
    const Rect monitor{0, 0, 1280, 720};
    EXPECT_TRUE(Eventually([&] { return media.IsAreaVisible(monitor); })) << "the panel covers only its strip";

    const std::uint32_t maximized = session.OpenMaximizedWindow();
    ASSERT_NE(maximized, 0u) << session.Log();
    // A maximised window leaves the panel's strip free, so it does not fill the monitor by itself;
    // only window and panel together do. The window manager needs time to size it, hence the
    // polling.
    EXPECT_TRUE(Eventually([&] { return !media.IsAreaVisible(monitor); }))
        << "the maximised window and the panel beside it cover the monitor";
    session.CloseWindow(maximized);
    EXPECT_TRUE(Eventually([&] { return media.IsAreaVisible(monitor); }));
  }
  desktop.reset();
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopOcclusionTest, ::testing::ValuesIn(test::AllDesktops()),
                         [](const auto& info) { return std::string(test::DesktopSession::Name(info.param)); });

// Counts the frames drawn through the real desktop.
class CountingDesktop final : public platform::Desktop {
 public:
  // Passes calls on to the real desktop, which must outlive it. FrameTarget and FrameBytesPerPixel
  // are not forwarded, so for these the base class answers and not the real desktop.
  explicit CountingDesktop(platform::Desktop& real) : real_(real) {}
  std::vector<platform::OwnedWindow> FindDesktopWindowsOfClass(std::string_view c) override { return real_.FindDesktopWindowsOfClass(c); }
  void WatchDesktopWindowsOfClass(std::string_view c, std::function<void()> f) override { real_.WatchDesktopWindowsOfClass(c, std::move(f)); }
  bool CreateBackgroundWindow() override { return real_.CreateBackgroundWindow(); }
  void DestroyBackgroundWindow() override { real_.DestroyBackgroundWindow(); }
  void ShowBackgroundWindow(const Rect& r) override { real_.ShowBackgroundWindow(r); }
  void HideBackgroundWindow() override { real_.HideBackgroundWindow(); }
  void ClearBackgroundWindow() override { real_.ClearBackgroundWindow(); }
  bool DrawFrame(const Rect& area, const platform::BgrImage& frame) override {
    // The left edge serves as the key, as it differs between the monitors: 1280 for the primary
    // and 0 for the second one.
    ++frames[area.left];
    return real_.DrawFrame(area, frame);
  }
  void BackgroundOrigin(int& x, int& y) override { real_.BackgroundOrigin(x, y); }
  MonitorLayout Monitors() override { return real_.Monitors(); }
  std::vector<ScreenWindow> WindowsTopFirst() override { return real_.WindowsTopFirst(); }
  bool SetSystemPicture(const platform::BgrImage* p) override { return real_.SetSystemPicture(p); }
  void SetDisplayChangeHandler(std::function<void()> h) override { real_.SetDisplayChangeHandler(std::move(h)); }
  // Each count is atomic, but the map is not guarded: adding a key while frames are being drawn
  // would be a data race. Keys must therefore exist before playback starts.
  std::map<int, std::atomic<int>> frames;

 private:
  platform::Desktop& real_;
};

TEST_F(TwoMonitorTest, MirroredVideoKeepsOneFilePerMonitorAndPausesWhereCovered) {
  const fs::path source = folder_.path() / "clip.avi";
  {
    // 150 frames at 100 per second make 1.5 seconds of film, so the second monitor can pass 200
    // frames only if the video starts over.
    cv::VideoWriter writer(source.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 100,
                           cv::Size(320, 180), true);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 150; ++i) writer.write(Pattern(320, 180) + cv::Scalar(i, 0, 0));
  }
  CountingDesktop desktop(*desktop_);
  // Creates both entries up front, so that drawing finds them and changes nothing but the
  // counters.
  desktop.frames[1280] = 0;
  desktop.frames[0] = 0;
  BackgroundWindow background(desktop);
  background.Create();
  background.Position(DisplayMode::Mirror);
  // The primary monitor is covered from the start.
  client_->Map(client_->Window({1280, 0, 3200, 1080}));

  const fs::path temp = folder_.path() / "Temp videos";
  MediaPlayer media(desktop, &shell_, temp);
  WallpaperInfo info;
  info.type = WallpaperType::Video;
  info.path = source;
  media.Show(info, MediaAreas(DisplayMode::Mirror, desktop.Monitors()));

  ASSERT_TRUE(Eventually([&] { return fs::exists(temp / "monitor0.avi") && fs::exists(temp / "monitor1.avi"); }));
  // The covered monitor stops at its first check (60 frames); the other goes on. On a busy
  // machine the covered one may reach its check later than the other reaches 200 frames.
  // The bounds are wide for the sanitizer builds, where each frame costs several times more.
  ASSERT_TRUE(Eventually([&] { return desktop.frames[0] > 200; }, 60s));
  int covered = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        // Two equal readings 300 ms apart mean playback has stopped; at 100 frames per second a
        // running video would add about 30 in that time.
        const int before = desktop.frames[1280];
        std::this_thread::sleep_for(300ms);
        covered = desktop.frames[1280];
        return covered == before;
      },
      60s));
  // The cover was there before playback began, so the very first check must have ended it. More
  // than 60 frames would mean a check had missed the window.
  EXPECT_LE(covered, 60);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(desktop.frames[1280], covered) << "no frames while covered";

  // Checked without polling, so StopAll must have finished with both files and deleted them by the
  // time it returns.
  media.StopAll();
  EXPECT_FALSE(fs::exists(temp / "monitor0.avi"));
  EXPECT_FALSE(fs::exists(temp / "monitor1.avi"));
  EXPECT_TRUE(shell_.Messages().empty());
}

TEST_F(TwoMonitorTest, AMonitorChangeIsAnnounced) {
  std::atomic<int> changes{0};
  // The counter is atomic because the handler may run on another thread than the polling test.
  desktop_->SetDisplayChangeHandler([&] { ++changes; });
  ASSERT_TRUE(server_->Xrandr({"--output", "DUMMY1", "--off"}));
  EXPECT_TRUE(Eventually([&] { return changes > 0; }));
  // Asked after the announcement, so the handler's user can rely on Monitors() already giving the
  // new layout.
  EXPECT_EQ(desktop_->Monitors().monitors.size(), 1u);
}

}  // namespace
}  // namespace quor
