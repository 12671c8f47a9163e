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
constexpr uint16_t kOrientation = 274;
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
constexpr uint16_t kCfaPattern = 33422;
constexpr uint16_t kCfaPlaneColor = 50710;
constexpr uint16_t kDngVersion = 50706;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kJpegInterchangeFormat = 513;
constexpr uint16_t kExifIfd = 34665;
constexpr uint16_t kMakerNote = 37500;
constexpr uint16_t kGpsIfd = 34853;
constexpr uint16_t kInteropIfd = 40965;
constexpr uint16_t kExtraCameraProfiles = 50933;

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kTypeIfd = 13;
constexpr uint16_t kTypeIfd8 = 18;

// Exif's UTF-8 string type: one byte a count, like ASCII.
constexpr uint16_t kTypeUtf8 = 129;

// Bytes per value of TIFF field types 1..13, of the 8-byte integers LONG8, SLONG8 and IFD8
// (16..18) and of Exif's UTF-8 strings, which readers know too and whose values therefore move
// with the file; 0 for any other type.
inline uint32_t typeSize(uint16_t type) {
  static constexpr uint8_t kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  if (type == kTypeUtf8) return 1;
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

// Entries that describe an image of their own IFD: its layout and coding, and the raw image's
// own tags (CFA layout, black and white levels, linearization, crops, scale, active and masked
// areas, opcode lists, interleaving). In the raw IFD they describe the raw image; in IFD0 in
// front of a raw SubIFD they describe IFD0's preview, and readers never apply them to the raw
// image (Adobe's DNG reader warns that they do not belong there).
inline bool describesOwnImage(uint16_t tag) {
  switch (tag) {
    case 254:    // NewSubfileType
    case 256:    // ImageWidth
    case 257:    // ImageLength
    case 258:    // BitsPerSample
    case 259:    // Compression
    case 262:    // PhotometricInterpretation
    case 266:    // FillOrder
    case 273:    // StripOffsets
    case 277:    // SamplesPerPixel
    case 278:    // RowsPerStrip
    case 279:    // StripByteCounts
    case 280:    // MinSampleValue
    case 281:    // MaxSampleValue
    case 284:    // PlanarConfiguration
    case 317:    // Predictor
    case 320:    // ColorMap
    case 322:    // TileWidth
    case 323:    // TileLength
    case 324:    // TileOffsets
    case 325:    // TileByteCounts
    case 330:    // SubIFDs
    case 338:    // ExtraSamples
    case 339:    // SampleFormat
    case 340:    // SMinSampleValue
    case 341:    // SMaxSampleValue
    case 347:    // JPEGTables
    case 513:    // JPEGInterchangeFormat
    case 514:    // JPEGInterchangeFormatLength
    case 529:    // YCbCrCoefficients
    case 530:    // YCbCrSubSampling
    case 531:    // YCbCrPositioning
    case 532:    // ReferenceBlackWhite
    case 33421:  // CFARepeatPatternDim
    case 33422:  // CFAPattern
    case 50710:  // CFAPlaneColor
    case 50711:  // CFALayout
    case 50712:  // LinearizationTable
    case 50713:  // BlackLevelRepeatDim
    case 50714:  // BlackLevel
    case 50715:  // BlackLevelDeltaH
    case 50716:  // BlackLevelDeltaV
    case 50717:  // WhiteLevel
    case 50718:  // DefaultScale
    case 50719:  // DefaultCropOrigin
    case 50720:  // DefaultCropSize
    case 50733:  // BayerGreenSplit
    case 50737:  // ChromaBlurRadius
    case 50738:  // AntiAliasStrength
    case 50780:  // BestQualityScale
    case 50829:  // ActiveArea
    case 50830:  // MaskedAreas
    case 50974:  // SubTileBlockSize
    case 50975:  // RowInterleaveFactor
    case 51008:  // OpcodeList1
    case 51009:  // OpcodeList2
    case 51022:  // OpcodeList3
    case 51125:  // DefaultUserCrop
    case 52547:  // ColumnInterleaveFactor
      return true;
    default:
      return false;
  }
}

// Entries of IFD0 left out when the raw image lives in a SubIFD: IFD0's own image description
// and its preview data (strips, JPEG thumbnail), and the preview's settings. The digests of the
// raw image (RawImageDigest 50972, NewRawImageDigest 51111) describe the decoded samples, which
// recompression keeps, so they move along.
inline bool droppedFromIfd0(uint16_t tag) {
  if (describesOwnImage(tag)) return true;
  switch (tag) {
    case 50966:  // PreviewApplicationName
    case 50967:  // PreviewApplicationVersion
    case 50968:  // PreviewSettingsName
    case 50969:  // PreviewSettingsDigest
    case 50970:  // PreviewColorSpace
    case 50971:  // PreviewDateTime
      return true;
    default:
      return false;
  }
}

// NoiseProfile, which Adobe's reader reads in the raw IFD and in IFD0 alike: the raw IFD's
// entry is the one kept, IFD0's only when the raw IFD has none.
inline bool rawIfdFirst(uint16_t tag) {
  return tag == 51041;
}

// Whether a raw SubIFD's entry goes into the merged IFD. `inIfd0` says IFD0 holds the tag as
// well. Every tag that does not describe the raw image itself belongs to the file as a whole
// (orientation, colour matrices, white balance, exposure, profiles, Exif...), and readers take
// it from IFD0 even when a writer repeated it in the raw IFD, so IFD0's entry is the one kept.
inline bool keptFromRawSubIfd(uint16_t tag, bool inIfd0) {
  return !droppedFromRawIfd(tag) && (rawIfdFirst(tag) || !(inIfd0 && !droppedFromIfd0(tag)));
}

// Whether IFD0's entry goes into the merged IFD; `inRaw` says the raw SubIFD holds the tag too.
inline bool keptFromIfd0(uint16_t tag, bool inRaw) {
  return !droppedFromIfd0(tag) && !(inRaw && rawIfdFirst(tag));
}

// Pointer entries whose IFD is copied along and relocated: Exif and GPS in the image IFDs,
// interoperability inside the Exif IFD. A raw SubIFD's own Exif or GPS IFD besides IFD0's is not
// lost with its pointer entry: its entries of tags IFD0's IFD lacks join that IFD's copy.
inline bool isImagePointerTag(uint16_t tag) {
  return tag == kExifIfd || tag == kGpsIfd;
}
inline bool isExifPointerTag(uint16_t tag) {
  return tag == kInteropIfd;
}
// Entries whose values are file offsets of data that is not copied along: a JPEG thumbnail,
// extra camera profiles, and IFDs (of type IFD or IFD8) other than the Exif, GPS and
// interoperability ones where they are relocated. Copied unchanged they would point at other bytes
// of the recompressed file, so the structure reader refuses a file that would carry one.
inline bool holdsUnmovedOffsets(uint16_t tag, uint16_t type) {
  return tag == kJpegInterchangeFormat || tag == kExtraCameraProfiles || type == kTypeIfd ||
         type == kTypeIfd8 || tag == kSubIfds || tag == kExifIfd || tag == kGpsIfd ||
         tag == kInteropIfd;
}

// A pointer entry is only usable as one value of type LONG or IFD.
inline bool isWellFormedPointer(uint16_t type, uint32_t count) {
  return count == 1 && (type == kTypeLong || type == kTypeIfd);
}

}  // namespace tamzel::dngtags
