// The self-check of a recompressed file before it is written: the output is read back as any
// reader would (its own bounds-checked structure, every tile decoded), and the decoded samples,
// packed again exactly as the input packs them, must equal the input's strip bytes. So the
// unpacking, the tile grid, the coder and the assembly are all checked, not the coder alone.
#include <cstring>
#include <string>
#include <utility>

#include "dng/dng.h"

namespace tamzel {

namespace {

// Bytes of `samples` samples at this depth; the callers keep 12-bit counts even and 14-bit
// counts a multiple of 4, so the samples fill whole bytes.
uint64_t packedBytes(uint32_t bits, uint64_t samples) {
  return samples * bits / 8;
}

// Packs `count` samples as the strips store them and returns the OR of all samples, whose bits
// above the depth must be clear (a sample too large for the depth would otherwise lose its top
// bits in the packing and could compare equal).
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
    case 12:
      for (uint32_t k = 0; k + 1 < count; k += 2, out += 3) {
        const uint32_t a = s[k], b = s[k + 1];
        all |= a | b;
        out[0] = static_cast<uint8_t>(a >> 4);
        out[1] = static_cast<uint8_t>((a << 4) | (b >> 8));
        out[2] = static_cast<uint8_t>(b);
      }
      break;
    case 14:
      for (uint32_t k = 0; k + 3 < count; k += 4, out += 7) {
        const uint32_t a = s[k], b = s[k + 1], c = s[k + 2], d = s[k + 3];
        all |= a | b | c | d;
        out[0] = static_cast<uint8_t>(a >> 6);
        out[1] = static_cast<uint8_t>((a << 2) | (b >> 12));
        out[2] = static_cast<uint8_t>(b >> 4);
        out[3] = static_cast<uint8_t>((b << 4) | (c >> 10));
        out[4] = static_cast<uint8_t>(c >> 2);
        out[5] = static_cast<uint8_t>((c << 6) | (d >> 8));
        out[6] = static_cast<uint8_t>(d);
      }
      break;
    default:
      for (uint32_t k = 0; k < count; ++k, out += 2) {
        const uint32_t v = s[k];
        out[littleEndian ? 0 : 1] = static_cast<uint8_t>(v);
        out[littleEndian ? 1 : 0] = static_cast<uint8_t>(v >> 8);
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

}  // namespace

bool selfCheckRecompressed(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                           std::size_t outputSize, SelfCheckWorkspace& workspace,
                           std::string& reason) {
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
  // Rows of 12- and 14-bit samples fill whole bytes only at these widths; the recompression
  // refuses other widths.
  const uint32_t group = bits == 12 ? 2 : bits == 14 ? 4 : 1;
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
  if (layout.tileWidth % group != 0) {
    return fail(reason, "tile width " + number(layout.tileWidth) +
                            " does not start tiles on whole bytes at " + number(bits) + " bits");
  }
  const uint64_t tileSamples = uint64_t{layout.tileWidth} * layout.tileLength;
  if (workspace.packedRow.size() < packedBytes(bits, layout.tileWidth)) {
    workspace.packedRow.resize(packedBytes(bits, layout.tileWidth));
  }
  uint8_t* const packed = workspace.packedRow.data();
  LosslessImage& image = workspace.tile;

  for (uint32_t t = 0; t < layout.tileCount; ++t) {
    uint32_t offset = 0, length = 0;
    tileExtent(out, outInfo, t, offset, length);
    const DecodeStatus status = decodeLosslessJpeg(output + offset, length, image, tileSamples);
    if (status != DecodeStatus::Ok) {
      return fail(reason,
                  "tile " + number(t) + " does not decode: " + describeDecodeStatus(status));
    }
    if (uint64_t{image.width} * image.components != layout.tileWidth ||
        image.height != layout.tileLength || image.precision != bits) {
      return fail(reason, "tile " + number(t) + " holds " + number(image.width) + " x " +
                              number(image.height) + " samples of " + number(image.components) +
                              " components at " + number(image.precision) + " bits, not " +
                              number(layout.tileWidth) + " x " + number(layout.tileLength) +
                              " at " + number(bits));
    }
    // The part of the tile inside the image; rows and columns beyond it are not compared.
    const uint32_t row0 = t / layout.tilesAcross * layout.tileLength;
    const uint32_t column0 = t % layout.tilesAcross * layout.tileWidth;
    const uint32_t rows = height - row0 < layout.tileLength ? height - row0 : layout.tileLength;
    const uint32_t columns =
        width - column0 < layout.tileWidth ? width - column0 : layout.tileWidth;
    const uint64_t rowBytes = packedBytes(bits, columns);
    const uint8_t* source = strips + packedBytes(bits, column0) + uint64_t{row0} * stride;
    const uint16_t* samples = image.samples.data();
    for (uint32_t y = 0; y < rows; ++y, source += stride, samples += layout.tileWidth) {
      if (packRow(samples, columns, bits, littleEndian, packed) >> bits != 0) {
        return fail(reason, "tile " + number(t) + " row " + number(y) + " holds a sample beyond " +
                                number(bits) + " bits");
      }
      if (std::memcmp(packed, source, rowBytes) != 0) {
        return fail(reason, "tile " + number(t) + " row " + number(y) + " differs from the input");
      }
    }
  }
  return true;
}

bool selfCheckRestorable(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                         std::size_t outputSize, RestoreWorkspace& workspace,
                         std::vector<uint8_t>& restored, std::string& reason) {
  uint64_t at = 0, length = 0;
  if (!findRestoreRecord(output, outputSize, at, length)) {
    return fail(reason, "the output carries no readable restore record");
  }
  if (restored.size() < inputSize) restored.resize(inputSize);
  const RestoreResult result =
      restoreDng(output, outputSize, workspace, restored.data(), inputSize, inputSize);
  if (result.outcome != RestoreOutcome::Restored) {
    return fail(reason, result.outcome == RestoreOutcome::NeedsRoom
                            ? "the restore record asks for " + number(result.length) +
                                  " bytes, not the original's " + number(inputSize)
                            : "restore failed: " + result.reason);
  }
  if (result.length != inputSize || std::memcmp(restored.data(), input, inputSize) != 0) {
    return fail(reason, "the restored file differs from the original");
  }
  return true;
}

}  // namespace tamzel
