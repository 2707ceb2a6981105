/*
 * Makes QR codes for the tests and paints them into RGBA images. qrencode runs the external tool
 * and turns its ASCII picture into a grid of modules without a margin; Canvas::draw then scales
 * that grid and adds the light margin itself. The grid can also be painted elsewhere, as long as
 * the painter supplies a margin.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.hpp"

namespace morvalen::testing {

// A QR code's modules from the qrencode tool: true is dark.
using QrModules = std::vector<std::vector<bool>>;

// Hands the payload over in a temporary file, so arbitrary bytes, even invalid UTF-8, reach the
// tool without shell quoting. Throws when the tool fails or prints no rows.
inline QrModules qrencode(std::string_view payload) {
  std::string path = (std::filesystem::temp_directory_path() / "morvalen-qr-XXXXXX").string();
  // mkstemp writes the final name over the XXXXXX in place, so path names the real file
  // afterwards.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  if (!payload.empty() &&
      write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
    throw std::runtime_error("write");
  }
  close(fd);
  const std::string command = std::string("qrencode -8 -m 0 -t ASCII -o - -r ") + path;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("qrencode");
  QrModules modules;
  std::string line;
  // c is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::vector<bool> row;
    // The tool prints two characters per module, so the first of each pair is enough: "##  ##"
    // becomes dark, light, dark.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) row.push_back(line[i] == '#');
    if (!row.empty()) modules.push_back(std::move(row));
    line.clear();
  }
  // Waits for the tool to end, so the file is not removed while it may still be read.
  const int status = pclose(out);
  unlink(path.c_str());
  if (status != 0 || modules.empty()) throw std::runtime_error("qrencode failed");
  return modules;
}

struct Rgb {
  std::uint8_t r, g, b;
};

// A canvas of RGBA pixels on which codes are drawn.
struct Canvas {
  Canvas(std::uint32_t w, std::uint32_t h, Rgb fill = {255, 255, 255}) {
    image.width = w;
    image.height = h;
    // The cast comes first so that the whole product is computed in size_t rather than in 32 bits.
    image.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      image.pixels[i] = fill.r;
      image.pixels[i + 1] = fill.g;
      image.pixels[i + 2] = fill.b;
      image.pixels[i + 3] = 255;
    }
  }
  // Draws the code with its top-left module at (x, y); modules off the canvas are cut.
  void draw(const QrModules& modules, int x, int y, int scale, Rgb dark = {0, 0, 0},
            Rgb light = {255, 255, 255}, int quiet = 4) {
    // The grid is taken to be square: the row count also bounds the columns.
    const int n = static_cast<int>(modules.size());
    // Starts at minus quiet to paint the light margin: with x = 40 and scale 4 it begins at pixel
    // 40 - 16 = 24.
    for (int my = -quiet; my < n + quiet; ++my) {
      for (int mx = -quiet; mx < n + quiet; ++mx) {
        // The range checks must stand before the lookup, because margin positions have negative or
        // too large indices.
        const bool on = my >= 0 && mx >= 0 && my < n && mx < n && modules[my][mx];
        const Rgb c = on ? dark : light;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            const long px = x + mx * scale + dx;
            const long py = y + my * scale + dy;
            if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(py) * image.width + px) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
          }
        }
      }
    }
  }
  platform::RgbaImage image;
};

}  // namespace morvalen::testing
