#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/box_blur.hpp"

namespace tandrel {
namespace {

constexpr int kSize = 101;
constexpr int kStride = kSize * 4 + 8;  // rows padded, as image surfaces may be

std::vector<std::uint8_t> image(std::uint8_t fill) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kStride) * kSize, 0xEE);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize * 4; ++x) px[static_cast<std::size_t>(y) * kStride + x] = fill;
  return px;
}

std::uint8_t at(const std::vector<std::uint8_t>& px, int x, int y, int c = 0) {
  return px[static_cast<std::size_t>(y) * kStride + 4 * x + c];
}

TEST(BoxBlur, SpreadsALineAsAGaussianOfTheGivenRadiusAcrossIt) {
  const int mid = kSize / 2;
  for (double sigma : {2.0, 4.0, 8.0}) {
    for (bool upright : {true, false}) {
      SCOPED_TRACE(std::to_string(sigma) + (upright ? " upright" : " level"));
      auto px = image(0);
      for (int i = 0; i < kSize; ++i)
        for (int c = 0; c < 4; ++c) {
          const int x = upright ? mid : i, y = upright ? i : mid;
          px[static_cast<std::size_t>(y) * kStride + 4 * x + c] = 255;
        }
      box_blur_rgba(px.data(), kSize, kSize, kStride, sigma);
      double total = 0, second = 0;
      for (int k = 0; k < kSize; ++k) {
        const double v = upright ? at(px, k, mid) : at(px, mid, k);
        total += v;
        second += v * (k - mid) * (k - mid);
      }
      EXPECT_NEAR(total, 255, 255 * 0.1) << "the line keeps its ink";
      EXPECT_NEAR(std::sqrt(second / total), sigma, sigma * 0.15);
      // The line's own direction is unchanged, and every channel is blurred alike.
      EXPECT_EQ(upright ? at(px, mid, 0) : at(px, 0, mid), upright ? at(px, mid, kSize - 1) : at(px, kSize - 1, mid));
      EXPECT_EQ(at(px, mid, mid, 1), at(px, mid, mid, 3));
    }
  }
}

TEST(BoxBlur, AFlatPictureStaysFlatToItsEdgesAndThePaddingIsLeftAlone) {
  auto px = image(200);
  box_blur_rgba(px.data(), kSize, kSize, kStride, 4.0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) ASSERT_EQ(at(px, x, y), 200) << x << "," << y;
    for (int pad = kSize * 4; pad < kStride; ++pad) ASSERT_EQ(px[static_cast<std::size_t>(y) * kStride + pad], 0xEE);
  }
}

TEST(BoxBlur, AnEdgeBecomesARampAndATinyRadiusChangesNothing) {
  auto px = image(0);
  for (int y = 0; y < kSize; ++y)
    for (int x = kSize / 2; x < kSize; ++x)
      for (int c = 0; c < 4; ++c) px[static_cast<std::size_t>(y) * kStride + 4 * x + c] = 255;
  auto sharp = px;
  box_blur_rgba(sharp.data(), kSize, kSize, kStride, 0.3);
  EXPECT_EQ(sharp, px);
  box_blur_rgba(px.data(), kSize, kSize, kStride, 4.0);
  const int y = kSize / 2;
  for (int x = 1; x < kSize; ++x) EXPECT_GE(at(px, x, y), at(px, x - 1, y)) << x;
  EXPECT_EQ(at(px, 0, y), 0);
  EXPECT_EQ(at(px, kSize - 1, y), 255);
  // Near the edge the ramp follows the normal distribution's curve.
  for (int x = kSize / 2 - 8; x < kSize / 2 + 8; ++x) {
    const double d = x - (kSize / 2 - 0.5);
    EXPECT_NEAR(at(px, x, y), 255 * 0.5 * (1 + std::erf(d / (4.0 * std::sqrt(2.0)))), 8) << x;
  }
}

}  // namespace
}  // namespace tandrel
