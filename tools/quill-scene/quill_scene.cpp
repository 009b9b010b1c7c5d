// quill-scene: renders a small synthetic 3D scene seen by cameras on a horizontal line.
//
// Every view gets a planar 4:2:0 texture file and an 8-bit depth file (4:2:0 with grey
// chroma, as depth video is coded). The scene is a set of fronto-parallel textured
// surfaces at different distances that move over time in front of a far background.
// Depth samples use the usual inverse-depth quantisation between the near and far
// planes, so they are consistent with the cameras:
//   d = round(255 * (1/Z - 1/Zfar) / (1/Znear - 1/Zfar)).
// The tool also writes the camera parameter file, the texture and depth 3DV view files,
// per-frame translation/near/far files and two encoder configurations that code exactly
// these files. Output is deterministic.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct Options {
  int width = 176;
  int height = 144;
  int views = 2;
  int frames = 5;
  std::string out = ".";
};

constexpr double kZNear = 40.0;
constexpr double kZFar = 400.0;
constexpr double kBaseline = 4.0;  // distance between neighbouring cameras, scene units

struct Rgb {
  double r, g, b;
};

// One fronto-parallel surface: a rectangle (or a disc) at depth z whose centre moves
// linearly with the frame index. The background has an infinite extent.
struct Surface {
  double z;
  double cx, cy, vx, vy;  // centre at frame 0 and its motion per frame
  double half_w, half_h;  // half extents; a disc uses half_w as radius
  bool disc;
  bool infinite;
  int pattern;
};

const Surface kSurfaces[] = {
    {380.0, 0.0, 0.0, 0.6, 0.0, 0.0, 0.0, false, true, 0},
    {200.0, 30.0, -12.0, -1.5, 0.4, 45.0, 30.0, false, false, 1},
    {110.0, -18.0, 10.0, 1.2, -0.3, 14.0, 0.0, true, false, 2},
    {60.0, 6.0, 4.0, -0.5, 0.2, 6.0, 8.0, false, false, 3},
};

double frac(double v) { return v - std::floor(v); }

// Texture of a surface at surface-local coordinates (u, v).
Rgb surface_colour(int pattern, double u, double v) {
  switch (pattern) {
    case 0: {  // background: large soft checker with a colour ramp
      const int check = (static_cast<int>(std::floor(u / 40.0)) + static_cast<int>(std::floor(v / 40.0))) & 1;
      const double ramp = 0.5 + 0.5 * std::sin(u * 0.02);
      return {60 + 90 * ramp + 30.0 * check, 80 + 40.0 * check, 140 - 50 * ramp};
    }
    case 1: {  // stripes
      const double s = 0.5 + 0.5 * std::sin(u * 0.5 + v * 0.15);
      return {200 * s + 30, 120, 60 + 120 * (1 - s)};
    }
    case 2: {  // rings
      const double s = frac(std::sqrt(u * u + v * v) / 4.0) < 0.5 ? 1.0 : 0.0;
      return {230 * s + 20, 200 - 120 * s, 40};
    }
    default: {  // fine checker
      const int check = (static_cast<int>(std::floor(u / 2.0)) + static_cast<int>(std::floor(v / 2.0))) & 1;
      return {check ? 240.0 : 30.0, check ? 240.0 : 30.0, check ? 220.0 : 90.0};
    }
  }
}

uint8_t clip8(double v) {
  const long r = std::lround(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

struct Camera {
  double f, cx, cy, tx;  // focal length, principal point, horizontal position
};

Camera camera_of(const Options &o, int view) {
  return {o.width * 1.1, o.width / 2.0, o.height / 2.0, view * kBaseline};
}

// Renders frame t of one view: luma/chroma samples (full resolution RGB first) and depth.
void render(const Options &o, const Camera &cam, int t, std::vector<uint8_t> &tex, std::vector<uint8_t> &depth) {
  const int w = o.width, h = o.height;
  std::vector<Rgb> rgb(static_cast<size_t>(w) * h);
  std::vector<uint8_t> d(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double best_z = 1e30;
      Rgb colour{0, 0, 0};
      for (const Surface &s : kSurfaces) {
        // The pixel's ray meets the plane z = s.z at world (X, Y).
        const double X = (x + 0.5 - cam.cx) * s.z / cam.f + cam.tx;
        const double Y = (y + 0.5 - cam.cy) * s.z / cam.f;
        const double u = X - (s.cx + s.vx * t);
        const double v = Y - (s.cy + s.vy * t);
        bool hit = s.infinite;
        if (!hit) hit = s.disc ? (u * u + v * v <= s.half_w * s.half_w) : (std::fabs(u) <= s.half_w && std::fabs(v) <= s.half_h);
        if (hit && s.z < best_z) {
          best_z = s.z;
          colour = surface_colour(s.pattern, u, v);
        }
      }
      rgb[static_cast<size_t>(y) * w + x] = colour;
      d[static_cast<size_t>(y) * w + x] = clip8(255.0 * (1.0 / best_z - 1.0 / kZFar) / (1.0 / kZNear - 1.0 / kZFar));
    }
  }
  // BT.601 studio-range RGB to YCbCr, chroma averaged over 2x2 blocks.
  const int cw = w / 2, ch = h / 2;
  tex.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
  depth.assign(tex.size(), 128);
  uint8_t *Y = tex.data(), *U = Y + static_cast<size_t>(w) * h, *V = U + static_cast<size_t>(cw) * ch;
  for (int i = 0; i < w * h; ++i) {
    const Rgb &c = rgb[i];
    Y[i] = clip8(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0);
    depth[i] = d[i];
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        const Rgb &c = rgb[static_cast<size_t>(2 * y + k / 2) * w + 2 * x + k % 2];
        r += c.r / 4;
        g += c.g / 4;
        b += c.b / 4;
      }
      U[y * cw + x] = clip8(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
      V[y * cw + x] = clip8(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
    }
  }
}

FILE *open_out(const Options &o, const std::string &name, const char *mode) {
  const std::string path = o.out + "/" + name;
  FILE *f = std::fopen(path.c_str(), mode);
  if (!f) {
    std::fprintf(stderr, "quill-scene: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return f;
}

std::string texture_name(int v) { return "texture_v" + std::to_string(v) + ".yuv"; }
std::string depth_name(int v) { return "depth_v" + std::to_string(v) + ".yuv"; }

std::string coding_order(const Options &o) {
  std::string s;
  for (int v = 0; v < o.views; ++v) s += (v ? "-" : "") + std::to_string(v);
  return s;
}

void write_cameras(const Options &o) {
  FILE *f = open_out(o, "cameras.txt", "w");
  for (int v = 0; v < o.views; ++v) {
    const Camera c = camera_of(o, v);
    std::fprintf(f, "scene_cam%d\n", v);
    std::fprintf(f, "%.6f 0.000000 %.6f\n0.000000 %.6f %.6f\n0.000000 0.000000 1.000000\n", c.f, c.cx, c.f, c.cy);
    std::fprintf(f, "0.000000 0.000000\n");
    std::fprintf(f, "1.000000 0.000000 0.000000 %.6f\n0.000000 1.000000 0.000000 0.000000\n0.000000 0.000000 1.000000 0.000000\n\n", c.tx);
  }
  std::fclose(f);
}

void write_per_frame_files(const Options &o) {
  for (int v = 0; v < o.views; ++v) {
    const double values[3] = {camera_of(o, v).tx, kZNear, kZFar};
    const char *stems[3] = {"translation_v", "znear_v", "zfar_v"};
    for (int k = 0; k < 3; ++k) {
      FILE *f = open_out(o, stems[k] + std::to_string(v) + ".txt", "w");
      for (int t = 0; t < o.frames; ++t) std::fprintf(f, "%.6f\n", values[k]);
      std::fclose(f);
    }
  }
}

// Non-base views predict from the previous view in coding order at anchor and non-anchor pictures.
void write_view_section(FILE *f, const Options &o, int v, bool depth) {
  std::fprintf(f, "\nViewId %d\nInputFile %s\n", v, (depth ? depth_name(v) : texture_name(v)).c_str());
  if (v > 0) {
    // Anchor pictures predict from the other view only; later pictures from their own
    // view first, then from the other view.
    std::fprintf(f, "QPOffset 0\nReorderAtAnchor 1\nReorderAtNonAnchor 01\n");
    std::fprintf(f, "FwdAnchorRefs 1 %d\nBwdAnchorRefs 0\nFwdNonAnchorRefs 1 %d\nBwdNonAnchorRefs 0\n", v - 1, v - 1);
    std::fprintf(f, "VSPAtAnchor 0\nVSPAtNonAnchor 0\n");
  }
  if (depth) {
    std::fprintf(f, "ZNear %.6f\nZFar %.6f\nCameraName scene_cam%d\n", kZNear, kZFar, v);
    std::fprintf(f, "TanslationFile translation_v%d.txt\nZNearFile znear_v%d.txt\nZFarFile zfar_v%d.txt\n", v, v, v);
  }
  (void)o;
}

void write_view_files(const Options &o) {
  for (int depth = 0; depth < 2; ++depth) {
    FILE *f = open_out(o, depth ? "views_depth.cfg" : "views_texture.cfg", "w");
    std::fprintf(f, "# 3DV view file of the %s layer, written by quill-scene\n", depth ? "depth" : "texture");
    std::fprintf(f, "ViewCodingOrder %s\n", coding_order(o).c_str());
    if (depth) std::fprintf(f, "AcquisitionIdc 1\nCameraOrder %s\nCameraParameterFile cameras.txt\n", coding_order(o).c_str());
    for (int v = 0; v < o.views; ++v) write_view_section(f, o, v, depth != 0);
    std::fclose(f);
  }
}

void write_encoder_configs(const Options &o) {
  std::string joint;
  for (int v = 0; v < o.views; ++v) joint += "T" + std::to_string(v) + "D" + std::to_string(v);
  for (int depth = 0; depth < 2; ++depth) {
    FILE *f = open_out(o, depth ? "encoder_depth.cfg" : "encoder_texture.cfg", "w");
    std::fprintf(f, "# %s layer configuration for the quill-scene sample, written by quill-scene\n", depth ? "Depth" : "Texture");
    std::fprintf(f, "InputFile = \"%s\"\n", (depth ? depth_name(0) : texture_name(0)).c_str());
    std::fprintf(f, "FramesToBeEncoded = %d\nFrameRate = 30.0\n", o.frames);
    std::fprintf(f, "SourceWidth = %d\nSourceHeight = %d\n", o.width, o.height);
    std::fprintf(f, "OutputWidth = %d\nOutputHeight = %d\n", o.width, o.height);
    std::fprintf(f, "OriginalWidth = %d\nOriginalHeight = %d\n", o.width, o.height);
    std::fprintf(f, "NumberOfViews = %d\n", o.views);
    std::fprintf(f, "3DVConfigFile = \"%s\"\n", depth ? "views_depth.cfg" : "views_texture.cfg");
    std::fprintf(f, "ReconFile1 = \"%s\"\n", depth ? "rec_depth.yuv" : "rec_texture.yuv");
    // Texture plus depth coding runs with rate-distortion optimisation and EPZS motion
    // search; texture uses the multiview profile, depth the multiview-plus-depth one.
    std::fprintf(f, "ProfileIDC = %d\nRDOptimization = 1\nSearchMode = 3\n", depth ? 138 : 118);
    // Depth is coded without the view-synthesis distortion (the depth table's
    // default is on).
    if (depth) std::fprintf(f, "ViewSynRDO = 0\n");
    if (!depth) {
      std::fprintf(f, "OutputFile = \"stream.264\"\n");
      std::fprintf(f, "3DVCoding = 1\n3DVCodingOrder = \"%s\"\n", joint.c_str());
    }
    std::fclose(f);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quill-scene [--width W] [--height H] [--views N] [--frames N] [--out DIR]\n"
               "  W and H are multiples of 16; 1 <= N views <= 16.\n");
  std::exit(2);
}

int int_arg(const char *s) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 1 || v > 100000) usage();
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--width") o.width = int_arg(argv[++i]);
    else if (a == "--height") o.height = int_arg(argv[++i]);
    else if (a == "--views") o.views = int_arg(argv[++i]);
    else if (a == "--frames") o.frames = int_arg(argv[++i]);
    else if (a == "--out") o.out = argv[++i];
    else usage();
  }
  if (o.width % 16 || o.height % 16 || o.views > 16) usage();
  // The output folder and its parents are made here, so that a fresh path works as given.
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec) {
    std::fprintf(stderr, "quill-scene: cannot create %s: %s\n", o.out.c_str(), ec.message().c_str());
    return 1;
  }

  std::vector<uint8_t> tex, depth;
  for (int v = 0; v < o.views; ++v) {
    const Camera cam = camera_of(o, v);
    FILE *ft = open_out(o, texture_name(v), "wb");
    FILE *fd = open_out(o, depth_name(v), "wb");
    for (int t = 0; t < o.frames; ++t) {
      render(o, cam, t, tex, depth);
      std::fwrite(tex.data(), 1, tex.size(), ft);
      std::fwrite(depth.data(), 1, depth.size(), fd);
    }
    std::fclose(ft);
    std::fclose(fd);
  }
  write_cameras(o);
  write_per_frame_files(o);
  write_view_files(o);
  write_encoder_configs(o);
  return 0;
}
