#include "outputs/label_layout.h"

#include <algorithm>
#include <cmath>

namespace {

// Upper right first, as labels usually sit; then the other diagonals and
// axes, then the directions between them.
const double angles_deg[] = {45, 0, 90, -45, 135, 180, -90, -135, 22.5, 67.5, -22.5, -67.5, 112.5, 157.5, -112.5, -157.5};

LabelBox around(const PlotPoint& p, double r) { return {p.x - r, p.y - r, p.x + r, p.y + r}; }

LabelBox grown(const LabelBox& b, double by) { return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by}; }

bool inside(const LabelBox& b, const LabelBox& area) {
  return b.x0 >= area.x0 && b.y0 >= area.y0 && b.x1 <= area.x1 && b.y1 <= area.y1;
}

double distance(const PlotPoint& p, const LabelBox& b) {
  const double dx = std::max({b.x0 - p.x, 0.0, p.x - b.x1});
  const double dy = std::max({b.y0 - p.y, 0.0, p.y - b.y1});
  return std::hypot(dx, dy);
}

}  // namespace

std::vector<LabelSpot> place_labels(const std::vector<LabelRequest>& labels, const LabelBox& area,
                                    double marker_radius, const std::vector<PlotPoint>& others,
                                    double other_radius) {
  const double gap = 2.0;  // between a label and what it must not touch
  std::vector<LabelBox> markers;
  for (const LabelRequest& l : labels) markers.push_back(around(l.at, marker_radius));
  std::vector<LabelBox> taken;
  std::vector<LabelSpot> spots(labels.size());
  const double reach = std::hypot(area.x1 - area.x0, area.y1 - area.y0);
  for (size_t i = 0; i < labels.size(); ++i) {
    const LabelRequest& l = labels[i];
    const double step = std::max(0.6 * l.height, 1.0);
    const int soft_rings = 3;  // how far a label goes to find a place that hides no other point
    LabelSpot best;
    int best_covered = -1;
    for (int ring = 0;; ++ring) {
      const double d = marker_radius + gap + ring * step;
      if (d > reach) break;
      for (double a : angles_deg) {
        const double rad = a * M_PI / 180.0;
        const PlotPoint c{l.at.x + std::cos(rad) * (d + l.width / 2), l.at.y + std::sin(rad) * (d + l.height / 2)};
        const LabelBox box{c.x - l.width / 2, c.y - l.height / 2, c.x + l.width / 2, c.y + l.height / 2};
        if (!inside(box, area)) continue;
        const LabelBox clear = grown(box, gap / 2);
        bool free = true;
        for (const LabelBox& m : markers) free = free && !clear.overlaps(m);
        for (const LabelBox& t : taken) free = free && !clear.overlaps(t);
        if (!free) continue;
        int covered = 0;
        for (const PlotPoint& o : others) covered += box.overlaps(around(o, other_radius));
        if (best_covered < 0 || covered < best_covered) {
          best_covered = covered;
          best.placed = true;
          best.centre = c;
          best.box = box;
        }
        if (covered == 0) break;
      }
      if (best_covered == 0 || (best_covered > 0 && ring >= soft_rings)) break;
    }
    if (best.placed) {
      best.leader = distance(l.at, best.box) > marker_radius + gap + 0.5 * step;
      taken.push_back(grown(best.box, gap / 2));
    }
    spots[i] = best;
  }
  return spots;
}
