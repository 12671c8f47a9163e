// The progress counters a job keeps for bars and estimates, and the figures and texts made
// from them.
#include "engine/progress.h"

#include <cmath>

#include "engine/summary.h"
#include "engine_job_support.h"

namespace tamzel {
namespace {

using namespace enginetest;

constexpr int64_t kSecond = 1000000000;

TEST(ProgressFigures, ShareRatesAndEstimate) {
  struct Case {
    const char* what;
    bool counted;
    uint64_t bytesTotal, bytesDone;
    uint32_t filesTotal, filesProcessed, frames;
    bool paused;
    double seconds;
    double fraction, megabytesPerSecond, framesPerSecond, secondsLeft;
  };
  const Case cases[] = {
      {"counting: rates only", false, 0, 50000000, 0, 3, 2, false, 10, 0, 5, 0.2, -1},
      {"a quarter of the bytes after 10 s", true, 400000000, 100000000, 10, 1, 4, false, 10, 0.25,
       10, 0.4, 30},
      {"no estimate in the first seconds", true, 400000000, 100000000, 10, 1, 4, false, 4.9, 0.25,
       100000000 / 1e6 / 4.9, 4 / 4.9, -1},
      {"no estimate while paused", true, 400000000, 100000000, 10, 1, 4, true, 10, 0.25, 10, 0.4,
       -1},
      {"nothing done yet", true, 400000000, 0, 10, 0, 0, false, 10, 0, 0, 0, -1},
      {"bytes unknown (verification pass): files", true, 0, 30000000, 8, 2, 0, false, 6, 0.25, 5, 0,
       18},
      {"more bytes than counted", true, 100, 150, 1, 1, 1, false, 10, 1, 150 / 1e7, 0.1, 0},
      {"nothing to do", true, 0, 0, 0, 0, 0, false, 10, 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobState s;
    s.StartTime.store(kSecond);
    s.EnumerationDone.store(c.counted);
    s.BytesTotal.store(c.bytesTotal);
    s.BytesDone.store(c.bytesDone);
    s.FilesTotal.store(c.filesTotal);
    s.FilesProcessed.store(c.filesProcessed);
    s.FramesDone.store(c.frames);
    s.Pause.store(c.paused);
    const ProgressFigures f =
        progressFigures(s, kSecond + static_cast<int64_t>(c.seconds * kSecond));
    EXPECT_EQ(f.counted, c.counted);
    EXPECT_NEAR(f.fraction, c.fraction, 1e-9);
    EXPECT_NEAR(f.megabytesPerSecond, c.megabytesPerSecond, 1e-9);
    EXPECT_NEAR(f.framesPerSecond, c.framesPerSecond, 1e-9);
    EXPECT_NEAR(f.secondsLeft, c.secondsLeft, 1e-6);
  }
}

TEST(ProgressFigures, Texts) {
  const struct {
    double seconds;
    const char* text;
  } times[] = {
      {0, "about 10 s left"},
      {0.4, "about 10 s left"},
      {31, "about 40 s left"},
      {59.5, "about 60 s left"},
      {60, "about 1 min left"},
      {61, "about 2 min left"},
      {3540, "about 59 min left"},
      {3541, "about 1 h 00 min left"},
      {2 * 3600 + 4 * 60 + 1, "about 2 h 05 min left"},
  };
  for (const auto& t : times) EXPECT_EQ(formatTimeLeft(t.seconds), t.text) << t.seconds;

  ProgressFigures f;
  f.megabytesPerSecond = 58.34;
  EXPECT_EQ(formatRates(f), "58.3 MB/s");
  f.framesPerSecond = 24;
  EXPECT_EQ(formatRates(f), "58.3 MB/s, 24.0 frames/s");
  f.secondsLeft = 700;
  EXPECT_EQ(formatRates(f), "58.3 MB/s, 24.0 frames/s, about 12 min left");
}

// A whole job: every counted byte is done at the end, every DNG frame counted once, and the
// file in hand named with its input path.
TEST(ProgressFigures, JobFillsTheCounters) {
  Trees t;
  const std::vector<uint8_t> a = dngFrame(64, 32);
  const std::vector<uint8_t> junk(777, 0x5A);  // named .dng, passed through
  writeBytes(t.in + "a.dng", a);
  writeBytes(t.in + "junk.dng", junk);
  makeFolder(t.in + "sub");
  writeText(t.in + "sub/z.txt", "hello");
  const uint64_t total = a.size() + junk.size() + 5;

  for (const bool verifyAfter : {false, true}) {
    SCOPED_TRACE(verifyAfter ? "with a verification pass" : "processing only");
    removeTree(t.out);
    makeFolder(t.out);
    JobSettings settings = processingSettings();
    settings.VerificationPass = verifyAfter;
    JobRecord job{settings};
    job.state.OnPhaseEnd = [&] {
      EXPECT_EQ(job.state.BytesDone.load(), total);
      EXPECT_EQ(job.state.FramesDone.load(), 2u);
      performPhaseEnd(job.state);
    };
    runJobAndWait(job.state, t.in, t.out);
    JobState& s = job.state;
    if (verifyAfter) {
      // The pass reads the output: its bytes were never counted, its files were.
      EXPECT_EQ(s.BytesTotal.load(), 0u);
      EXPECT_EQ(s.FramesDone.load(), 0u);
      EXPECT_EQ(s.currentFile(), t.out + "sub/z.txt");
      EXPECT_DOUBLE_EQ(progressFigures(s, steadyNowNs()).fraction, 1.0);
    } else {
      EXPECT_EQ(s.BytesTotal.load(), total);
      EXPECT_EQ(s.BytesDone.load(), total);
      EXPECT_EQ(s.FramesDone.load(), 2u);
      EXPECT_EQ(s.currentFile(), t.in + "sub/z.txt");
    }
  }

  // Verification on its own counts the bytes it reads.
  JobRecord verify{processingSettings(), true};
  runJobAndWait(verify.state, t.out, nullptr);
  EXPECT_GT(verify.state.BytesTotal.load(), 0u);
  EXPECT_EQ(verify.state.BytesDone.load(), verify.state.BytesTotal.load());
}

// The counting pass counts what the walk takes up: in place, a folder that carries a list has
// every file of it listed, with or without the switches that make lists or copy other files.
TEST(ProgressFigures, InPlaceFolderCarryingAListIsCountedAsTheWalkTakesItUp) {
  Trees t;
  writeBytes(t.in + "a.dng", dngFrame(64, 32));
  writeText(t.in + "notes.txt", "hello");
  makeFolder(t.in + "sub");
  writeText(t.in + "sub/audio.wav", std::string(1000, 'w'));
  {
    JobSettings settings = processingSettings();  // lists every folder
    JobRecord first{settings};
    first.state.InPlace = 1;
    runJobAndWait(first.state, t.in, t.in);
    ASSERT_TRUE(exists(t.in + "sub/checksum.tz"));
  }
  JobSettings settings = processingSettings();
  settings.CopyAll = 0;
  settings.GenerateChecks = 0;
  JobRecord job{settings};
  job.state.InPlace = 1;
  runJobAndWait(job.state, t.in, t.in);
  JobState& s = job.state;
  EXPECT_EQ(s.FilesProcessed.load(), 3u);
  EXPECT_EQ(s.FilesTotal.load(), s.FilesProcessed.load());
  EXPECT_EQ(s.BytesTotal.load(), s.BytesDone.load());
}

}  // namespace
}  // namespace tamzel
