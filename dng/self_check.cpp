// The self-check of a recompressed file before it is written: the output is read back as any
// reader would (its own bounds-checked structure, every tile's marker segments), and every tile
// must hold exactly the input's samples: either its entropy-coded bits are exactly the codes of
// the input's differences (which a prefix code decodes one way only), or the tile is decoded
// and its samples, packed again exactly as the input packs them, equal the input's strip bytes.
// So the unpacking, the tile grid, the coder and the assembly are all checked, not the coder
// alone.
#include <cstring>
#include <string>
#include <utility>

#include "dng/dng.h"
#include "dng/stream_check.h"
#include "integrity/crc32c.h"

namespace tamzel {

namespace {

// Bytes of `samples` samples at this depth; the callers keep 12-bit counts even and 10- and
// 14-bit counts a multiple of 4, so the samples fill whole bytes.
uint64_t packedBytes(uint32_t bits, uint64_t samples) {
  return samples * bits / 8;
}

// Writes the low `bytes` bytes of v most significant first, storing 8 bytes: the caller's
// buffer has room for them, and the next group overwrites the spare ones.
inline uint8_t* putBigEndian(uint8_t* out, uint64_t v, int bytes) {
  const uint64_t left = v << (64 - 8 * bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::memcpy(out, &left, 8);
#else
  const uint64_t big = __builtin_bswap64(left);
  std::memcpy(out, &big, 8);
#endif
  return out + bytes;
}

// Packs `count` samples as the strips store them and returns the OR of all samples, whose bits
// above the depth must be clear (a sample too large for the depth would otherwise lose its top
// bits in the packing and could compare equal). `out` has kPackSlack bytes of room beyond the
// packed row.
constexpr std::size_t kPackSlack = 8;

uint32_t packRow(const uint16_t* s, uint32_t count, uint32_t bits, bool littleEndian,
                 uint8_t* out) {
  uint32_t all = 0;
  switch (bits) {
    case 8:
      for (uint32_t k = 0; k < count; ++k) {
        all |= s[k];
        out[k] = static_cast<uint8_t>(s[k]);
      }
      break;
    case 12: {
      uint32_t k = 0;
      for (; k + 3 < count; k += 4) {
        const uint64_t a = s[k], b = s[k + 1], c = s[k + 2], d = s[k + 3];
        all |= static_cast<uint32_t>(a | b | c | d);
        out = putBigEndian(out, (a << 36) | (b << 24) | (c << 12) | d, 6);
      }
      if (k < count) {  // one pair left
        const uint64_t a = s[k], b = s[k + 1];
        all |= static_cast<uint32_t>(a | b);
        putBigEndian(out, (a << 12) | b, 3);
      }
      break;
    }
    case 10:
      for (uint32_t k = 0; k + 3 < count; k += 4) {
        const uint64_t a = s[k], b = s[k + 1], c = s[k + 2], d = s[k + 3];
        all |= static_cast<uint32_t>(a | b | c | d);
        out = putBigEndian(out, (a << 30) | (b << 20) | (c << 10) | d, 5);
      }
      break;
    case 14:
      for (uint32_t k = 0; k + 3 < count; k += 4) {
        const uint64_t a = s[k], b = s[k + 1], c = s[k + 2], d = s[k + 3];
        all |= static_cast<uint32_t>(a | b | c | d);
        out = putBigEndian(out, (a << 42) | (b << 28) | (c << 14) | d, 7);
      }
      break;
    default:
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = s[k];
        out[2 * k + (littleEndian ? 0 : 1)] = static_cast<uint8_t>(v);
        out[2 * k + (littleEndian ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
      }
      break;
  }
  return all;
}

bool fail(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

std::string number(uint64_t v) {
  return std::to_string(v);
}

// Tile t, decoded into `image` with `status`, against the input's strips.
bool checkTile(const LosslessImage& image, DecodeStatus status, uint32_t t,
               const TileLayout& layout, uint32_t bits, uint32_t width, uint32_t height,
               const uint8_t* strips, uint64_t stride, bool littleEndian, uint8_t* packed,
               std::string& reason) {
  if (status != DecodeStatus::Ok) {
    return fail(reason, "tile " + number(t) + " does not decode: " + describeDecodeStatus(status));
  }
  if (uint64_t{image.width} * image.components != layout.tileWidth ||
      image.height != layout.tileLength || image.precision != bits) {
    return fail(reason, "tile " + number(t) + " holds " + number(image.width) + " x " +
                            number(image.height) + " samples of " + number(image.components) +
                            " components at " + number(image.precision) + " bits, not " +
                            number(layout.tileWidth) + " x " + number(layout.tileLength) + " at " +
                            number(bits));
  }
  // The part of the tile inside the image; rows and columns beyond it are not compared.
  const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
  const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
  const uint32_t rows = height - row0 < layout.tileLength ? height - row0 : layout.tileLength;
  const uint32_t columns = width - column0 < layout.tileWidth ? width - column0 : layout.tileWidth;
  const uint64_t rowBytes = packedBytes(bits, columns);
  const uint8_t* source = strips + packedBytes(bits, column0) + uint64_t{row0} * stride;
  const uint16_t* samples = image.samples.data();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // 16-bit little-endian rows are stored as this machine holds the samples, and no sample can
  // be beyond 16 bits: compared as they are.
  if (bits == 16 && littleEndian) {
    for (uint32_t y = 0; y < rows; ++y, source += stride, samples += layout.tileWidth) {
      if (std::memcmp(samples, source, rowBytes) != 0) {
        return fail(reason, "tile " + number(t) + " row " + number(y) + " differs from the input");
      }
    }
    return true;
  }
#endif
  for (uint32_t y = 0; y < rows; ++y, source += stride, samples += layout.tileWidth) {
    if (packRow(samples, columns, bits, littleEndian, packed) >> bits != 0) {
      return fail(reason, "tile " + number(t) + " row " + number(y) + " holds a sample beyond " +
                              number(bits) + " bits");
    }
    if (std::memcmp(packed, source, rowBytes) != 0) {
      return fail(reason, "tile " + number(t) + " row " + number(y) + " differs from the input");
    }
  }
  return true;
}

// Where tile t's samples lie in the input's strips (the rows of the tile inside the image).
TileSource tileSource(const TileLayout& layout, uint32_t t, const uint8_t* strips, uint64_t stride,
                      uint32_t bits, uint32_t height, bool littleEndian) {
  const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
  const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
  TileSource source;
  source.stride = stride;
  source.bits = bits;
  source.littleEndian = littleEndian;
  source.first = strips + uint64_t{row0} * stride + packedBytes(bits, column0);
  source.rows = height - row0 < layout.tileLength ? height - row0 : layout.tileLength;
  return source;
}

// True when the `length` bytes of tile t's stream at `stream` are exactly the codes of the
// samples of `source` (tile width and length as the layout says, at `bits` bits).
bool streamHoldsTile(StreamCheckPath path, const uint8_t* stream, uint32_t length,
                     const TileLayout& layout, uint32_t bits, const TileSource& source,
                     SelfCheckWorkspace& workspace) {
  ScanCodes codes;
  return readScanCodes(stream, length, workspace.cleanScan, scanCheckPadding(layout.tileWidth),
                       codes, path == StreamCheckPath::Avx512) &&
         uint64_t{codes.width} * 2 == layout.tileWidth && codes.height == layout.tileLength &&
         codes.precision == bits && streamHoldsSamples(path, codes, source, workspace.checkRows);
}

// The proofs of a recompression, when they are of this input and output and the input's
// samples were read where this check finds them: the bytes from the first tile's on are then
// checked to be the ones proven (`crc` the output's CRC-32C).
bool proofsApply(const WrittenTileProofs& p, const uint8_t* input, std::size_t inputSize,
                 const uint8_t* output, std::size_t outputSize, uint64_t stripsOffset,
                 uint64_t stride, uint32_t width, uint32_t height, uint32_t bits, bool littleEndian,
                 const TileLayout& layout, uint32_t& crc) {
  if (p.input != input || p.inputSize != inputSize || p.output != output ||
      p.stripsOffset != stripsOffset || p.stride != stride || p.width != width ||
      p.height != height || p.bits != bits || p.littleEndian != littleEndian ||
      p.layout.tilesAcross != layout.tilesAcross || p.layout.tilesDown != layout.tilesDown ||
      p.layout.tileWidth != layout.tileWidth || p.layout.tileLength != layout.tileLength ||
      p.layout.tileCount != layout.tileCount || p.tiles.size() != layout.tileCount ||
      p.regionStart > p.regionEnd || p.regionEnd > outputSize) {
    return false;
  }
  const uint64_t regionLength = p.regionEnd - p.regionStart;
  const uint32_t head = Crc32c(0, output, p.regionStart);
  const uint32_t region = Crc32c(0, output + p.regionStart, regionLength);
  const uint32_t tail = Crc32c(0, output + p.regionEnd, outputSize - p.regionEnd);
  if (region != p.regionCrc) return false;
  crc = Crc32cCombine(Crc32cCombine(head, region, regionLength), tail, outputSize - p.regionEnd);
  return true;
}

// Every tile of the output proven against the input's strips, one by one: its bits against the
// codes of the input's samples, and a tile that does not match them exactly (or every tile,
// when the check decodes) decoded and compared.
bool proveTiles(const uint8_t* output, const DngStructure& out, const TiledRawInfo& outInfo,
                const uint8_t* strips, uint64_t stride, uint32_t bits, uint32_t width,
                uint32_t height, bool littleEndian, SelfCheckWorkspace& workspace,
                std::string& reason) {
  const TileLayout& layout = outInfo.layout;
  const uint64_t tileSamples = uint64_t{layout.tileWidth} * layout.tileLength;
  if (workspace.packedRow.size() < packedBytes(bits, layout.tileWidth) + kPackSlack) {
    workspace.packedRow.resize(packedBytes(bits, layout.tileWidth) + kPackSlack);
  }
  uint8_t* const packed = workspace.packedRow.data();

  const StreamCheckPath path = streamCheckPath();
  // The stream check compares whole tile rows with the input's: only where the tile columns end
  // with the image's rows (other writers' last column may reach past them) are all the
  // samples it reads inside the input.
  if (path != StreamCheckPath::Decode && uint64_t{layout.tilesAcross} * layout.tileWidth == width) {
    // Each tile's bits against the codes of the input's samples; a tile that does not match
    // them exactly is decoded, which either proves it another way or says what is wrong.
    for (uint32_t t = 0; t < layout.tileCount; ++t) {
      uint32_t offset = 0, length = 0;
      tileExtent(out, outInfo, t, offset, length);
      TileSource source = tileSource(layout, t, strips, stride, bits, height, littleEndian);
      if (t + 1 < layout.tileCount) {
        const TileSource next =
            tileSource(layout, t + 1, strips, stride, bits, height, littleEndian);
        source.next = next.first;
        source.nextRows = next.rows;
      }
      if (streamHoldsTile(path, output + offset, length, layout, bits, source, workspace)) {
        continue;
      }
      const DecodeStatus status =
          decodeLosslessJpeg(output + offset, length, workspace.tiles[0], tileSamples);
      if (!checkTile(workspace.tiles[0], status, t, layout, bits, width, height, strips, stride,
                     littleEndian, packed, reason)) {
        return false;
      }
    }
    return true;
  }

  // Tiles two at a time: the decoder works on both streams at once.
  for (uint32_t t = 0; t < layout.tileCount; t += 2) {
    const bool two = t + 1 < layout.tileCount;
    uint32_t offset[2] = {}, length[2] = {};
    DecodeStatus status[2] = {DecodeStatus::Ok, DecodeStatus::Ok};
    tileExtent(out, outInfo, t, offset[0], length[0]);
    // The input rows of these tiles are fetched into the cache while the tiles are decoded.
    {
      const uint32_t across = layout.tilesAcross;
      const uint32_t row0 = t / across * layout.tileLength;
      const uint32_t rows = height - row0 < layout.tileLength ? height - row0 : layout.tileLength;
      const uint64_t first = packedBytes(bits, uint64_t{t % across} * layout.tileWidth);
      uint64_t bytes = packedBytes(bits, uint64_t{two ? 2u : 1u} * layout.tileWidth);
      if (bytes > stride - first) bytes = stride - first;  // not past the image row
      const uint8_t* row = strips + uint64_t{row0} * stride + first;
      for (uint32_t y = 0; y < rows; ++y, row += stride) {
        for (uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
      }
    }
    if (two) {
      tileExtent(out, outInfo, t + 1, offset[1], length[1]);
      decodeLosslessJpegPair(output + offset[0], length[0], output + offset[1], length[1],
                             workspace.tiles[0], workspace.tiles[1], status[0], status[1],
                             tileSamples);
    } else {
      status[0] =
          decodeLosslessJpeg(output + offset[0], length[0], workspace.tiles[0], tileSamples);
    }
    for (uint32_t k = 0; k < (two ? 2u : 1u); ++k) {
      if (!checkTile(workspace.tiles[k], status[k], t + k, layout, bits, width, height, strips,
                     stride, littleEndian, packed, reason)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void beginTileProofs(SelfCheckWorkspace& workspace, const uint8_t* input, std::size_t inputSize,
                     const RawImageInfo& info, bool littleEndian, const TileLayout& layout,
                     const uint8_t* output, bool digestInput) {
  WrittenTileProofs& p = workspace.written;
  p.ready = false;
  p.proving = false;
  p.digesting = false;
  p.digestReady = false;
  p.rowsDigested = 0;
  const uint32_t bits = info.bitsPerSample;
  const uint32_t group = bits == 12 ? 2 : (bits == 10 || bits == 14) ? 4 : 1;
  // Only what the stream check proves: whole-byte rows and tiles, at most 16 bits, a tile a
  // lossless JPEG frame can hold, and the input's samples inside it.
  const uint64_t stride = packedBytes(bits, info.width);
  if (streamCheckPath() == StreamCheckPath::Decode || bits == 0 || bits > 16 ||
      info.width % group != 0 || layout.tileWidth % group != 0 ||
      uint64_t{layout.tilesAcross} * layout.tileWidth != info.width ||
      layout.tileWidth > 2 * 65535u || layout.tileLength > 65535u ||
      info.firstStripOffset > inputSize ||
      stride * info.height > inputSize - info.firstStripOffset) {
    return;
  }
  p.proving = true;
  p.input = input;
  p.inputSize = inputSize;
  p.output = output;
  p.stripsOffset = info.firstStripOffset;
  p.stride = stride;
  p.width = info.width;
  p.height = info.height;
  p.bits = bits;
  p.littleEndian = littleEndian;
  p.layout = layout;
  p.tiles.assign(layout.tileCount, 0);
  p.regionStart = p.regionEnd = 0;
  p.regionCrc = 0;
  if (digestInput && beginRestoreDigest(p.digestState)) {
    p.digesting = true;
    feedRestoreDigest(*p.digestState, input, p.stripsOffset);  // the bytes before the samples
  }
}

void proveWrittenTile(SelfCheckWorkspace& workspace, uint32_t tile, const uint8_t* output,
                      uint64_t offset, uint32_t length) {
  WrittenTileProofs& p = workspace.written;
  if (!p.proving || output != p.output || tile >= p.tiles.size()) return;
  if (tile == 0) p.regionStart = p.regionEnd = offset;
  if (offset != p.regionEnd) {  // not right after the last one: nothing here is taken over
    p.proving = false;
    p.digesting = false;
    return;
  }
  p.regionCrc = Crc32c(p.regionCrc, output + offset, length);
  p.regionEnd = offset + length;
  const TileSource source = tileSource(p.layout, tile, p.input + p.stripsOffset, p.stride, p.bits,
                                       p.height, p.littleEndian);
  if (streamHoldsTile(streamCheckPath(), output + offset, length, p.layout, p.bits, source,
                      workspace)) {
    p.tiles[tile] = offset << 32 | length;
  }
  // The last tile of a row of tiles: the row's samples, in the input's order, into the digest.
  if (p.digesting && tile % p.layout.tilesAcross == p.layout.tilesAcross - 1) {
    const uint32_t row0 = tile / p.layout.tilesAcross * p.layout.tileLength;
    if (row0 != p.rowsDigested) {
      p.digesting = false;
    } else {
      const uint32_t rows = source.rows;
      feedRestoreDigest(*p.digestState, p.input + p.stripsOffset + uint64_t{row0} * p.stride,
                        static_cast<std::size_t>(uint64_t{rows} * p.stride));
      p.rowsDigested = row0 + rows;
    }
  }
}

void endTileProofs(SelfCheckWorkspace& workspace, std::size_t length) {
  WrittenTileProofs& p = workspace.written;
  p.ready = p.proving && length != 0;
  p.proving = false;
  if (p.ready && p.digesting && p.rowsDigested == p.height) {
    const uint64_t end = p.stripsOffset + p.stride * p.height;  // inside: begin proved it
    feedRestoreDigest(*p.digestState, p.input + end, static_cast<std::size_t>(p.inputSize - end));
    endRestoreDigest(*p.digestState, p.digest);
    p.digestReady = true;
  }
  p.digesting = false;
}

bool selfCheckRecompressed(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                           std::size_t outputSize, SelfCheckWorkspace& workspace,
                           std::string& reason, uint32_t* outputCrc) {
  // Proofs are taken once, by this check or none.
  WrittenTileProofs& written = workspace.written;
  const bool haveProofs = written.ready;
  written.ready = false;
  // The input, as the recompression accepted it.
  DngStructure in;
  RawImageInfo inInfo;
  const DngVerdict verdict = readDngStructure(input, inputSize, in, inInfo);
  if (verdict != DngVerdict::Recompressible) {
    return fail(reason, "input not recompressible: " + describeVerdict(verdict, inInfo));
  }
  const uint32_t bits = inInfo.bitsPerSample;
  const uint32_t width = inInfo.width;
  const uint32_t height = inInfo.height;
  // Rows of 10-, 12- and 14-bit samples fill whole bytes only at these widths; the
  // recompression refuses other widths.
  const uint32_t group = bits == 12 ? 2 : (bits == 10 || bits == 14) ? 4 : 1;
  if (width % group != 0) {
    return fail(reason, "input width " + number(width) + " does not fill whole bytes at " +
                            number(bits) + " bits");
  }
  const uint64_t stride = packedBytes(bits, width);
  if (!in.base.contains(inInfo.firstStripOffset, stride * height)) {
    return fail(reason, "input strips lie outside the file");
  }
  const uint8_t* const strips = in.base.data() + inInfo.firstStripOffset;
  const bool littleEndian = in.byteOrder.littleEndian;

  // The output, read back on its own.
  DngStructure out;
  TiledRawInfo outInfo;
  std::string why;
  if (!readTiledRawImage(output, outputSize, out, outInfo, why)) {
    return fail(reason, "output unreadable: " + why);
  }
  if (outInfo.width != width) {
    return fail(reason, "width " + number(width) + " read back as " + number(outInfo.width));
  }
  if (outInfo.height != height) {
    return fail(reason, "height " + number(height) + " read back as " + number(outInfo.height));
  }
  if (outInfo.bitsPerSample != bits) {
    return fail(reason,
                "bit depth " + number(bits) + " read back as " + number(outInfo.bitsPerSample));
  }
  const TileLayout& layout = outInfo.layout;
  // A lossless JPEG frame counts lines and samples in 16 bits, and a tile holds two components
  // side by side: a larger tile cannot be one, and its size must not size any buffer.
  if (layout.tileWidth > 2 * 65535u || layout.tileLength > 65535u) {
    return fail(reason, "tile width " + number(layout.tileWidth) + " and length " +
                            number(layout.tileLength) + " beyond a lossless JPEG tile");
  }
  if (layout.tileWidth % group != 0) {
    return fail(reason, "tile width " + number(layout.tileWidth) +
                            " does not start tiles on whole bytes at " + number(bits) + " bits");
  }
  // The tiles the recompression proved as it wrote them, when its proofs hold for this output.
  uint32_t crc = 0;
  const bool takenOver = haveProofs && proofsApply(written, input, inputSize, output, outputSize,
                                                   inInfo.firstStripOffset, stride, width, height,
                                                   bits, littleEndian, layout, crc);
  bool proven = false;
  if (takenOver) {
    proven = true;
    for (uint32_t t = 0; t < layout.tileCount && proven; ++t) {
      uint32_t offset = 0, length = 0;
      tileExtent(out, outInfo, t, offset, length);
      proven = written.tiles[t] != 0 && written.tiles[t] == (uint64_t{offset} << 32 | length);
    }
  }
  if (proven) workspace.tilesTakenOver += layout.tileCount;
  if (!proven) {
    if (!proveTiles(output, out, outInfo, strips, stride, bits, width, height, littleEndian,
                    workspace, reason)) {
      return false;
    }
    if (!takenOver && outputCrc != nullptr) crc = Crc32c(0, output, outputSize);
  }
  if (outputCrc != nullptr) *outputCrc = crc;
  return true;
}

}  // namespace tamzel
