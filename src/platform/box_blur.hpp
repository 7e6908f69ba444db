// A Gaussian blur made of three box blurs, for pictures the page shows still
// instead of having the engine filter them on every frame.
#pragma once

#include <cstdint>

namespace tandrel {

// Blurs a 32-bit pixel buffer (four 8-bit channels per pixel, rows `stride`
// bytes apart) in place, as a Gaussian of standard deviation `sigma` pixels
// would: three box passes each way, sized as graphics engines size them.
// Pixels past an edge repeat the edge, so the borders do not darken.
void box_blur_rgba(std::uint8_t* pixels, int width, int height, int stride, double sigma);

// The three box sizes for `sigma`, each as how far the box reaches left (or
// up) and right (or down) of the pixel it writes.
struct BoxReach {
  int before = 0, after = 0;
};
struct BoxPasses {
  BoxReach pass[3];
};
BoxPasses box_passes(double sigma);

}  // namespace tandrel
