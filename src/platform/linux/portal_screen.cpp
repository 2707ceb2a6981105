// Capture in a Wayland session: the desktop portal pictures the screen once per capture, with
// the user's consent, and the capture window's region is cut from that picture.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/secure_buffer.hpp"
#include "platform/linux/portal.hpp"
#include "platform/screen.hpp"

namespace morvalen::platform {
namespace {

constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
// The consent dialog waits for the user; past this the request is closed.
constexpr int kPictureTimeoutMs = 120000;

// Overwrites the pixels before their memory is released. The empty image left behind is what
// grab() takes to mean "no picture".
void wipe(RgbaImage& image) {
  if (!image.pixels.empty()) secure_wipe(image.pixels.data(), image.pixels.size());
  image = RgbaImage{};
}

// The picture as RGBA rows; the pixbuf's own copy is wiped.
std::optional<RgbaImage> to_rgba(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::nullopt;
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded: 5 RGB pixels take 15 bytes, yet the stride can be 16. Source rows are
  // therefore found by stride, while the output rows are packed at 4 bytes a pixel.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return std::nullopt;
  guint length = 0;
  guchar* data = gdk_pixbuf_get_pixels_with_length(pixbuf, &length);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // The cast comes first so that the product is computed in size_t and not in int.
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* src = data + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, src += channels, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      // Every pixel is made opaque; a source alpha channel is dropped without blending.
      dst[3] = 255;
    }
  }
  secure_wipe(data, length);
  return out;
}

// The portal leaves the picture in a file; it may show a secret, so it is read once and
// removed, when it is a plain file of this user's.
std::optional<RgbaImage> read_and_remove(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is turned away here, neither read nor
  // removed.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  g_clear_error(&error);
  // Done before the null check, so a file that could not be decoded is removed as well. A decoded
  // picture is already in memory by now.
  if (st.st_uid == getuid()) unlink(path.c_str());
  if (pixbuf == nullptr) return std::nullopt;
  auto image = to_rgba(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

// Monitors and pointer come from the X11 screen; pixels come only from the stored picture.
// take_picture() fills it, grab() may then cut any number of regions from it, and drop_picture()
// or the destructor wipes it.
class PortalScreen final : public Screen {
 public:
  PortalScreen() : x11_(make_x11_screen()) {}
  ~PortalScreen() override { drop_picture(); }

  std::optional<std::vector<MonitorArea>> monitors() override { return x11_->monitors(); }
  std::optional<ScreenPoint> pointer() override { return x11_->pointer(); }
  bool pictured() const override { return true; }

  // Blocks while the user decides. The old picture goes first, so a refusal or failure leaves none
  // behind. The mutex is not held during the wait, so a grab() from another thread returns empty
  // instead of hanging.
  Picture take_picture() override {
    drop_picture();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return Picture::failed;
    }
    const std::string token = portal::token("morvalen_capture_");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    // Has to start as null: request_sync leaves it alone when no dictionary arrives.
    GVariant* results = nullptr;
    const int response = portal::request_sync(bus, kScreenshot, "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                              token, &results, kPictureTimeoutMs);
    g_object_unref(bus);
    const char* uri = nullptr;
    if (results != nullptr) g_variant_lookup(results, "uri", "&s", &uri);
    // `uri` points into `results`, so the path is copied out before the unref below. A URI that is
    // not a local file gives null.
    gchar* path = response == 0 && uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    if (results != nullptr) g_variant_unref(results);
    // Both a cancel and any other portal refusal count as refused. A response of -1, or a 0
    // without a usable path, ends as failed on the next line.
    if (response == 1 || response == 2) return Picture::refused;
    if (path == nullptr) return Picture::failed;
    auto image = read_and_remove(path);
    g_free(path);
    if (!image) return Picture::failed;
    // The windows' coordinates span the monitors' extent; the picture may be finer (a scaled
    // desktop shows XWayland in logical pixels).
    int extent_w = 0;
    // The extent is the furthest right and bottom edge: two 1920x1080 monitors side by side, the
    // second at x 1920, give 3840x1080.
    int extent_h = 0;
    if (const auto areas = x11_->monitors()) {
      for (const auto& m : *areas) {
        extent_w = std::max(extent_w, m.x + m.width);
        extent_h = std::max(extent_h, m.y + m.height);
      }
    }
    std::lock_guard lock(mutex_);
    picture_ = std::move(*image);
    // With no monitor list the picture's own size is used, which makes the scale 1. Either way the
    // extent is above zero, as grab() needs for its division.
    extent_w_ = extent_w > 0 ? extent_w : static_cast<int>(picture_.width);
    extent_h_ = extent_h > 0 ? extent_h : static_cast<int>(picture_.height);
    return Picture::taken;
  }

  void drop_picture() override {
    std::lock_guard lock(mutex_);
    wipe(picture_);
  }

  // Takes window coordinates and returns picture pixels, so the result's size can differ from the
  // one asked for. With an extent of 1920x1080 and a 3840x2160 picture the scale is 2, and a
  // 300x200 region at (100, 50) comes back as 600x400 cut from (200, 100).
  std::optional<RgbaImage> grab(int x, int y, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    if (picture_.pixels.empty() || width == 0 || height == 0 || x < 0 || y < 0) return std::nullopt;
    const double sx = static_cast<double>(picture_.width) / extent_w_;
    const double sy = static_cast<double>(picture_.height) / extent_h_;
    const auto left = static_cast<std::uint32_t>(std::floor(x * sx));
    const auto top = static_cast<std::uint32_t>(std::floor(y * sy));
    // A start beyond the picture is rejected here, which also keeps the subtractions below from
    // wrapping around.
    if (left >= picture_.width || top >= picture_.height) return std::nullopt;
    // At least one pixel, and cut off at the picture's edge: at scale 2 in a 3840 wide picture, x
    // 1800 with width 300 starts at 3600 and yields 240 columns instead of 600.
    const auto w = std::min(picture_.width - left, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * sx))));
    const auto h = std::min(picture_.height - top, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * sy))));
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t row = 0; row < h; ++row) {
      const auto* src = picture_.pixels.data() + (static_cast<std::size_t>(top + row) * picture_.width + left) * 4;
      std::copy_n(src, static_cast<std::size_t>(w) * 4, out.pixels.data() + static_cast<std::size_t>(row) * w * 4);
    }
    return out;
  }

 private:
  std::shared_ptr<Screen> x11_;
  std::mutex mutex_;
  RgbaImage picture_;
  // Written under the same lock as the picture, so grab() sees a scale that belongs to its pixels.
  int extent_w_ = 0;
  int extent_h_ = 0;
};

}  // namespace

std::shared_ptr<Screen> make_portal_screen() { return std::make_shared<PortalScreen>(); }

}  // namespace morvalen::platform
