// The page behind a dialog as a still picture: the view's visible part taken
// once while the page's open layers step aside, blurred off the main thread
// and handed back as a data address. Filtering the backdrop live instead costs
// the engine a blur on every frame when it composites in software.
#include "webkit_shell_impl.hpp"

#include "box_blur.hpp"
#include "json.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace tandrel {

namespace {

// The blur's standard deviation in CSS pixels.
constexpr double kBlurRadius = 4.0;

struct BackdropJob {
  std::function<void(Result<std::string>)> reply;
  cairo_surface_t* surface = nullptr;
  int css_width = 0, css_height = 0;
  ~BackdropJob() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// The picture as an image surface of our own: the engine's may be another
// kind, or a read-only view of memory shared with the web process.
cairo_surface_t* own_copy(cairo_surface_t* s) {
  int w = 0, h = 0;
  if (cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE) {
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
  } else {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_t* probe = cairo_create(s);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(s, &sx, &sy);
    w = static_cast<int>(std::lround((x2 - x1) * sx));
    h = static_cast<int>(std::lround((y2 - y1) * sy));
  }
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
  // Pixel for pixel, whatever scale the engine's surface declares.
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(s, &sx, &sy);
  cairo_t* cr = cairo_create(image);
  cairo_scale(cr, sx, sy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return image;
}

Result<std::string> blurred_picture(BackdropJob& job) {
  cairo_surface_t* image = job.surface;
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  if (!data || width <= 0 || height <= 0 || job.css_width <= 0) return fail("无法生成背景图");
  // Device pixels per CSS pixel: the blur reaches as far on a HiDPI screen.
  const double scale = static_cast<double>(width) / job.css_width;
  box_blur_rgba(data, width, height, stride, kBlurRadius * scale);

  // Premultiplied BGRA in memory order (little-endian ARGB32), laid over white
  // where the page is not opaque.
  const int rgb_stride = width * 3;
  std::unique_ptr<guchar[]> rgb(new guchar[static_cast<std::size_t>(rgb_stride) * height]);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    guchar* out = rgb.get() + static_cast<std::size_t>(y) * rgb_stride;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = in[x];
      const unsigned a = p >> 24;
      out[3 * x] = static_cast<guchar>(std::min(255u, ((p >> 16) & 0xff) + 255 - a));
      out[3 * x + 1] = static_cast<guchar>(std::min(255u, ((p >> 8) & 0xff) + 255 - a));
      out[3 * x + 2] = static_cast<guchar>(std::min(255u, (p & 0xff) + 255 - a));
    }
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.get(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, rgb_stride, nullptr, nullptr);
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
  job->surface = own_copy(shot);
  cairo_surface_destroy(shot);
  // The blur and the encoding take tens of milliseconds: not on the thread
  // that paints every window.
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
