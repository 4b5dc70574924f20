// Where the numbers of a plot's marked points go so that no two labels
// overlap and no label hides a marked point: each label is tried at growing
// distances around its point and takes the nearest free place, in the order
// given, so that the first (rank 1) lands nearest its point. Pixels, y up.
#pragma once

#include <vector>

struct PlotPoint {
  double x = 0.0, y = 0.0;
};

struct LabelBox {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
  bool overlaps(const LabelBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

struct LabelSpot {
  bool placed = false;  // false: no free place anywhere in the area
  PlotPoint centre;
  LabelBox box;
  bool leader = false;  // away from its point: a line joins them
};

// labels: each label's point and the width and height of its box.
// marker_radius: of the marked points (every label's point is one);
// others: the plot's other points, of radius other_radius, which a label
// may cover when no place nearby is free of them. Every placed box lies
// inside area.
struct LabelRequest {
  PlotPoint at;
  double width = 0.0, height = 0.0;
};
std::vector<LabelSpot> place_labels(const std::vector<LabelRequest>& labels, const LabelBox& area,
                                    double marker_radius, const std::vector<PlotPoint>& others,
                                    double other_radius);
