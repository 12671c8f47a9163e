// Tag knowledge shared by the structure reader and the assembly: which entries of the input
// are carried into the recompressed file, and which of them point at further IFDs. The reader
// proves that everything the assembly will copy lies inside the file, so both must agree on
// exactly this selection.
#pragma once

#include <cstdint>

namespace tamzel::dngtags {

constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kFillOrder = 266;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kSampleFormat = 339;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kJpegInterchangeFormat = 513;
constexpr uint16_t kExifIfd = 34665;
constexpr uint16_t kGpsIfd = 34853;
constexpr uint16_t kInteropIfd = 40965;
constexpr uint16_t kExtraCameraProfiles = 50933;

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kTypeIfd = 13;

// Bytes per value of TIFF field types 1..13 and of the 8-byte integers LONG8, SLONG8 and IFD8
// (16..18), which readers know too and whose values therefore move with the file; 0 for any other
// type.
inline uint32_t typeSize(uint16_t type) {
  static constexpr uint8_t kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type <= 18 ? kSizes[type] : 0;
}

// Bytes of an entry's value, or 0 for a type typeSize does not know (whose value field is never
// interpreted). 64-bit: a count near 2^32 times 8 must not wrap.
inline uint64_t valueBytes(uint16_t type, uint32_t count) {
  return uint64_t{typeSize(type)} * count;
}

// An entry whose value lies out of line (5 bytes or more) and moves with the file.
inline bool valueIsOutOfLine(uint16_t type, uint32_t count) {
  return valueBytes(type, count) >= 5;
}

// Entries of the raw IFD left out of the recompressed file.
inline bool droppedFromRawIfd(uint16_t tag) {
  return tag == kStripOffsets || tag == kRowsPerStrip || tag == kStripByteCounts || tag == kSubIfds;
}

// Entries of IFD0 left out when the raw image lives in a SubIFD: IFD0's own image description
// and its preview data (strips, JPEG thumbnail). The digests of the raw image (RawImageDigest
// 50972, NewRawImageDigest 51111) describe the decoded samples, which recompression keeps, so they
// move along.
inline bool droppedFromIfd0(uint16_t tag) {
  switch (tag) {
    case 254:
    case 256:
    case 257:
    case 258:
    case 259:
    case 262:
    case 273:
    case 277:
    case 278:
    case 279:
    case 284:
    case 322:
    case 323:
    case 324:
    case 325:
    case 330:
    case 513:
    case 514:
    case 50966:
    case 50967:
    case 50968:
    case 50969:
    case 50970:
    case 50971:
      return true;
    default:
      return false;
  }
}

// Pointer entries whose IFD is copied along and relocated: Exif and GPS in the image IFDs,
// interoperability inside the Exif IFD.
inline bool isImagePointerTag(uint16_t tag) {
  return tag == kExifIfd || tag == kGpsIfd;
}
inline bool isExifPointerTag(uint16_t tag) {
  return tag == kInteropIfd;
}
// Entries whose values are file offsets of data that is not copied along: a JPEG thumbnail,
// extra camera profiles, and IFDs other than the Exif, GPS and interoperability ones where they
// are relocated. Copied unchanged they would point at other bytes of the recompressed file, so
// the structure reader refuses a file that would carry one.
inline bool holdsUnmovedOffsets(uint16_t tag, uint16_t type) {
  return tag == kJpegInterchangeFormat || tag == kExtraCameraProfiles || type == kTypeIfd ||
         tag == kSubIfds || tag == kExifIfd || tag == kGpsIfd || tag == kInteropIfd;
}

// A pointer entry is only usable as one value of type LONG or IFD.
inline bool isWellFormedPointer(uint16_t type, uint32_t count) {
  return count == 1 && (type == kTypeLong || type == kTypeIfd);
}

}  // namespace tamzel::dngtags
