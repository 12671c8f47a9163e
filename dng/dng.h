// The DNG codec: reading the TIFF/DNG structure of one file held in memory, choosing a tile
// grid, unpacking raw samples, lossless JPEG (SOF3) encoding and decoding, and assembling the
// recompressed single-IFD tiled DNG. Nothing here touches files, threads or the GUI.
//
// Every input file is untrusted: all reads of its bytes go through ByteView, which checks each
// access against the buffer; hot loops use raw pointers only over ranges already proven to lie
// inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tamzel {

// ---------------------------------------------------------------------------------------------
// Byte order and checked access

struct ByteOrder {
  bool littleEndian = true;
  // Between file order and host order; each is its own inverse.
  uint16_t convert16(uint16_t v) const {
    return swap() ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
  }
  uint32_t convert32(uint32_t v) const { return swap() ? __builtin_bswap32(v) : v; }

 private:
  bool swap() const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return littleEndian;
#else
    return !littleEndian;
#endif
  }
};

// A read-only window on untrusted bytes. Every read is checked; a read that would leave the
// window returns false (or the fallback) instead of touching memory outside it.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // True when [offset, offset + length) lies inside the view (no overflow in the sum).
  bool contains(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  bool readU8(uint64_t offset, uint8_t& out) const;
  // Raw 16/32-bit values in memory order; pass them through ByteOrder to get numbers.
  bool readRaw16(uint64_t offset, uint16_t& out) const;
  bool readRaw32(uint64_t offset, uint32_t& out) const;
  bool read16(uint64_t offset, const ByteOrder& order, uint16_t& out) const;
  bool read32(uint64_t offset, const ByteOrder& order, uint32_t& out) const;

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Structure reader

struct IfdInfo {
  uint32_t offset = 0;          // file offset of the IFD's entry count
  uint32_t newSubfileType = 0;  // value of tag 254
  uint16_t entryCount = 0;
  bool topLevel = false;   // IFD0
  bool mainImage = false;  // newSubfileType == 0
};

constexpr uint32_t kMaxIfds = 16;

struct DngStructure {
  ByteView base;
  IfdInfo ifds[kMaxIfds];
  uint32_t ifdCount = 0;
  ByteOrder byteOrder;
};

struct RawImageInfo {
  uint32_t rawIfd = 0;
  uint32_t ifd0 = 0;
  bool rawIsIfd0 = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 0;
  // Compression (259). A raw IFD without the tag holds TIFF's default, 1 (uncompressed), once its
  // tags are read, and `compressionMissing` says so; 0 only when nothing was read yet (or the
  // file says 0).
  uint16_t compression = 0;
  bool compressionMissing = false;
  uint16_t photometric = 0;
  uint16_t samplesPerPixel = 0;
  uint16_t sampleFormat = 1;  // SampleFormat (339): 1 unsigned, 2 signed, 3 floating point
  uint16_t fillOrder = 1;     // FillOrder (266): 2 when bits are stored lowest first
  uint32_t firstStripOffset = 0;
  uint32_t stripBytes = 0;
  // For DngVerdict::TagType: the first image tag of the raw IFD whose type is neither SHORT nor
  // LONG, and that type.
  uint16_t wrongTypeTag = 0;
  uint16_t wrongType = 0;
  // For DngVerdict::UnmovedOffsets and RawOnlyRenderingTag: the entry's tag.
  uint16_t offsetTag = 0;
  // DNGVersion's first two numbers, from IFD0 (else the raw IFD), as readers take them.
  uint8_t dngMajor = 0;
  uint8_t dngMinor = 0;
};

// Why a file is or is not recompressed. Recompressible is the only accepting verdict.
enum class DngVerdict : uint8_t {
  Recompressible,
  NotTiff,             // no "II"/"MM" + 42 header
  BadIfdTree,          // IFD walk failed: missing NewSubfileType, bad offsets, >16 IFDs, ...
  UnsupportedSubfile,  // an IFD of another kind (e.g. NewSubfileType 4)
  NoMainImage,
  OutOfBounds,  // an offset, count or array points outside the file
  AlreadyTiled,
  Compressed,  // compression other than 1 (a missing Compression tag is TIFF's default, 1)
  NotCfa,      // photometric other than 32803
  MultipleSamples,
  BitsCount,  // BitsPerSample count other than 1
  TagCount,   // ImageWidth, ImageLength, Compression, Photometric or SamplesPerPixel count != 1
  UnsupportedBits,  // bit depth other than 8, 10, 12, 14, 16
  EmptyImage,       // zero width/height/bits, or no strip data
  TooFewRows,       // height < 4
  StripsMismatch,   // strip and byte count arrays differ in length
  StripsNotContiguous,
  StripsTooShort,      // strips hold fewer bytes than the image needs
  WidthNotSplittable,  // odd width, 10/14-bit width (or a grid's tile width) not a multiple of 4
  TooLarge,            // a dimension beyond what a JPEG frame header can hold
  OutputTooLarge,      // the recompressed form would not fit the output room
  OutOfMemory,         // the working planes could not be allocated
  LegacyDifference16,  // 16-bit tile needs a difference of 32768, which DNG 1.0 readers (and,
                       // in the widest mode, FFmpeg) misread
  TagType,    // an image or strip tag of a type other than SHORT or LONG (wrongTypeTag, wrongType)
  StripRows,  // several strips, not each holding RowsPerStrip whole rows
  SampleFormat,      // samples other than unsigned integers (sampleFormat)
  FillOrder,         // bits of each byte stored least significant first (fillOrder)
  UnmovedOffsets,    // a copied entry holds offsets of data the rewrite does not carry (offsetTag)
  SeveralRawImages,  // another IFD marked as the main image holds CFA or LinearRaw data too
  CfaPattern,        // no CFAPattern of BYTEs, or one of a single colour (a monochrome image)
  NotDng,            // no DNGVersion of BYTEs from 1 on (dngMajor), in IFD0 or the raw IFD
  CfaPlaneColours,   // a CFAPattern colour that CFAPlaneColor (default red, green, blue) lacks
  RecordTooLarge,    // the output would fit the room without its restore record, not with it
  OrientationConflict,  // the raw SubIFD's Orientation is not IFD0's, and readers take either
  RawOnlyRenderingTag,  // a colour or exposure tag (offsetTag) in the raw SubIFD that IFD0 lacks
};

// A short human-readable reason, e.g. "already compressed: lossless JPEG", "11 bits per sample" or
// "ImageLength has type RATIONAL; only SHORT or LONG is accepted" (the latter two need the info
// argument).
std::string describeVerdict(DngVerdict verdict, const RawImageInfo& info);

// Reads the structure of the file's bytes. On Recompressible, `structure` and `info` describe
// the file. On AlreadyTiled, Compressed, NotCfa, MultipleSamples, UnsupportedBits and TooFewRows
// the IFD tree was read whole and `info` holds the raw IFD, width, height, compression,
// photometric interpretation and samples per pixel (the bit depth only when BitsPerSample holds
// one value; the strip fields stay 0). Otherwise their contents are unspecified. Pure; safe on
// any bytes.
DngVerdict readDngStructure(const uint8_t* bytes, std::size_t size, DngStructure& structure,
                            RawImageInfo& info);

// The name of a TIFF/DNG compression code: "lossless JPEG" (7), "VC-5" (9), "deflate" (8,
// 32946), "lossy JPEG" (34892), "uncompressed" (1), otherwise "compression N".
std::string compressionName(uint16_t compression);

// ---------------------------------------------------------------------------------------------
// A raw image that is stored compressed or in tiles (a recompressed file among them)

struct CompressedRawInfo {
  // BitsPerSample as the file holds it: its first value (0 when unreadable) and its count (one
  // per sample of a pixel, three for LinearRaw RGB).
  uint32_t bitsPerSample = 0;
  uint32_t bitsPerSampleCount = 0;
  bool tiled = false;      // the raw IFD has tile tags
  uint32_t tileWidth = 0;  // 0 when the tag is missing
  uint32_t tileLength = 0;
  uint32_t tilesAcross = 0;  // from the image and tile sizes
  uint32_t tilesDown = 0;
  uint32_t tileCount = 0;   // entries of TileOffsets
  uint32_t stripCount = 0;  // entries of StripOffsets
  // Lossless JPEG only: bit p set when some tile's (or strip's) scan header names predictor p
  // (1..7); how many scan headers were read and how many could not be.
  uint8_t predictorMask = 0;
  uint32_t scansRead = 0;
  uint32_t scansUnreadable = 0;
};

// Describes the raw image of a file readDngStructure answered with AlreadyTiled, Compressed,
// NotCfa, MultipleSamples, UnsupportedBits or TooFewRows for. Reads only through the file's
// ByteView; tiles whose offsets leave the file count as unreadable. Returns false when the raw
// IFD's entries cannot be read at all.
bool readCompressedRaw(const DngStructure& structure, const RawImageInfo& info,
                       CompressedRawInfo& out);

// True when every scan header of a lossless JPEG raw image was read and names predictor 1:
// the files the widest-compatibility mode writes (and Adobe's writer too).
inline bool onlyPredictorOne(const CompressedRawInfo& c) {
  return c.scansRead > 0 && c.scansUnreadable == 0 && c.predictorMask == 0x02;
}

// ---------------------------------------------------------------------------------------------
// Tile grid and unpacking

struct TileLayout {
  uint32_t tilesAcross = 0;
  uint32_t tilesDown = 0;
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  uint32_t tileCount = 0;
};

// The grid for an image of this size and depth. Tile columns are equal and start on whole bytes
// of the packed rows: their width is even, and a multiple of 4 at 10 and 14 bits (whose rows are
// packed in groups of 4 samples). The widest column count up to width / target whose tiles have
// such a width is taken; when none has, one tile column. At 8, 12 and 16 bits (and at 10 and 14
// bits whenever that width is a multiple of 4 already) the grid is the one an even tile width
// alone gives. A grid for a width the rows cannot have (odd, or not a multiple of 4 at 10 or 14
// bits) is refused by checkTileLayout.
TileLayout computeTileLayout(uint32_t width, uint32_t height, uint16_t bitsPerSample,
                             bool premiereCompat);

// ---------------------------------------------------------------------------------------------
// Reading a recompressed file

// The main image of a tiled lossless JPEG DNG (Compression 7), as recompressDng writes it.
struct TiledRawInfo {
  // The IFD tree was read and `rawIfd` names its main image, whether or not that image is a tiled
  // lossless JPEG CFA one.
  bool treeRead = false;
  uint32_t rawIfd = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 0;
  uint16_t photometric = 0;
  TileLayout layout;  // TileWidth, TileLength and the grid that covers the image with them
  // Where the TileOffsets and TileByteCounts values lie, and their width (2 SHORT, 4 LONG).
  uint64_t tileOffsetsAt = 0;
  uint64_t tileCountsAt = 0;
  uint32_t tileOffsetsWidth = 4;
  uint32_t tileCountsWidth = 4;
};

// Reads the structure of a tiled lossless JPEG CFA DNG: its main image's size, bit depth and
// tile grid, with every tile proven to lie inside the file. Returns false with a short reason
// when the bytes are not such a file. Pure; safe on any bytes.
bool readTiledRawImage(const uint8_t* bytes, std::size_t size, DngStructure& structure,
                       TiledRawInfo& info, std::string& reason);

// Where tile `index` (row by row, below info.layout.tileCount) lies in a file that
// readTiledRawImage accepted.
void tileExtent(const DngStructure& structure, const TiledRawInfo& info, uint32_t index,
                uint32_t& offset, uint32_t& length);

// Checks that the grid can carry this image losslessly (even widths, 10/14-bit group boundaries,
// JPEG frame limits). Returns Recompressible or the reason it cannot.
DngVerdict checkTileLayout(const RawImageInfo& info, const TileLayout& layout);

// Per-worker working planes for one tile. Grows, never shrinks; one allocation of all planes.
struct EncoderScratch {
  uint32_t capacity = 0;  // entries in each plane
  uint16_t* samples[2] = {nullptr, nullptr};
  uint16_t* differences[2][3] = {};  // [plane][predictor 1, 4, 5]
  uint8_t* categories[2][3] = {};
  uint64_t allocations = 0;  // how many times the planes were (re)allocated
  // Readers of DNG files older than version 1.1 expect 16 extra bits after a category-16
  // difference. For such files encodeTile refuses (returns 0) a tile whose chosen predictor
  // needs category 16, and notes that it did.
  bool refuseCategory16 = false;
  bool refusedCategory16 = false;
  // Widest compatibility: every tile is coded with predictor 1 (as Adobe's writer does), the
  // only predictor some readers decode, instead of the cheapest of predictors 1, 4 and 5.
  bool predictorOneOnly = false;

  EncoderScratch() = default;
  EncoderScratch(const EncoderScratch&) = delete;
  EncoderScratch& operator=(const EncoderScratch&) = delete;
  ~EncoderScratch();

  // Makes room for a tile; returns false when the memory cannot be had.
  bool reserve(const TileLayout& layout);
  void release();

 private:
  void* block_ = nullptr;
};

// Fills both sample planes with tileLength x tileWidth/2 entries. The caller has accepted the
// file (readDngStructure) and the layout (checkTileLayout), which prove every byte read here
// lies inside the file.
void unpackTile(const DngStructure& structure, const RawImageInfo& info, const TileLayout& layout,
                uint32_t tileRow, uint32_t tileColumn, EncoderScratch& scratch);

// ---------------------------------------------------------------------------------------------
// Lossless JPEG encoder

struct ComponentAnalysis {
  uint8_t codeLengths[18] = {};  // per category 0..16 and the reserved symbol 17
  uint32_t estimate = 0;         // expected coded size in bytes
};

ComponentAnalysis analyseComponent(const uint16_t* plane, uint32_t columns, uint32_t rows,
                                   int predictor, uint32_t initialPrediction, uint16_t* differences,
                                   uint8_t* categories);

struct HuffmanTable {
  uint8_t bits[16] = {};    // codes of each length 1..16
  uint8_t values[17] = {};  // symbols in code order
  uint32_t valueCount = 0;
  uint16_t codes[17] = {};   // code per symbol 0..16
  uint8_t lengths[17] = {};  // code length per symbol (0 when the symbol has no code)
};

HuffmanTable buildHuffmanTable(const uint8_t codeLengths[18]);

// Writes one tile's complete stream (SOI..EOI, plus a pad byte to even length) at
// out[position]. Returns the stream length, or 0 when it would not fit in `capacity` bytes
// (nothing past out[capacity - 1] is ever written).
std::size_t encodeTile(EncoderScratch& scratch, uint32_t bitsPerSample, const TileLayout& layout,
                       uint8_t* out, std::size_t capacity, std::size_t position);

// ---------------------------------------------------------------------------------------------
// Lossless JPEG decoder (SOF3, predictors 1-7, 1-4 components)

struct LosslessImage {
  uint32_t width = 0;   // samples per line, per component
  uint32_t height = 0;  // lines
  uint32_t components = 0;
  uint32_t precision = 0;
  uint32_t predictor = 0;
  // Interleaved: samples[(y * width + x) * components + c].
  std::vector<uint16_t> samples;
  // Scratch of decodeLosslessJpegPair, kept for the next tile: the scan's entropy-coded bytes
  // without their stuffing.
  std::vector<uint8_t> entropy;
};

enum class DecodeStatus : uint8_t {
  Ok,
  Truncated,
  BadMarker,
  Unsupported,
  BadHuffman,
  BadData,
  TooLarge,  // the frame holds more samples than the caller allows
};

// Decodes one stream. Rejects malformed input cleanly; `maxSamples` bounds the allocation.
DecodeStatus decodeLosslessJpeg(const uint8_t* data, std::size_t size, LosslessImage& image,
                                std::size_t maxSamples = std::size_t{1} << 28);
const char* describeDecodeStatus(DecodeStatus status);

// Decodes two streams with the same results as two calls of decodeLosslessJpeg. Two frames of
// one shape (two components, no restart intervals), as the tiles of one image are, are decoded
// side by side, which keeps the processor busy while each waits for its table lookups.
void decodeLosslessJpegPair(const uint8_t* dataA, std::size_t sizeA, const uint8_t* dataB,
                            std::size_t sizeB, LosslessImage& imageA, LosslessImage& imageB,
                            DecodeStatus& statusA, DecodeStatus& statusB,
                            std::size_t maxSamples = std::size_t{1} << 28);

// ---------------------------------------------------------------------------------------------
// Assembly and the whole per-file job

struct SelfCheckWorkspace;

// Writes the recompressed file from offset 0 of `out`. Returns its (even) length, or 0 when it
// would not fit in `capacity` bytes; never writes past out[capacity - 1]. Compression becomes
// 7 in the entry's own type; a raw IFD without a Compression entry gains one (SHORT 7).
// When `restoreRecord` is not empty it is carried as the value of one more entry, tag
// kRestoreRecordTag of type UNDEFINED, placed after every other value and before the tiles; an
// entry of that tag in the input is then left out (the record holds it). An empty record
// writes exactly what the assembly wrote without one. With `proveTiles`, each tile is proven
// as it is written (proveWrittenTile).
std::size_t rewriteDng(const DngStructure& structure, const RawImageInfo& info,
                       const TileLayout& layout, EncoderScratch& scratch, uint8_t* out,
                       std::size_t capacity, ByteView restoreRecord = {},
                       SelfCheckWorkspace* proveTiles = nullptr);

// ---------------------------------------------------------------------------------------------
// Self-check of a recompressed file

// What a self-checking worker keeps from file to file; its buffers grow, never shrink, so a
// sequence of frames of one size allocates only for the first.
// A zlib stream kept from frame to frame, so that its state is allocated once; made on first
// use (a z_stream, opaque here), ended with the holder.
struct ZlibStream {
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream();
  void* stream = nullptr;
  bool deflating = false;
};

// The running state of a restore digest taken in pieces (restore.cpp).
struct RestoreDigestState;
struct RestoreDigestStateDeleter {
  void operator()(RestoreDigestState* state) const;
};

// What a recompression proved of its tiles as it wrote them, each while its input rows were
// still in the cache: selfCheckRecompressed takes these over for the same input and output
// instead of proving the tiles again, once it has read both files' structures on its own, found
// the input's samples where they were read and every proven tile where it was written, and the
// tiles' bytes unchanged since (their CRC-32C).
struct WrittenTileProofs {
  bool proving = false;  // while the recompression writes the tiles
  bool ready = false;    // proofs of `output`'s tiles; the next self-check takes (clears) them
  const uint8_t* input = nullptr;
  std::size_t inputSize = 0;
  const uint8_t* output = nullptr;
  // The input's samples as the recompression read them.
  uint64_t stripsOffset = 0;
  uint64_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 0;
  bool littleEndian = false;
  TileLayout layout;
  std::vector<uint64_t> tiles;  // per tile: offset << 32 | length when proven, else 0
  // The tiles' bytes, written one after another, and their checksum when they were proven.
  uint64_t regionStart = 0;
  uint64_t regionEnd = 0;
  uint32_t regionCrc = 0;
  // For a record left to seal: the input's restore digest, taken in the input's order while its
  // bytes are in the cache: the bytes before the samples first, each row of tiles' samples once
  // its tiles are proven, the bytes after them last (sealRestorable takes it with the proofs).
  bool digesting = false;
  bool digestReady = false;
  uint32_t rowsDigested = 0;
  uint8_t digest[16] = {};
  std::unique_ptr<RestoreDigestState, RestoreDigestStateDeleter> digestState;
};

struct SelfCheckWorkspace {
  LosslessImage tiles[2];           // the decoded samples of two tiles
  std::vector<uint8_t> packedRow;   // one tile row packed as the input packs it
  ZlibStream inflater;              // the restore record's stored bytes, inflated again
  std::vector<uint8_t> inflated;    // a piece of them at a time
  std::vector<uint8_t> cleanScan;   // a tile's entropy-coded bytes without their stuffing
  std::vector<uint32_t> checkRows;  // two tile rows of input samples
  WrittenTileProofs written;
  uint64_t tilesTakenOver = 0;  // tiles whose proofs a check took over, all told
};

// Called by the recompression (given a workspace to prove its tiles in) before the first tile,
// after each tile it writes, and once the file is assembled (`length` 0: it was not).
// With `digestInput` the input's restore digest is taken too (WrittenTileProofs::digest).
void beginTileProofs(SelfCheckWorkspace& workspace, const uint8_t* input, std::size_t inputSize,
                     const RawImageInfo& info, bool littleEndian, const TileLayout& layout,
                     const uint8_t* output, bool digestInput);
void proveWrittenTile(SelfCheckWorkspace& workspace, uint32_t tile, const uint8_t* output,
                      uint64_t offset, uint32_t length);
void endTileProofs(SelfCheckWorkspace& workspace, std::size_t length);

// Proves that `output` (what recompressDng wrote for `input`) holds the input's raw image: reads
// the output's structure with the bounds-checked reader and proves every tile: its bits equal
// the codes of the input's samples, or else it is decoded, its samples packed again as the
// input packs them (bit depth, row layout, byte order of 16-bit data) and compared byte for
// byte with the input's strips; width, height and bit depth must match too. Returns false with a
// short reason (e.g. "tile 3 row 17 differs from the input") on any difference or when either file
// cannot be read. Safe on any bytes.
// With `outputCrc`, the output's CRC-32C is set there when the check passes (it reads every
// byte of the output once anyway when it takes over the proofs of a recompression).
bool selfCheckRecompressed(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                           std::size_t outputSize, SelfCheckWorkspace& workspace,
                           std::string& reason, uint32_t* outputCrc = nullptr);

// Who computes a restore record's digest: the recompression itself, or sealRestorable once it
// has proven everything else about the output (the job's way when every frame is checked
// anyway: one pass of the digest over the input instead of two). Until it is sealed the record
// carries a digest of zeros, and no restore accepts it.
enum class RecordDigest : uint8_t { Computed, LeftToSeal };

// Proves that restoreDng gives `input` back from `output`, without rebuilding the file: the
// samples as selfCheckRecompressed proves them, and the record found and read as restoreDng
// reads it, describing the input (size, image, strips' place, byte order), its stored bytes
// inflating to exactly the input's bytes around the strips and its digest the input's. False
// with a short reason otherwise, also when the output carries no record. Safe on any bytes.
bool selfCheckRestorable(const uint8_t* input, std::size_t inputSize, const uint8_t* output,
                         std::size_t outputSize, SelfCheckWorkspace& workspace,
                         std::string& reason);

// selfCheckRestorable for an output whose record was left to seal (RecordDigest::LeftToSeal):
// takes the input's digest first, proves everything selfCheckRestorable proves but the digest,
// and only then puts the digest into the output's record. Every input byte is compared with the
// output after the digest read it, so a byte that changed in between is found to differ. False
// with a short reason otherwise (the output is then not to be written). `outputCrc` as for
// selfCheckRecompressed. Safe on any bytes.
bool sealRestorable(const uint8_t* input, std::size_t inputSize, uint8_t* output,
                    std::size_t outputSize, SelfCheckWorkspace& workspace, std::string& reason,
                    uint32_t* outputCrc = nullptr);

// What one worker keeps from file to file: its scratch and the last layout it computed.
struct RecompressWorkspace {
  EncoderScratch scratch;
  std::vector<uint8_t> restoreRecord;  // the record of the last restorable recompression
  ZlibStream deflater;                 // its stored bytes' compressor
  bool haveLayout = false;
  uint32_t layoutWidth = 0;
  uint32_t layoutHeight = 0;
  uint16_t layoutBits = 0;
  bool layoutPremiere = false;
  TileLayout layout;
  uint64_t layoutComputations = 0;
};

// Room the caller provides for the output of a file of `inputSize` bytes.
constexpr std::size_t kOutputSlack = 1048576;
inline std::size_t recompressCapacity(std::size_t inputSize) {
  return inputSize + kOutputSlack;
}

struct RecompressResult {
  DngVerdict verdict = DngVerdict::NotTiff;  // Recompressible means `length` bytes were written
  std::size_t length = 0;
  RawImageInfo info;
  TileLayout layout;
  std::size_t restoreRecordBytes = 0;  // bytes of the restore record inside the output, 0: none
};

// For tests only: a function that recompressDng calls with every file it has assembled, before
// it returns, so that tests of the callers can damage an encoder's output. Null (the default)
// calls nothing. Set it while no recompression runs.
using RecompressOutputHook = void (*)(uint8_t* output, std::size_t length);
void setRecompressOutputHookForTesting(void (*hook)(uint8_t* output, std::size_t length));

// The whole per-file job: structure, layout, unpack and encode every tile, assemble. On
// success the recompressed file is in out[0, length). Otherwise the file is to be passed on
// unchanged and `verdict` says why. Never writes past out[capacity - 1]. With
// `widestCompatibility` every tile is coded with predictor 1 (EncoderScratch::predictorOneOnly).
// With `restorable` the output also carries a restore record (see below), from which
// restoreDng rebuilds the input byte for byte (once sealed, with RecordDigest::LeftToSeal);
// without it the output is exactly what it was before records existed. With `proveTiles` the
// tiles are proven as they are written, for the self-check in that workspace to take over
// (WrittenTileProofs); the output is the same either way.
RecompressResult recompressDng(const uint8_t* input, std::size_t inputSize, bool premiereCompat,
                               RecompressWorkspace& workspace, uint8_t* out, std::size_t capacity,
                               bool widestCompatibility = false, bool restorable = false,
                               RecordDigest digest = RecordDigest::Computed,
                               SelfCheckWorkspace* proveTiles = nullptr);

// ---------------------------------------------------------------------------------------------
// Restore record and restore
//
// A restorable recompressed file carries, in one private entry of its raw IFD (tag
// kRestoreRecordTag, type UNDEFINED), everything of its original that is not the raw image's
// packed samples. Every number in the record is little-endian, whatever the file's byte order:
//
//   offset size  field
//        0    4  magic "TZRR"
//        4    2  layout version (1)
//        6    1  bits per sample of the packed samples (8 to 16; below 16 most significant
//                bit first, each row whole bytes)
//        7    1  flags: bit 0 set when 16-bit samples are stored little-endian
//        8    4  image width (samples per row)
//       12    4  image height (rows)
//       16    8  size of the original file
//       24    8  strip block offset (where the first strip starts in the original)
//       32    8  strip block length (all strips together)
//       40    8  packed samples length (rows of width x bits / 8 bytes at the strip block's start)
//       48   16  XXH3 128-bit digest of the whole original, canonical (big-endian) form
//       64    8  stored length: the original less its packed samples
//       72    8  compressed length
//       80    …  the stored bytes (original[0, block offset) then original[block offset +
//                samples length, size)), one zlib stream of `compressed length` bytes
//
// The record's bytes depend only on the original, so the same input always gives the same
// output.

constexpr uint16_t kRestoreRecordTag = 65420;
constexpr std::size_t kRestoreRecordHeaderBytes = 80;

// The record of an original accepted by readDngStructure. Deterministic. False when zlib fails.
// `deflater` is kept for the next record. With RecordDigest::LeftToSeal the digest is zeros.
bool buildRestoreRecord(const DngStructure& structure, const RawImageInfo& info,
                        std::vector<uint8_t>& record, ZlibStream& deflater,
                        RecordDigest digest = RecordDigest::Computed);

// The record's fields, read by a bounds-checked parser from untrusted bytes.
struct RestoreRecord {
  uint8_t bitsPerSample = 0;
  bool littleEndian16 = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t originalSize = 0;
  uint64_t blockOffset = 0;
  uint64_t blockLength = 0;
  uint64_t samplesLength = 0;
  uint8_t digest[16] = {};
  uint64_t storedLength = 0;
  ByteView compressed;  // inside the bytes given to the parser
};

// Reads and checks a record's fields (their relations, not the digest). Safe on any bytes.
bool parseRestoreRecord(const uint8_t* bytes, std::size_t size, RestoreRecord& record,
                        std::string& reason);

// The XXH3 128-bit digest of `bytes`, canonical form.
void restoreDigest(const uint8_t* bytes, std::size_t size, uint8_t digest[16]);
// The same digest taken in pieces, in order: begun (the state made when missing; false when it
// cannot be had), fed, and ended into `digest`.
bool beginRestoreDigest(std::unique_ptr<RestoreDigestState, RestoreDigestStateDeleter>& state);
void feedRestoreDigest(RestoreDigestState& state, const uint8_t* bytes, std::size_t size);
void endRestoreDigest(RestoreDigestState& state, uint8_t digest[16]);

enum class RestoreOutcome : uint8_t {
  Restored,       // the original, byte for byte, its digest proven
  Decompressed,   // no record: a standard uncompressed DNG with the same raw samples
  NotRestorable,  // not a lossless-JPEG CFA DNG: to be copied unchanged (`reason` says why)
  Failed,         // a record or tiles that do not give a correct file: nothing to be written
  NeedsRoom,      // `capacity` is too small: `length` says how much is needed
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::NotRestorable;
  std::size_t length = 0;  // bytes written (Restored, Decompressed) or needed (NeedsRoom)
  std::string reason;      // NotRestorable and Failed
};

// What a restoring worker keeps from file to file.
struct RestoreWorkspace {
  LosslessImage tile;
  std::vector<uint16_t> plane;  // the whole raw image's samples, row by row
};

// Turns a tiled lossless-JPEG CFA DNG back into an uncompressed one, into out[0, length). With
// a restore record the result is the original: every tile decoded and packed as the original
// packed it, put between the stored bytes, and accepted only when its digest matches. Without
// one, the raw IFD is rewritten with one uncompressed strip (packed at the file's bit depth,
// most significant bit first below 16 bits) and every other byte of the file is kept where it
// was. `maxLength` bounds what any record may ask to allocate. Never writes past
// out[capacity - 1]; safe on any bytes.
RestoreResult restoreDng(const uint8_t* input, std::size_t inputSize, RestoreWorkspace& workspace,
                         uint8_t* out, std::size_t capacity,
                         std::size_t maxLength = std::size_t{1} << 32);

// Where the restore record of a tiled file lies; false when it has none.
bool findRestoreRecord(const uint8_t* bytes, std::size_t size, uint64_t& offset, uint64_t& length);

}  // namespace tamzel
