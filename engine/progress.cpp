// Progress figures of a running job: share done, rates, time left.
#include "engine/progress.h"

#include <cmath>
#include <cstdio>

#include "engine/summary.h"

namespace tamzel {

// Rates need only the elapsed time, so they are filled while the files are still being counted;
// fraction and the estimate need the totals, so they keep their defaults (0 and -1) until
// EnumerationDone.
ProgressFigures progressFigures(const JobState& state, int64_t nowNs) {
  ProgressFigures figures;
  figures.currentFile = state.currentFile();
  figures.counted = state.EnumerationDone.load();
  const double elapsed = elapsedSeconds(state.StartTime.load(), nowNs);
  const uint64_t bytesDone = state.BytesDone.load();
  if (elapsed > 0) {
    figures.megabytesPerSecond = static_cast<double>(bytesDone) / 1e6 / elapsed;
    figures.framesPerSecond = state.FramesDone.load() / elapsed;
  }
  if (!figures.counted) return figures;
  const uint64_t bytesTotal = state.BytesTotal.load();
  const uint32_t filesTotal = state.FilesTotal.load();
  // Bytes are preferred; a tree of only empty files has a byte total of 0 and falls back to the
  // file count, and with both 0 the fraction stays 0, so no estimate is given.
  if (bytesTotal != 0) {
    figures.fraction = static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  } else if (filesTotal != 0) {
    figures.fraction = static_cast<double>(state.FilesProcessed.load()) / filesTotal;
  }
  // The counting pass saw the files a moment before the walker did; sizes may have changed.
  if (figures.fraction > 1) figures.fraction = 1;
  if (!state.Pause.load() && elapsed >= kEstimateAfterSeconds && figures.fraction > 0) {
    // The elapsed time scaled by the share still to do: 20 s elapsed at 0.25 done gives 20 × 0.75
    // / 0.25 = 60 s left.
    figures.secondsLeft = elapsed * (1 - figures.fraction) / figures.fraction;
  }
  return figures;
}

std::string formatTimeLeft(double seconds) {
  // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 along
  // with negatives.
  if (!(seconds > 0)) seconds = 0;
  char buffer[64];
  if (seconds < 60) {
    // Rounds up to tens: 41 s gives ceil(4.1) = 5, "about 50 s left"; 0 s gives 0 tens and is
    // shown as 10 s rather than "0 s".
    const int tens = static_cast<int>(std::ceil(seconds / 10));
    std::snprintf(buffer, sizeof buffer, "about %d s left", tens < 1 ? 10 : tens * 10);
    return buffer;
  }
  // Whole minutes rounded up: 61 s gives 2 min, and 3725 s gives 63 min, "about 1 h 03 min left".
  const auto minutes = static_cast<uint64_t>(std::ceil(seconds / 60));
  if (minutes < 60) {
    std::snprintf(buffer, sizeof buffer, "about %d min left", static_cast<int>(minutes));
  } else {
    std::snprintf(buffer, sizeof buffer, "about %llu h %02d min left",
                  static_cast<unsigned long long>(minutes / 60), static_cast<int>(minutes % 60));
  }
  return buffer;
}

std::string formatRates(const ProgressFigures& figures) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f MB/s", figures.megabytesPerSecond);
  std::string line = buffer;
  if (figures.framesPerSecond > 0) {
    std::snprintf(buffer, sizeof buffer, ", %.1f frames/s", figures.framesPerSecond);
    line += buffer;
  }
  if (figures.secondsLeft >= 0) line += ", " + formatTimeLeft(figures.secondsLeft);
  return line;
}

}  // namespace tamzel
