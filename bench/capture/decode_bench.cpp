// Decoding time of a QR code in a 1920 x 1080 region, against zbarimg on the same
// image. See README.md beside this file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "capture/qr_decode.hpp"
#include "capture/qr_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using morvalen::testing::Canvas;

// Both decoders' answers are compared with this text, so a misread ends the run instead of being
// timed.
const std::string kLink =
    "otpauth://totp/Example%20Bank:alice.doe@example.com?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
    "&issuer=Example%20Bank&algorithm=SHA1&digits=6&period=30";

// A screen-like picture: a light page with blocks of "text" and a code in it.
Canvas screen_picture(bool with_code) {
  Canvas c(1920, 1080, {236, 238, 242});
  // The fixed seed gives the same blocks on every run, so timings of different runs compare the
  // same picture.
  std::mt19937 rng(7);
  for (int i = 0; i < 900; ++i) {
    const int x = static_cast<int>(rng() % 1900);
    const int y = static_cast<int>(rng() % 1070);
    const int w = 4 + static_cast<int>(rng() % 60);
    const auto shade = static_cast<std::uint8_t>(40 + rng() % 120);
    for (int dy = 0; dy < 9; ++dy) {
      for (int dx = 0; dx < w && x + dx < 1920; ++dx) {
        // Four bytes a pixel, row by row: x 10, y 2 starts at (2 * 1920 + 10) * 4 = 15400. Blocks
        // are cut at the right edge by the loop condition.
        auto* p = &c.image.pixels[((static_cast<std::size_t>(y) + dy) % 1080 * 1920 + x + dx) * 4];
        p[0] = p[1] = p[2] = shade;
      }
    }
  }
  // Drawn last, so no block covers the code.
  if (with_code) c.draw(morvalen::testing::qrencode(kLink), 1200, 380, 4);
  return c;
}

// Binary PPM has three bytes a pixel, so the fourth of each is left out.
void write_ppm(const Canvas& c, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P6\n%u %u\n255\n", c.image.width, c.image.height);
  for (std::size_t i = 0; i < c.image.pixels.size(); i += 4)
    std::fwrite(&c.image.pixels[i], 1, 3, f);
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Median time of one decode. The clock stops before the result is checked, and a picture without a
// code must yield nothing.
double ours_ms(const Canvas& c, int rounds, bool expect_code) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    auto text = morvalen::capture::decode_qr(c.image.pixels, c.image.width, c.image.height);
    times.push_back(ms_since(t));
    if (text.has_value() != expect_code || (text && text->text() != kLink)) {
      std::fprintf(stderr, "our decoder read the wrong thing\n");
      std::exit(1);
    }
  }
  return median(times);
}

// Per image, with one zbarimg process reading the file `per_process` times, so its
// start-up is spread out; also the time of one whole process for one image.
std::pair<double, double> zbar_ms(const std::string& path, int per_process, bool expect_code) {
  std::string many = "zbarimg -q --raw -Sdisable -Sqrcode.enable";
  for (int i = 0; i < per_process; ++i) many += " " + path;
  const std::string one = "zbarimg -q --raw -Sdisable -Sqrcode.enable " + path;
  // An untimed run checks the answer first. Only the start of the line is compared, as fgets keeps
  // the newline after the link.
  FILE* check = popen((one + " 2>/dev/null").c_str(), "r");
  char buf[512] = {};
  const bool read = std::fgets(buf, sizeof buf, check) != nullptr;
  pclose(check);
  if (read != expect_code || (read && std::string(buf).rfind(kLink, 0) != 0)) {
    std::fprintf(stderr, "zbarimg read the wrong thing\n");
    std::exit(1);
  }
  std::vector<double> amortised;
  std::vector<double> single;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    // Only a failure to launch (-1) ends the run; zbarimg's own exit status is nonzero when it
    // finds no code, which is expected for one picture.
    if (std::system((many + " >/dev/null 2>&1").c_str()) < 0) std::exit(1);
    // 600 ms for 30 readings counts as 20 ms an image.
    amortised.push_back(ms_since(t) / per_process);
    t = Clock::now();
    if (std::system((one + " >/dev/null 2>&1").c_str()) < 0) std::exit(1);
    single.push_back(ms_since(t));
  }
  return {median(amortised), median(single)};
}

}  // namespace

int main(int argc, char** argv) {
  // Serves as our number of decodes and as zbarimg's readings per process; it must be at least 1,
  // for the medians and the division.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  for (bool with_code : {true, false}) {
    const Canvas c = screen_picture(with_code);
    const std::string path = "/tmp/morvalen-capture-bench.ppm";
    write_ppm(c, path);
    const double ours = ours_ms(c, rounds, with_code);
    const auto [zbar, zbar_process] = zbar_ms(path, rounds, with_code);
    // The ratio uses zbarimg's spread-out time, not the single process: below 1, ours is faster.
    std::printf(
        "%s: ours %.2f ms, zbarimg %.2f ms per image (%.2f ms as one process); ratio %.3f\n",
        with_code ? "1920x1080 with a code" : "1920x1080 without a code", ours, zbar, zbar_process,
        ours / zbar);
    std::remove(path.c_str());
  }
}
