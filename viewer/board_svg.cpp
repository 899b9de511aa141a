#include "board_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "board_items.h"

namespace kalp::view {

namespace {

struct LayerStyle {
  std::uint8_t layer;
  const char* colour;
  const char* opacity;
  const char* label;
};

// In drawing order: the edge beneath everything, the bottom of the stack
// first, pads and vias over the tracks that end at them.
constexpr LayerStyle kLayerStyles[] = {
    {kEdgeLayer, "#1a1a1a", "1", "board edge"},
    {8, "#9467bd", "0.85", "component layer"},
    {6, "#1f77b4", "0.6", "copper"},
    {1, "#d62728", "0.6", "copper"},
    {13, "#c98a00", "0.85", "pads on both sides"},
    {7, "#2ca02c", "0.85", "component layer"},
};
constexpr std::size_t kViasAfter = 5;  // the vias group follows the first five, up to layer 13
constexpr LayerStyle kOtherLayer = {0, "#7f7f7f", "0.7", ""};
constexpr const char* kViaColour = "#008b8b";
constexpr const char* kViaOpacity = "0.9";
constexpr const char* kHoleColour = "#ffffff";

// The picture's frame in pixels.
constexpr double kBoardWidthPx = 1400;
constexpr double kBoardHeightPx = 1000;
constexpr double kMarginPx = 20;
constexpr double kLegendGapPx = 30;
constexpr double kLegendWidthPx = 300;
constexpr double kLegendRowPx = 24;
constexpr double kLegendFontPx = 14;

// How much of its smaller side an octagonal pad's corner cut takes.
constexpr double kOctagonCut = 0.2929;

// A text's box, as a browser lays it out: a monospace character advances
// about 0.6 of the font size (DejaVu Sans Mono 0.602, Liberation Mono 0.6),
// and its line reaches above and below its baseline by the font's ascent
// and descent, together more than the size itself. The box errs on the large
// side, so that no text's box reaches past the picture's edge.
constexpr double kCharWidth = 0.62;
constexpr double kAscent = 1.0;
constexpr double kDescent = 0.3;
constexpr std::string_view kEmptyText = "*?*";  // what the file shows for a text of 0 characters

// The one number formatter of the picture: `decimals` fixed decimals without
// their trailing zeros, "-0" as "0". snprintf rather than to_chars, whose
// floating-point form not every C++ library has, so that every build writes
// the same picture.
void put_fixed(std::string& out, double v, int decimals) {
  char buf[352];  // the longest double in %f form, with its decimals
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    out += '0';
    return;
  }
  std::string_view s(buf, static_cast<std::size_t>(n));
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  if (s == "-0") s = "0";
  out += s;
}

// Sizes are whole units, their halves and quarters, and a via's ring eighths: three decimals keep them exact.
void put_num(std::string& out, double v) { put_fixed(out, v, 3); }

// The board's scale: nine decimals keep a board of 65535 units within a
// thousandth of a pixel.
constexpr int kScaleDecimals = 9;

/// Two numbers with a blank between them, as viewBox, translate and rotate take them.
void put_pair(std::string& out, double a, double b) {
  put_num(out, a);
  out += ' ';
  put_num(out, b);
}

void attr(std::string& out, const char* name, double v) {
  out += ' ';
  out += name;
  out += "=\"";
  put_num(out, v);
  out += '"';
}

// By Kind, in the order of its values.
constexpr const char* kClassNames[] = {"track", "edge", "outline", "pad", "via", "comp-text", "free-text"};

const char* class_of(Kind kind) { return kClassNames[static_cast<std::size_t>(kind)]; }

/// The quarter turns of a text: the two low bits of its direction code.
int quarter_turns(const TRAX_STRING& s) { return s.dir & 3; }

std::size_t shown_chars(const Text& t) { return t.count == 0 ? kEmptyText.size() : t.count; }

/// The area that everything drawn covers, in file units.
using Box = TraxBox<double>;

struct Measure {
  Box& box;
  void operator()(const TRAX_LINE& l, Kind) {
    box.take(l.xy1.x, l.xy1.y, l.width / 2.0, l.width / 2.0);
    box.take(l.xy2.x, l.xy2.y, l.width / 2.0, l.width / 2.0);
  }
  void operator()(const TRAX_PAD& p) { box.take(p.xy.x, p.xy.y, p.xy_size.x / 2.0, p.xy_size.y / 2.0); }
  void operator()(const TRAX_VIA& v) { box.take(v.xy.x, v.xy.y, v.R / 2.0, v.R / 2.0); }
  void operator()(const Text& t) {
    // From the start of its baseline, along the text and up from it, turned
    // clockwise as the picture shows it (y grows upward in the file).
    const double length = kCharWidth * t.attrs.size * static_cast<double>(shown_chars(t));
    const double up = kAscent * t.attrs.size, down = kDescent * t.attrs.size;
    const double x = t.attrs.xy.x, y = t.attrs.xy.y;
    const auto span = [&](double x0, double x1, double y0, double y1) {
      box.take((x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2);
    };
    switch (quarter_turns(t.attrs)) {
      case 0: span(x, x + length, y - down, y + up); break;
      case 1: span(x - down, x + up, y - length, y); break;
      case 2: span(x - length, x, y - up, y + down); break;
      default: span(x - up, x + down, y, y + length); break;
    }
  }
};

/// Draws each object into the buffer of its layer, in picture coordinates:
/// x from the box's left, y down from the box's top.
struct Draw {
  double left, top;
  std::map<std::uint8_t, std::string>& layers;
  std::string& vias;

  double px(std::uint16_t x) const { return x - left; }
  double py(std::uint16_t y) const { return top - y; }

  void operator()(const TRAX_LINE& l, Kind kind) {
    std::string& out = layers[l.lay];
    out += "<line class=\"";
    out += class_of(kind);
    out += '"';
    attr(out, "x1", px(l.xy1.x));
    attr(out, "y1", py(l.xy1.y));
    attr(out, "x2", px(l.xy2.x));
    attr(out, "y2", py(l.xy2.y));
    attr(out, "stroke-width", l.width);
    out += "/>\n";
  }

  void operator()(const TRAX_PAD& p) {
    std::string& out = layers[p.lay];
    const double cx = px(p.xy.x), cy = py(p.xy.y);
    const double w = p.xy_size.x, h = p.xy_size.y;
    if (p.type == 1 && w == h) {
      out += "<circle class=\"pad\"";
      attr(out, "cx", cx);
      attr(out, "cy", cy);
      attr(out, "r", w / 2);
    } else if (p.type == 1) {
      out += "<ellipse class=\"pad\"";
      attr(out, "cx", cx);
      attr(out, "cy", cy);
      attr(out, "rx", w / 2);
      attr(out, "ry", h / 2);
    } else if (p.type == 3) {
      // The octagon: a rectangle with each corner cut by 1 - 1/sqrt(2) of
      // the smaller side, as the KiCad board has it.
      const double c = kOctagonCut * std::min(w, h);
      const double l = cx - w / 2, r = cx + w / 2, t = cy - h / 2, b = cy + h / 2;
      const double points[][2] = {{l + c, t}, {r - c, t}, {r, t + c}, {r, b - c},
                                  {r - c, b}, {l + c, b}, {l, b - c}, {l, t + c}};
      out += "<polygon class=\"pad\" points=\"";
      for (std::size_t i = 0; i < std::size(points); ++i) {
        if (i != 0) out += ' ';
        put_num(out, points[i][0]);
        out += ',';
        put_num(out, points[i][1]);
      }
      out += '"';
    } else {
      // Shape 4 is the rounded rectangle; 2 and every unknown shape a plain one.
      out += "<rect class=\"pad\"";
      attr(out, "x", cx - w / 2);
      attr(out, "y", cy - h / 2);
      attr(out, "width", w);
      attr(out, "height", h);
      if (p.type == 4) attr(out, "rx", std::min(w, h) / 4);
    }
    out += "/>\n";
    if (p.r != 0) {
      out += "<circle class=\"drill\"";
      attr(out, "cx", cx);
      attr(out, "cy", cy);
      attr(out, "r", p.r / 2.0);
      out += " fill=\"";
      out += kHoleColour;
      out += "\"/>\n";
    }
  }

  void operator()(const TRAX_VIA& v) {
    // A ring of outer diameter R around the drill, or around a quarter of R
    // when the drill is not given.
    const double outer = v.R / 2.0;
    const double inner = v.r != 0 && v.r < v.R ? v.r / 2.0 : v.R / 4.0;
    vias += "<circle class=\"via\"";
    attr(vias, "cx", px(v.xy.x));
    attr(vias, "cy", py(v.xy.y));
    attr(vias, "r", (outer + inner) / 2);
    attr(vias, "stroke-width", outer - inner);
    vias += "/>\n";
  }

  void operator()(const Text& t) {
    std::string& out = layers[t.attrs.lay];
    const double x = px(t.attrs.xy.x), y = py(t.attrs.xy.y);
    out += "<text class=\"";
    out += class_of(t.kind);
    out += '"';
    attr(out, "x", x);
    attr(out, "y", y);
    attr(out, "font-size", t.attrs.size);
    // The anchor is the start of the text's baseline, as on the KiCad board.
    if (const int turns = quarter_turns(t.attrs); turns != 0) {
      out += " transform=\"rotate(";
      put_num(out, 90 * turns);
      out += ' ';
      put_pair(out, x, y);
      out += ")\"";
    }
    out += '>';
    if (t.count == 0) {
      out += kEmptyText;
    } else {
      append_xml_text(out, t.chars, t.count);
    }
    out += "</text>\n";
  }
};

void group_open(std::string& out, std::uint8_t layer, const LayerStyle& style) {
  out += "<g id=\"layer-" + std::to_string(layer) + "\" fill=\"" + style.colour + "\" stroke=\"" + style.colour +
         "\" stroke-width=\"0\" stroke-linecap=\"round\" opacity=\"" + style.opacity + "\">\n";
}

/// One group of the picture: a layer, or the vias.
struct Group {
  std::optional<std::uint8_t> layer;  // nothing for the vias
  const LayerStyle* style;            // nothing for the vias
};

std::string label_of(const Group& g) {
  if (!g.layer) return "vias";
  std::string label = "layer " + std::to_string(*g.layer);
  if (g.style != &kOtherLayer) label += std::string(": ") + g.style->label;
  return label;
}

void legend(std::string& out, const std::vector<Group>& rows, double x) {
  out += "<g id=\"legend\" font-size=\"";
  put_num(out, kLegendFontPx);
  out += "\" text-anchor=\"start\">\n<text";
  attr(out, "x", x);
  attr(out, "y", kMarginPx + kLegendRowPx / 2);
  out += " dominant-baseline=\"central\" font-weight=\"bold\">Layers</text>\n";
  double y = kMarginPx + kLegendRowPx * 1.5;
  for (const Group& row : rows) {
    if (!row.layer) {
      out += "<circle";
      attr(out, "cx", x + 14);
      attr(out, "cy", y);
      out += " r=\"5\" fill=\"none\" stroke=\"";
      out += kViaColour;
      out += "\" stroke-width=\"4\"/>\n";
    } else if (row.style->layer == kEdgeLayer) {
      out += "<line";
      attr(out, "x1", x);
      attr(out, "y1", y);
      attr(out, "x2", x + 28);
      attr(out, "y2", y);
      out += " stroke=\"" + std::string(row.style->colour) + "\" stroke-width=\"2\"/>\n";
    } else {
      out += "<rect";
      attr(out, "x", x);
      attr(out, "y", y - 7);
      out += " width=\"28\" height=\"14\" fill=\"" + std::string(row.style->colour) + "\" opacity=\"" +
             row.style->opacity + "\"/>\n";
    }
    out += "<text";
    attr(out, "x", x + 38);
    attr(out, "y", y);
    out += " dominant-baseline=\"central\">" + label_of(row) + "</text>\n";
    y += kLegendRowPx;
  }
  out += "</g>\n";
}

}  // namespace

void append_xml_text(std::string& out, const std::uint8_t* chars, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t c = chars[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20) {
          // U+2400 + c, the control picture of the byte.
          out += "\xE2\x90";
          out += static_cast<char>(0x80 + c);
        } else if (c == 0x7f) {
          out += "\xE2\x90\xA1";  // U+2421, the picture of DELETE
        } else if (c > 0x7f) {
          out += "\xEF\xBF\xBD";  // U+FFFD: the file does not say which code page it was
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void write_svg(const TraxBoard& board, TraxSink& out, std::string_view title) {
  Box box;
  for_each_item(board, Measure{box});
  if (box.empty) box = Box{0, 1000, 0, 1000, false};
  // A whole number of units, so that positions stay as exact as the file.
  const double pad = std::ceil(std::max(box.max_x - box.min_x, box.max_y - box.min_y) / 50) + 1;
  box.min_x -= pad, box.max_x += pad, box.min_y -= pad, box.max_y += pad;
  const double width = box.max_x - box.min_x, height = box.max_y - box.min_y;
  const double scale = std::min(kBoardWidthPx / width, kBoardHeightPx / height);

  std::map<std::uint8_t, std::string> layers;
  std::string vias;
  for_each_item(board, Draw{box.min_x, box.max_y, layers, vias});

  // The drawing order: the known layers, the vias among them, then any other layer by number.
  std::vector<Group> groups;
  for (std::size_t i = 0; i < std::size(kLayerStyles); ++i) {
    if (layers.count(kLayerStyles[i].layer) != 0) groups.push_back({kLayerStyles[i].layer, &kLayerStyles[i]});
    if (i + 1 == kViasAfter && !vias.empty()) groups.push_back({std::nullopt, nullptr});
  }
  for (const auto& [layer, items] : layers) {
    const bool known = std::any_of(std::begin(kLayerStyles), std::end(kLayerStyles),
                                   [layer = layer](const LayerStyle& s) { return s.layer == layer; });
    if (!known) groups.push_back({layer, &kOtherLayer});
  }

  const double board_w = width * scale, board_h = height * scale;
  const double legend_x = kMarginPx + board_w + kLegendGapPx;
  const double legend_h = kLegendRowPx * static_cast<double>(groups.size() + 1);
  const double svg_w = std::ceil(legend_x + kLegendWidthPx);
  const double svg_h = std::ceil(std::max(board_h, legend_h) + 2 * kMarginPx);

  // The picture takes the size of its window (or the element it is put in),
  // kept in proportion by the viewBox.
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" "
      "height=\"100%\"";
  head += " viewBox=\"0 0 ";
  put_pair(head, svg_w, svg_h);
  head += "\" font-family=\"monospace\" text-anchor=\"start\" xml:space=\"preserve\">\n<title>";
  append_xml_text(head, reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
  head += "</title>\n<rect";
  attr(head, "width", svg_w);
  attr(head, "height", svg_h);
  head += " fill=\"#ffffff\"/>\n<g id=\"board\" transform=\"translate(";
  put_pair(head, kMarginPx, kMarginPx);
  head += ") scale(";
  put_fixed(head, scale, kScaleDecimals);
  head += ")\">\n";
  out.write(head);

  for (const Group& g : groups) {
    std::string open;
    if (!g.layer) {
      open =
          std::string("<g id=\"vias\" fill=\"none\" stroke=\"") + kViaColour + "\" opacity=\"" + kViaOpacity + "\">\n";
      out.write(open);
      out.write(vias);
    } else {
      group_open(open, *g.layer, *g.style);
      out.write(open);
      out.write(layers[*g.layer]);
    }
    out.write("</g>\n");
  }
  // The legend lists the layers by number, the vias after them.
  std::vector<Group> rows = groups;
  std::stable_sort(rows.begin(), rows.end(), [](const Group& a, const Group& b) {
    return a.layer && (!b.layer || *a.layer < *b.layer);
  });
  std::string tail = "</g>\n";
  legend(tail, rows, legend_x);
  tail += "</svg>\n";
  out.write(tail);
}

}  // namespace kalp::view
