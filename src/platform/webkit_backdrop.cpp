// The page behind a dialog as a still picture: the view's visible part taken
// once while the page's open layers step aside, blurred at half size off the
// main thread and handed back at full size as a data address.
// Filtering the backdrop live instead costs the engine a blur on every frame
// when it composites in software.
#include "webkit_shell_impl.hpp"

#include "box_blur.hpp"
#include "json.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tandrel {

namespace {

// The blur's standard deviation in CSS pixels.
constexpr double kBlurRadius = 4.0;

struct BackdropJob {
  std::function<void(Result<std::string>)> reply;
  // The picture at half the view's device pixels, premultiplied ARGB32, and
  // the view's own size in device pixels.
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  int full_width = 0, full_height = 0;
  int css_width = 0, css_height = 0;
};

// The engine's picture as an image surface to read: its own when it is one
// (a view of memory the web process shared, read before it is let go), else
// a copy painted pixel for pixel, whatever scale the surface declares.
cairo_surface_t* readable(cairo_surface_t* s) {
  if (cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE &&
      (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32 || cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24))
    return cairo_surface_reference(s);
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_t* probe = cairo_create(s);
  cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
  cairo_destroy(probe);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(s, &sx, &sy);
  const int w = static_cast<int>(std::lround((x2 - x1) * sx));
  const int h = static_cast<int>(std::lround((y2 - y1) * sy));
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
  cairo_t* cr = cairo_create(image);
  cairo_scale(cr, sx, sy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return image;
}

// Halves the picture, each pixel the mean of the 2×2 it stands for (an odd
// last row or column repeats). The blur hides the detail a half-size picture
// loses, and works on a quarter of the pixels. Only this step reads the
// engine's memory.
void take_half(BackdropJob& job, cairo_surface_t* s) {
  cairo_surface_t* image = readable(s);
  cairo_surface_flush(image);
  const int w = cairo_image_surface_get_width(image);
  const int h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const bool opaque = cairo_image_surface_get_format(image) == CAIRO_FORMAT_RGB24;
  if (data && w > 0 && h > 0) {
    job.full_width = w;
    job.full_height = h;
    job.width = (w + 1) / 2;
    job.height = (h + 1) / 2;
    job.pixels.resize(static_cast<std::size_t>(job.width) * job.height);
    for (int y = 0; y < job.height; ++y) {
      const auto* a = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(2 * y) * stride);
      const auto* b = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(std::min(2 * y + 1, h - 1)) * stride);
      std::uint32_t* out = job.pixels.data() + static_cast<std::size_t>(y) * job.width;
      for (int x = 0; x < job.width; ++x) {
        const int x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
        // Two channels a lane: four sums of at most 1020 each fit 16 bits.
        constexpr std::uint32_t kLanes = 0x00ff00ff;
        const std::uint32_t even = (a[x0] & kLanes) + (a[x1] & kLanes) + (b[x0] & kLanes) + (b[x1] & kLanes);
        const std::uint32_t odd =
            ((a[x0] >> 8) & kLanes) + ((a[x1] >> 8) & kLanes) + ((b[x0] >> 8) & kLanes) + ((b[x1] >> 8) & kLanes);
        const std::uint32_t mean = (((even + 0x00020002) >> 2) & kLanes) | ((((odd + 0x00020002) >> 2) & kLanes) << 8);
        out[x] = opaque ? (mean | 0xff000000u) : mean;
      }
    }
  }
  cairo_surface_destroy(image);
}

Result<std::string> blurred_picture(BackdropJob& job) {
  const int width = job.width;
  const int height = job.height;
  if (job.pixels.empty() || width <= 0 || height <= 0 || job.css_width <= 0) return fail("无法生成背景图");
  auto* data = reinterpret_cast<std::uint8_t*>(job.pixels.data());
  const int stride = width * 4;
  // Picture pixels per CSS pixel: the blur reaches as far on any screen.
  const double scale = static_cast<double>(width) / job.css_width;
  box_blur_rgba(data, width, height, stride, kBlurRadius * scale);

  // Back to the view's own pixels as RGB, each channel the 3:1 blend of the
  // two nearest half-size pixels each way (a bilinear doubling), laid over
  // white where the page is not opaque. The page then draws the picture one to
  // one: a stretched one cost every later frame behind the dialog a scaling
  // (a blinking caret's frame took twice as long).
  const int full_width = job.full_width, full_height = job.full_height;
  const int rgb_stride = full_width * 3;
  std::unique_ptr<guchar[]> rgb(new guchar[static_cast<std::size_t>(rgb_stride) * full_height]);
  // One row blended up or down, four times each channel (B, G, R, A in memory
  // order), with the edge pixel repeated on either side.
  std::vector<std::uint16_t> blend(static_cast<std::size_t>(width + 2) * 4);
  for (int y = 0; y < full_height; ++y) {
    const int near = std::min(y / 2, height - 1);
    const int far = std::clamp(y % 2 ? near + 1 : near - 1, 0, height - 1);
    const auto* a = reinterpret_cast<const std::uint8_t*>(job.pixels.data() + static_cast<std::size_t>(near) * width);
    const auto* b = reinterpret_cast<const std::uint8_t*>(job.pixels.data() + static_cast<std::size_t>(far) * width);
    std::uint16_t* row = blend.data() + 4;
    for (int k = 0; k < 4 * width; ++k) row[k] = static_cast<std::uint16_t>(3 * a[k] + b[k]);
    for (int c = 0; c < 4; ++c) {
      row[c - 4] = row[c];
      row[4 * width + c] = row[4 * (width - 1) + c];
    }
    guchar* out = rgb.get() + static_cast<std::size_t>(y) * rgb_stride;
    // Sixteen times each channel, rounded back; `q` is the farther pixel.
    auto put = [](guchar* o, const std::uint16_t* p, const std::uint16_t* q) {
      const unsigned white = 255 - ((3u * p[3] + q[3] + 8) >> 4);
      o[0] = static_cast<guchar>(std::min(255u, ((3u * p[2] + q[2] + 8) >> 4) + white));
      o[1] = static_cast<guchar>(std::min(255u, ((3u * p[1] + q[1] + 8) >> 4) + white));
      o[2] = static_cast<guchar>(std::min(255u, ((3u * p[0] + q[0] + 8) >> 4) + white));
    };
    for (int x = 0; x < full_width; ++x) {
      const std::uint16_t* p = row + 4 * (x / 2);
      put(out + 3 * x, p, x % 2 ? p + 4 : p - 4);
    }
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.get(), GDK_COLORSPACE_RGB, FALSE, 8, full_width, full_height, rgb_stride, nullptr, nullptr);
  gchar* jpeg = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // A blurred picture has no edges for the compression to smear.
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &jpeg, &size, "jpeg", &error, "quality", "90", nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::cerr << "tandrel: backdrop picture not encoded: " << webkit_detail::gerror_text(error) << "\n";
    return fail("无法生成背景图");
  }
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(jpeg), size);
  g_free(jpeg);
  json answer = {{"picture", std::string("data:image/jpeg;base64,") + base64},
                 {"width", job.css_width},
                 {"height", job.css_height}};
  g_free(base64);
  return answer.dump();
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BackdropJob> job(static_cast<BackdropJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!shot) {
    std::cerr << "tandrel: backdrop picture not taken: " << webkit_detail::gerror_text(error) << "\n";
    job->reply(fail("无法生成背景图"));
    return;
  }
  take_half(*job, shot);
  cairo_surface_destroy(shot);
  // The blur and the encoding take milliseconds even at half size: not on
  // the thread that paints every window.
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<BackdropJob*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer p, GCancellable*) {
    auto* j = static_cast<BackdropJob*>(p);
    try {
      j->reply(blurred_picture(*j));
    } catch (const std::exception& e) {
      j->reply(fail(e.what()));
    }
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

void ShellCallbacks::take_backdrop(Window* w, std::function<void(Result<std::string>)> reply) {
  auto job = std::make_unique<BackdropJob>();
  job->reply = std::move(reply);
  job->css_width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
  job->css_height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
  // The web process handles these three in the order sent: the page sets its
  // open layers aside, the picture is painted without them, and they return.
  w->shell->emit(w->label, "backdrop-taking", true);
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, job.release());
  w->shell->emit(w->label, "backdrop-taking", false);
}

}  // namespace tandrel
