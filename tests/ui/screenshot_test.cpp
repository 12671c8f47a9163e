// Screenshots of the main window for the documentation (docs/main-window*.png: idle, running,
// after a job, after a job with problems). They go to the folder TAMZEL_SCREENSHOT_DIR names
// (scripts/gui-screenshots sets docs/); without it, into the test's scratch folder, so that the
// suite proves in every run that the pictures can still be taken.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dng/dng.h"
#include "support/dng_writer.h"
#include "ui/about_dialog.h"
#include "ui_test_support.h"

namespace uitest {
namespace {

class ScreenshotTest : public UiTest {
 protected:
  // A clip of 24 realistic 12-bit frames, "<clip>_000001.dng" onwards, in
  // "Footage/<day>/<clip>", and the empty folder "Compressed/<day>/<clip>" for its output.
  void makeClip(const std::string& day, const std::string& clip, int frames = 24) {
    in_ = scratch_ + "/Footage/" + day + "/" + clip;
    out_ = scratch_ + "/Compressed/" + day + "/" + clip;
    std::filesystem::create_directories(in_);
    std::filesystem::create_directories(out_);
    const auto dng = fixtureFrame(640, 360, 12, tamzel::testing::SamplePattern::Realistic);
    for (int i = 1; i <= frames; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "_%06d.dng", i);
      tamzel::testing::writeFile(in_ + "/" + clip + number, dng);
    }
  }

  // Chooses the clip's folders in the window and runs the job to its end.
  bool runJobOnClip() {
    setFolder(true, in_);
    setFolder(false, out_);
    frame_->InputLabel->GetParent()->Layout();
    click(frame_->StartButton);
    return pumpUntil([this] { return !frame_->JobRunning(); }, 60);
  }

  // Where the picture `name` goes.
  std::string shotPath(const std::string& name) {
    const char* dir = std::getenv("TAMZEL_SCREENSHOT_DIR");
    const std::string folder = dir != nullptr && *dir != 0 ? dir : scratch_ + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
  }

  std::string in_, out_;
};

// Lets the X server draw the window, then grabs the screen and crops it to the window.
void shoot(wxWindow* frame, const std::string& file) {
  for (int i = 0; i < 20; ++i) {
    pumpRounds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const wxRect r = frame->GetScreenRect();
  const std::string command = "import -window root -crop " + std::to_string(r.width) + "x" +
                              std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
                              std::to_string(r.y) + " +repage '" + file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // A PNG of the window was written.
  std::FILE* png = std::fopen(file.c_str(), "rb");
  ASSERT_NE(png, nullptr) << file;
  unsigned char signature[8] = {};
  const std::size_t got = std::fread(signature, 1, sizeof signature, png);
  std::fclose(png);
  EXPECT_EQ(got, sizeof signature) << file;
  EXPECT_EQ(std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8), 0) << file;
}

TEST_F(ScreenshotTest, MainWindowIdleAndAfterAJob) {
  makeClip("Day 03", "A001_C004");
  writeSettings("GenerateChecks=1\nVerificationPass=1\nAscMhl=1\n");

  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  shoot(frame, shotPath("main-window.png"));

  ASSERT_TRUE(runJobOnClip());
  shoot(frame, shotPath("main-window-after-job.png"));
}

// Holds every frame a tenth of a second, one frame at a time whatever the number of workers,
// so that a job of 150 frames runs long enough for its estimate.
void slowDown(uint8_t*, std::size_t) {
  static std::mutex oneAtATime;
  std::lock_guard<std::mutex> guard(oneAtATime);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(ScreenshotTest, MainWindowRunning) {
  makeClip("Day 05", "A003_C007", 150);
  writeSettings("GenerateChecks=1\nVerificationPass=1\n");
  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  setFolder(true, in_);
  setFolder(false, out_);
  tamzel::setRecompressOutputHookForTesting(slowDown);
  click(frame->StartButton);
  // Taken once the estimate is there, with the bar well under way.
  const bool estimated = pumpUntil(
      [frame] {
        return frame->RatesText->GetLabelText().Contains("left") &&
               frame->ProgressBar->GetValue() > 300;
      },
      60);
  if (estimated) shoot(frame, shotPath("main-window-running.png"));
  const bool ended = pumpUntil([this] { return !frame_->JobRunning(); }, 60);
  tamzel::setRecompressOutputHookForTesting(nullptr);
  EXPECT_TRUE(estimated);
  EXPECT_TRUE(ended);
}

// Damages the encoder's output of the 5th and the 17th frame, which the self-check then catches.
std::atomic<int> framesEncoded{0};
void damageTwoFrames(uint8_t* output, std::size_t length) {
  const int n = ++framesEncoded;
  if (n == 5 || n == 17) output[length - 200] ^= 0x04;
}

TEST_F(ScreenshotTest, MainWindowAfterAJobWithProblems) {
  makeClip("Day 04", "A002_C011");
  writeSettings("GenerateChecks=1\nVerificationPass=1\n");

  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  framesEncoded = 0;
  tamzel::setRecompressOutputHookForTesting(damageTwoFrames);
  const bool ended = runJobOnClip();
  tamzel::setRecompressOutputHookForTesting(nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(tamzel::totalProblems(frame->Job()), 2u);
  shoot(frame, shotPath("main-window-after-problems.png"));
}

// Shows the About dialog modeless for the picture and closes it.
class ShootAbout : public wxExpectModalBase<AboutDialog, ShootAbout> {
 public:
  explicit ShootAbout(std::string file) : file_(std::move(file)) {}

 protected:
  int OnInvoked(AboutDialog* dialog) const override {
    dialog->Show();
    shoot(dialog, file_);
    dialog->Hide();
    return wxID_CLOSE;
  }

 private:
  std::string file_;
};

TEST_F(ScreenshotTest, AboutDialog) {
  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  const auto about = [frame] {
    wxCommandEvent command(wxEVT_MENU, wxID_ABOUT);
    frame->GetEventHandler()->ProcessEvent(command);
  };
  wxTEST_DIALOG(about(), ShootAbout(shotPath("about-dialog.png")));
}

}  // namespace
}  // namespace uitest
