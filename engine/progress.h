// Figures of a running job for a progress bar and the line beside it: how far the job is, how
// fast it goes, how long it may still take and which file it has in hand. Plain functions of
// JobState, for the window and the command line alike.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job_state.h"

namespace tamzel {

// Seconds of a job (or of its verification pass) before an estimate of the time left is
// given: the first files come from cold caches while the pipeline fills, so early rates
// mislead.
constexpr double kEstimateAfterSeconds = 5.0;

struct ProgressFigures {
  bool counted = false;           // the counting pass is over, so the totals are known
  double fraction = 0;            // 0 to 1: of the bytes when their total is known, else of files
  double megabytesPerSecond = 0;  // decimal MB of input finished per second
  double framesPerSecond = 0;     // DNG frames finished per second
  double secondsLeft = -1;        // the estimate of the time left; negative while there is none
  std::string currentFile;        // the input file taken up last (full path)
};

// The figures at steady-clock time `nowNs`, from StartTime (which the verification pass
// restarts), the file and byte counters and FramesDone. No estimate while paused, before
// kEstimateAfterSeconds or before anything is done.
ProgressFigures progressFigures(const JobState& state, int64_t nowNs);

// "about 2 h 05 min left", "about 12 min left", "about 40 s left" (rounded up: to 10 s under
// a minute, to whole minutes above).
std::string formatTimeLeft(double seconds);

// The rates and the estimate in one line, "58.3 MB/s, 24.0 frames/s, about 12 min left";
// frames/s only once frames were done, the estimate only when there is one.
std::string formatRates(const ProgressFigures& figures);

}  // namespace tamzel
