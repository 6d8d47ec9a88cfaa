// Frames of the simulated desktop: a display is its background colour with
// every on-screen window drawn back to front as a filled rectangle of its
// colour; a window capture is that window alone. A pixel takes the colour of
// what covers its centre, so edges land where the platform's would at any
// backing scale.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

namespace {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

Rgb parseColor(const std::string& hex) {
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint8_t>(std::strtoul(hex.substr(at, 2).c_str(), nullptr, 16));
  };
  if (hex.size() != 7) return Rgb{};
  return Rgb{byte(1), byte(3), byte(5)};
}

// Draws into an image that shows `region` (points) at its pixel size.
class Canvas {
 public:
  Canvas(Image& image, const Rect& region) : image_(image), region_(region) {
    sx_ = region.size.width > 0 ? image.width / region.size.width : 1;
    sy_ = region.size.height > 0 ? image.height / region.size.height : 1;
  }

  void fill(const Rect& r, Rgb c) {
    const int x0 = edge(r.minX() - region_.minX(), sx_, image_.width);
    const int x1 = edge(r.maxX() - region_.minX(), sx_, image_.width);
    const int y0 = edge(r.minY() - region_.minY(), sy_, image_.height);
    const int y1 = edge(r.maxY() - region_.minY(), sy_, image_.height);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* row =
          image_.rgba.data() + (static_cast<std::size_t>(y) * image_.width + x0) * 4;
      for (int x = x0; x < x1; ++x, row += 4) {
        row[0] = c.r;
        row[1] = c.g;
        row[2] = c.b;
        row[3] = 255;
      }
    }
  }

 private:
  // The first pixel whose centre lies at or beyond `points`.
  static int edge(double points, double scale, int limit) {
    const double e = std::ceil(points * scale - 0.5);
    return static_cast<int>(std::clamp(e, 0.0, static_cast<double>(limit)));
  }

  Image& image_;
  const Rect region_;
  double sx_ = 1, sy_ = 1;
};

constexpr double kCursorSize = 4;  // points; the mark's top left is the pointer's hot spot

}  // namespace

Image renderFrame(World& world, const ContentFilter& filter,
                  const StreamConfiguration& configuration) {
  Image image;
  image.width = configuration.width;
  image.height = configuration.height;
  image.rgba.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);

  Rect region;
  if (filter.kind == ContentFilter::Kind::window) {
    Window* w = world.window(filter.window);
    if (!w) return image;
    region = w->bounds;
    Canvas(image, region).fill(region, parseColor(w->color));
  } else {
    const Display* display = nullptr;
    for (const Display& d : world.model.displays)
      if (d.id == filter.display) display = &d;
    if (!display) return image;
    region = display->frame;
    Canvas canvas(image, region);
    canvas.fill(region, parseColor(display->background));
    std::vector<Window*> order = world.windowsFrontToBack();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const Window& w = **it;
      if (!world.isOnScreen(w) || !w.bounds.intersects(region)) continue;
      if (std::find(filter.excludedWindows.begin(), filter.excludedWindows.end(), w.number) !=
          filter.excludedWindows.end())
        continue;
      canvas.fill(w.bounds, parseColor(w.color));
    }
  }
  if (configuration.showsCursor) {
    Canvas(image, region)
        .fill(Rect::make(world.cursor.x, world.cursor.y, kCursorSize, kCursorSize), Rgb{0, 0, 0});
  }
  return image;
}

}  // namespace torvix::platform::sim
