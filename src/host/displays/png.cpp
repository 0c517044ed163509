// Screenshots as PNG files: 8-bit RGB, rows unfiltered, one zlib stream
// split over IDAT chunks as it is made. zlib is the only library it needs.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "host/displays/display.h"

namespace machine::display {
namespace {

// Writes an image to a PNG file row by row through a fixed output buffer, so memory use does not
// grow with the height. PngFile carries the file and a success flag through the steps: once a
// write fails, writeChunk writes nothing more, and writePng still reaches its clean-up and reports
// false.
struct PngFile {
  std::FILE* file;
  bool ok;
};

// Most significant byte first, as PNG wants on any host: 640 becomes 00 00 02 80.
void put32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Length, type, data and the CRC of type and data.
void writeChunk(PngFile& png, const char type[4], const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  put32(head, length);
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
  // zlib's crc32 restarts at its initial value when given a null buffer, which would lose the
  // type's CRC for the empty IEND.
  if (length > 0) crc = crc32(crc, data, length);
  uint8_t tail[4];
  put32(tail, static_cast<uint32_t>(crc));
  png.ok = png.ok && std::fwrite(head, 1, 8, png.file) == 8 &&
           (length == 0 || std::fwrite(data, 1, length, png.file) == length) &&
           std::fwrite(tail, 1, 4, png.file) == 4;
}

}  // namespace

bool writePng(const char* path, const uint32_t* pixels, int width, int height) {
  // The width limit matches the static row buffer below.
  if (width <= 0 || height <= 0 || width > kWidth * 4) return false;
  PngFile png{std::fopen(path, "wb"), true};
  if (png.file == nullptr) return false;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.ok = std::fwrite(kSignature, 1, sizeof kSignature, png.file) == sizeof kSignature;
  uint8_t header[13] = {};
  put32(header, static_cast<uint32_t>(width));
  put32(header + 4, static_cast<uint32_t>(height));
  header[8] = 8;  // bits a sample
  header[9] = 2;  // RGB
  writeChunk(png, "IHDR", header, sizeof header);

  // Zeroed fields select zlib's default allocators, and let deflateEnd run even if deflateInit was
  // skipped.
  z_stream stream{};
  png.ok = png.ok && deflateInit(&stream, 6) == Z_OK;
  // Static buffers are shared between calls, so only one call may run at a time.
  static uint8_t row[1 + kWidth * 4 * 3];  // the filter byte, then RGB
  static uint8_t out[65536];
  stream.next_out = out;
  stream.avail_out = sizeof out;
  // The extra pass at y == height feeds no pixels; it only finishes the stream.
  for (int y = 0; png.ok && y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      row[0] = 0;  // no filter
      const uint32_t* in = pixels + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        row[1 + 3 * x] = static_cast<uint8_t>(in[x] >> 16);
        row[2 + 3 * x] = static_cast<uint8_t>(in[x] >> 8);
        row[3 + 3 * x] = static_cast<uint8_t>(in[x]);
      }
      stream.next_in = row;
      stream.avail_in = static_cast<uInt>(1 + 3 * width);
    }
    for (;;) {
      const int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is not a failure: it only means a repeated call found nothing to do.
      if (result == Z_STREAM_ERROR) png.ok = false;
      const bool full = stream.avail_out == 0;
      if (full || (last && result == Z_STREAM_END)) {
        writeChunk(png, "IDAT", out, static_cast<uint32_t>(sizeof out - stream.avail_out));
        stream.next_out = out;
        stream.avail_out = sizeof out;
      }
      // A full buffer may hide pending output, so a row is done only when its input is used up
      // with room left over.
      if (!png.ok || (last ? result == Z_STREAM_END : !full && stream.avail_in == 0)) break;
    }
  }
  deflateEnd(&stream);
  writeChunk(png, "IEND", nullptr, 0);
  // Closed before `ok` is looked at, so the file is closed on failure too, and an error flushing
  // buffered bytes counts.
  const bool closed = std::fclose(png.file) == 0;
  return png.ok && closed;
}

}  // namespace machine::display
