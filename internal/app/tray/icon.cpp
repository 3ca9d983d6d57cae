/*
 * Draws the logo, marks it with a coloured status dot and packs the result as an icon file.
 * DrawLogo paints raw RGBA pixels, encodePNG compresses them, and logo keeps the three finished
 * sizes for the life of the process. For each request iconFor takes those PNGs through withDot,
 * which decodes, paints and encodes again, and then lays them out behind an ICO directory. Both
 * PNG directions work on strings in memory through libpng callbacks, and libpng reports errors by
 * jumping back to a setjmp point.
 */
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "internal/app/tray/tray.h"

namespace velqor::app::tray {

namespace {

// A read position over a string that the caller keeps alive; libpng pulls its bytes through
// ReadFn.
struct Reader {
  const std::string* data;
  size_t pos = 0;
};

void ReadFn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp in decodePNG, so a truncated image never
  // reaches the copy below.
  if (r->pos + n > r->data->size()) png_error(png, "short PNG");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}

void WriteFn(png_structp png, png_bytep in, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(in), n);
}

// The output is a string in memory, so there is nothing to flush.
void FlushFn(png_structp) {}

// Low byte first, as ICO files need: 32 becomes the bytes 20 00 in hex.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The logo artwork: a rounded teal square with a white "V".
Image DrawLogo(int size) {
  Image img;
  img.width = img.height = size;
  img.rgba.assign(static_cast<size_t>(size) * size * 4, 0);
  double s = size;
  double radius = 0.2 * s;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Sample at the pixel's centre, so the shape comes out symmetrical.
      double px = x + 0.5, py = y + 0.5;
      // Rounded square: distance from the inner rectangle.
      double dx = std::max({radius - px, 0.0, px - (s - radius)});
      double dy = std::max({radius - py, 0.0, py - (s - radius)});
      // Pixels beyond the rounded corner keep the zero fill and stay transparent. At size 32 the
      // radius is 6.4, so pixel (0, 0) has dx = dy = 5.9, and 69.62 exceeds 40.96.
      if (dx * dx + dy * dy > radius * radius) continue;
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = 18, p[1] = 94, p[2] = 110, p[3] = 255;
      // The "V": two strokes from the top corners to the bottom middle.
      double top = 0.2 * s, bottom = 0.8 * s, half = 0.3 * s, stroke = std::max(1.0, 0.11 * s);
      if (py < top || py > bottom) continue;
      // t runs from 0 at the top of the strokes to 1 at the bottom. At size 32 the stroke centres
      // start at x = 6.4 and 25.6 and meet at 16.
      double t = (py - top) / (bottom - top);
      double left = s / 2 - half * (1 - t), right = s / 2 + half * (1 - t);
      if (std::abs(px - left) <= stroke / 2 + 0.3 || std::abs(px - right) <= stroke / 2 + 0.3) {
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
  return img;
}

}  // namespace

base::Result<Image> decodePNG(const std::string& data) {
  // The length test comes first because png_sig_cmp reads eight bytes.
  if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0) {
    return base::Fail(base::Error("png: invalid format: not a PNG file"));
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail(base::Error("png: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail(base::Error("png: out of memory"));
  }
  // Everything that changes after setjmp lives on the heap behind a pointer that
  // does not, so a decoding error's jump back leaves it usable.
  struct State {
    Reader reader;
    Image img;
    std::vector<png_bytep> rows;
  };
  auto st = std::make_unique<State>();
  st->reader.data = &data;
  // Must be set before the first libpng call that can fail. Errors from ReadFn, from the size
  // check below and from libpng itself all land here and free both structs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Fail(base::Error("png: the image cannot be decoded"));
  }
  png_set_read_fn(png, &st->reader, ReadFn);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Bounds the pixel buffer before it is allocated: 4096 x 4096 x 4 bytes is 64 MiB.
  if (w == 0 || h == 0 || w > 4096 || h > 4096) png_error(png, "unsupported size");
  int type = png_get_color_type(png, info);
  // The conversions from here on bring each accepted format to four bytes per pixel, the row size
  // that the buffer below is laid out for.
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // An opaque alpha byte is added only when neither the colour type nor a tRNS chunk supplies one.
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // Has to follow the conversions, since it makes them take effect for the rows read next.
  png_read_update_info(png, info);
  st->img.width = static_cast<int>(w);
  st->img.height = static_cast<int>(h);
  st->img.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  st->rows.resize(h);
  // The row pointers point into rgba, so that vector must not be resized until reading is over.
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = &st->img.rgba[static_cast<size_t>(y) * w * 4];
  png_read_image(png, st->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(st->img);
}

std::string encodePNG(const Image& img) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  // The first test short-circuits, so the jump point is set only when info exists. A later libpng
  // error returns here too, and the caller gets an empty string instead of a partial image.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::string();
  }
  png_set_write_fn(png, &out, WriteFn, FlushFn);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&img.rgba[static_cast<size_t>(y) * img.width * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Colour colourFor(int state) {
  switch (state) {
    case 0:
      return {11, 154, 98, 255};
    case 1:
      return {224, 155, 16, 255};
    case 2:
      return {200, 50, 42, 255};
    case 3:
      return {128, 136, 144, 255};
  }
  // withDot writes this alpha as it is, so an unknown state leaves a clear hole inside the white
  // ring.
  return {0, 0, 0, 0};
}

const std::vector<std::string>& logo() {
  // Built on the first call; C++ makes other threads wait until a static like this is ready.
  static const std::vector<std::string> images = [] {
    std::vector<std::string> v;
    for (int size : {16, 32, 48}) v.push_back(encodePNG(DrawLogo(size)));
    return v;
  }();
  return images;
}

std::string withDot(const std::string& png, Colour colour) {
  auto decoded = decodePNG(png);
  if (!decoded) return png;
  Image img = std::move(*decoded);
  const double w = img.width;
  const double r = 0.27 * w;
  // The ring is at least one pixel wide, which matters for images under 12.5 pixels. At 16 pixels
  // r is 4.32, the ring 1.28 and inner 3.04.
  const double ring = std::max(0.08 * w, 1.0);
  const double inner = r - ring;
  // Puts the circle against the right and bottom edges.
  const double cx = img.width - r, cy = img.height - r;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      double d2 = dx * dx + dy * dy;
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      // Pixels are replaced, not blended, so the logo does not show through the dot.
      if (d2 <= inner * inner) {
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
      } else if (d2 <= r * r) {
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  std::string out = encodePNG(img);
  // If encoding fails, the icon without a dot is still better than an empty one.
  return out.empty() ? png : out;
}

std::string iconFor(int state) {
  // Must match the sizes and order in logo(), because sizes[i] describes pngs[i] in the directory.
  static const int sizes[] = {16, 32, 48};
  Colour c = colourFor(state);
  std::vector<std::string> pngs;
  for (const auto& image : logo()) pngs.push_back(withDot(image, c));
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, static_cast<uint16_t>(pngs.size()));
  // The images start after the 6-byte header and one 16-byte entry each: 6 + 16 * 3 = 54.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pngs.size());
  for (size_t i = 0; i < pngs.size(); ++i) {
    ico += static_cast<char>(sizes[i]);
    ico += static_cast<char>(sizes[i]);
    ico += '\0';
    ico += '\0';
    Put16(ico, 1);
    Put16(ico, 32);
    Put32(ico, static_cast<uint32_t>(pngs[i].size()));
    Put32(ico, offset);
    // Each image begins where the one before ends, so a first image of 500 bytes puts the second
    // at 554. The loop after this one must append them in the same order.
    offset += static_cast<uint32_t>(pngs[i].size());
  }
  for (const auto& p : pngs) ico += p;
  return ico;
}

}  // namespace velqor::app::tray
