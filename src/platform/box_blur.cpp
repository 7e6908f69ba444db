#include "box_blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tandrel {

BoxPasses box_passes(double sigma) {
  BoxPasses p;
  if (!(sigma > 0)) return p;
  // Three boxes of width d approach the Gaussian; an even d is split into two
  // boxes shifted half a pixel each way and a third one pixel wider.
  const int d = static_cast<int>(std::floor(sigma * 3.0 * std::sqrt(2.0 * M_PI) / 4.0 + 0.5));
  if (d <= 1) return p;
  if (d % 2 == 1) {
    for (auto& r : p.pass) r = {d / 2, d / 2};
  } else {
    p.pass[0] = {d / 2, d / 2 - 1};
    p.pass[1] = {d / 2 - 1, d / 2};
    p.pass[2] = {d / 2, d / 2};
  }
  return p;
}

namespace {

// Division by the box's size as a multiplication: sum * scale >> 32, rounded,
// exact for every sum a box of 8-bit values reaches.
struct Divide {
  explicit Divide(int size)
      : scale(((std::uint64_t{1} << 32) + static_cast<std::uint64_t>(size) - 1) / static_cast<std::uint64_t>(size)),
        half(static_cast<std::uint32_t>(size / 2)) {}
  std::uint8_t operator()(std::uint32_t sum) const {
    return static_cast<std::uint8_t>(((sum + half) * scale) >> 32);
  }
  std::uint64_t scale;
  std::uint32_t half;
};

// One box pass along a line of `n` pixels `step` bytes apart; `line` holds
// the line's four channels per pixel, read before any is written.
void box_line(std::uint8_t* out, int n, std::size_t step, const std::uint8_t* line, BoxReach r) {
  const Divide divide(r.before + r.after + 1);
  std::uint32_t sum[4] = {0, 0, 0, 0};
  auto at = [&](int i) { return line + 4 * static_cast<std::size_t>(std::clamp(i, 0, n - 1)); };
  for (int i = -r.before; i <= r.after; ++i)
    for (int c = 0; c < 4; ++c) sum[c] += at(i)[c];
  for (int x = 0; x < n; ++x) {
    std::uint8_t* o = out + step * static_cast<std::size_t>(x);
    for (int c = 0; c < 4; ++c) o[c] = divide(sum[c]);
    const std::uint8_t* in = at(x + r.after + 1);
    const std::uint8_t* gone = at(x - r.before);
    for (int c = 0; c < 4; ++c) sum[c] = sum[c] + in[c] - gone[c];
  }
}

}  // namespace

void box_blur_rgba(std::uint8_t* pixels, int width, int height, int stride, double sigma) {
  if (!pixels || width <= 0 || height <= 0) return;
  const BoxPasses passes = box_passes(sigma);
  if (passes.pass[0].before + passes.pass[0].after == 0) return;
  std::vector<std::uint8_t> line(4 * static_cast<std::size_t>(std::max(width, height)));
  for (const BoxReach& r : passes.pass) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
      std::memcpy(line.data(), row, 4 * static_cast<std::size_t>(width));
      box_line(row, width, 4, line.data(), r);
    }
  }
  // Columns a band of rows at a time: each column's running sums stay in
  // step while the rows are read in memory order.
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(width);
  std::vector<std::uint8_t> copy(row_bytes * height);
  std::vector<std::uint32_t> sums(row_bytes);
  for (const BoxReach& r : passes.pass) {
    for (int y = 0; y < height; ++y)
      std::memcpy(copy.data() + row_bytes * y, pixels + static_cast<std::size_t>(y) * stride, row_bytes);
    auto row = [&](int y) { return copy.data() + row_bytes * std::clamp(y, 0, height - 1); };
    const Divide divide(r.before + r.after + 1);
    std::fill(sums.begin(), sums.end(), 0);
    for (int i = -r.before; i <= r.after; ++i) {
      const std::uint8_t* in = row(i);
      for (std::size_t k = 0; k < row_bytes; ++k) sums[k] += in[k];
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = pixels + static_cast<std::size_t>(y) * stride;
      const std::uint8_t* in = row(y + r.after + 1);
      const std::uint8_t* gone = row(y - r.before);
      for (std::size_t k = 0; k < row_bytes; ++k) {
        out[k] = divide(sums[k]);
        sums[k] = sums[k] + in[k] - gone[k];
      }
    }
  }
}

}  // namespace tandrel
