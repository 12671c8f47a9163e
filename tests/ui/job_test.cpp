// Real jobs started from the window: a processing job with a verification pass over a small
// tree of DNG files, then a verification-only job that finds a damaged file.
#include <filesystem>

#include "dng/dng.h"
#include "support/dng_writer.h"
#include "ui_test_support.h"

namespace uitest {
namespace {

class JobTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    in_ = scratch_ + "/in";
    out_ = scratch_ + "/out";
    std::filesystem::create_directories(in_ + "/sub");
    std::filesystem::create_directories(out_);
    const auto dng = fixtureFrame(128, 64, 16, tamzel::testing::SamplePattern::Gradient);
    for (const char* name : {"/a_0001.dng", "/a_0002.dng", "/sub/b_0001.DNG"}) {
      tamzel::testing::writeFile(in_ + name, dng);
    }
    writeText(in_ + "/notes.txt", "slate: scene 4, take 2\n");
  }
  std::string in_, out_;
};

std::string textOf(TheFrame* frame) {
  return frame->ProgressText->GetValue().ToStdString();
}

void expectContains(const std::string& text, const std::string& piece) {
  EXPECT_NE(text.find(piece), std::string::npos) << "\"" << piece << "\" not in:\n" << text;
}

TEST_F(JobTest, ProcessingWithVerificationRunsToTheEndAndReportsInColour) {
  writeSettings("GenerateChecks=1\nVerificationPass=1\n");
  TheFrame* frame = startApp();
  setFolder(true, in_);
  setFolder(false, out_);
  // The job starts paused, so its progress can be looked at before it ends.
  TheFrame::StartJobThread = &pausedEngineStarter;
  click(frame->StartButton);
  ASSERT_TRUE(frame->JobRunning());
  pumpRounds(3);
  const std::string progress = textOf(frame);
  EXPECT_EQ(progress.rfind("Time elapsed: 00h : 00m : ", 0), 0u) << progress;
  expectContains(progress, "\n\nProcessing is paused! Click Resume Job to continue.\n");
  EXPECT_EQ(colourOf(*frame->ProgressText, "Processing is paused!"), wxColour(0, 0, 255));

  // The Pause button resumes the job: Pause is set (before the thread started), so it clears.
  click(frame->PauseButton);
  EXPECT_FALSE(frame->Job().Pause.load());
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Pause Job");
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 30));

  const std::string summary = textOf(frame);
  EXPECT_EQ(summary.rfind("Processing finished in 00h : 00m : ", 0), 0u) << summary;
  expectContains(summary, "\nFolders processed: 2\nFiles processed: 4\n");
  expectContains(summary,
                 "DNG files compressed: 3\n    Total size of DNG files before compression: ");
  expectContains(summary, "\n\nChecksum verification finished in 00h : 00m : ");
  expectContains(summary,
                 "Folders with checksum lists verified: 2\nChecksum entries processed: 4\n");
  expectContains(summary, "Files OK: 4\nNo checksum errors encountered.\n");
  EXPECT_TRUE(summary.size() >= 7 && summary.substr(summary.size() - 7) == "\nDone!\n") << summary;
  EXPECT_EQ(summary.find("Processing speed"), std::string::npos) << "the job was paused";
  EXPECT_EQ(colourOf(*frame->ProgressText, "Done!"), wxColour(0, 0, 255));
  EXPECT_NE(colourOf(*frame->ProgressText, "No checksum errors"), wxColour(255, 0, 0));
  EXPECT_NE(colourOf(*frame->ProgressText, "Files OK"), wxColour(255, 0, 0));
  for (const char* name : {"/a_0001.dng", "/a_0002.dng", "/sub/b_0001.DNG", "/notes.txt",
                           "/checksum.tz", "/sub/checksum.tz"}) {
    EXPECT_TRUE(exists(out_ + name)) << name;
  }
  EXPECT_FALSE(frame->PauseButton->IsShown());
  EXPECT_EQ(frame->StartButton->GetLabel(), "Start Job");
  EXPECT_TRUE(frame->VerificationPassBox->IsEnabled());
  EXPECT_TRUE(frame->InputChooseButton->IsEnabled());

  // Damage one output file and verify the output folder on its own.
  {
    auto bytes = tamzel::testing::readFile(out_ + "/a_0002.dng");
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() / 2] ^= 0x5a;
    tamzel::testing::writeFile(out_ + "/a_0002.dng", bytes);
  }
  TheFrame::StartJobThread = &TheFrame::StartEngineJobThread;
  click(frame->OutputVerifyButton);
  ASSERT_TRUE(frame->JobRunning());
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 30));
  const std::string verified = textOf(frame);
  EXPECT_EQ(verified.rfind("Checksum verification finished in ", 0), 0u) << verified;
  EXPECT_EQ(verified.find("Processing finished"), std::string::npos);
  expectContains(verified, "Files OK: 3\nChecksum errors encountered: 1\n");
  EXPECT_EQ(colourOf(*frame->ProgressText, "Checksum errors encountered"), wxColour(255, 0, 0));
  EXPECT_NE(colourOf(*frame->ProgressText, "Files OK"), wxColour(255, 0, 0));
  expectContains(verified, "\nError log:");
  // A checksum error is a problem: the job ends red, never in "Done!".
  const std::string ending =
      "Finished with 1 problem. The full list is in " + settingsFolder() + "/TamzelError.log.";
  EXPECT_TRUE(verified.size() > ending.size() + 1 &&
              verified.substr(verified.size() - ending.size() - 2) == "\n" + ending + "\n")
      << verified;
  EXPECT_EQ(verified.find("Done!"), std::string::npos) << verified;
  EXPECT_EQ(colourOf(*frame->ProgressText, ending), wxColour(255, 0, 0));
  EXPECT_TRUE(exists(settingsFolder() + "/TamzelError.log"));
}

// Compressed from the window and restored from the window: every original comes back byte for
// byte, with lists and a verification pass; a restore that meets a damaged record ends red.
TEST_F(JobTest, RestoreGivesTheOriginalsBackAndNamesADamagedFrameInRed) {
  writeSettings("GenerateChecks=1\nVerificationPass=1\nSkipExisting=0\n");
  const std::string back = scratch_ + "/back";
  std::filesystem::create_directories(back);
  TheFrame* frame = startApp();
  TheFrame::StartJobThread = &TheFrame::StartEngineJobThread;
  setFolder(true, in_);
  setFolder(false, out_);
  click(frame->StartButton);
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 30));
  expectContains(textOf(frame), "    Restore records: ");

  setFolder(true, out_);
  setFolder(false, back);
  click(frame->RestoreButton);
  ASSERT_TRUE(frame->JobRunning());
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 30));
  const std::string restored = textOf(frame);
  expectContains(restored, "DNG files restored to their originals (digest matched): 3\n");
  expectContains(restored, "Files OK: 4\nNo checksum errors encountered.\n");
  EXPECT_TRUE(restored.size() >= 7 && restored.substr(restored.size() - 7) == "\nDone!\n")
      << restored;
  for (const char* name : {"/a_0001.dng", "/a_0002.dng", "/sub/b_0001.DNG", "/notes.txt"}) {
    EXPECT_TRUE(tamzel::testing::readFile(in_ + name) == tamzel::testing::readFile(back + name))
        << name;
  }

  // The digest of one record damaged: that frame is not written, and the job ends red.
  {
    auto bytes = tamzel::testing::readFile(out_ + "/a_0002.dng");
    uint64_t at = 0, length = 0;
    ASSERT_TRUE(tamzel::findRestoreRecord(bytes.data(), bytes.size(), at, length));
    bytes[at + 60] ^= 0x01;
    tamzel::testing::writeFile(out_ + "/a_0002.dng", bytes);
  }
  std::filesystem::remove(back + "/a_0002.dng");
  click(frame->RestoreButton);
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 30));
  const std::string damaged = textOf(frame);
  expectContains(damaged, "DNG files that could not be restored (nothing written): 1\n");
  EXPECT_EQ(colourOf(*frame->ProgressText, "DNG files that could not be restored"),
            wxColour(255, 0, 0));
  EXPECT_EQ(damaged.find("Done!"), std::string::npos) << damaged;
  EXPECT_FALSE(exists(back + "/a_0002.dng"));
}

TEST_F(JobTest, ConfirmedQuitDuringAPausedJobStopsTheEngineFirst) {
  TheFrame* frame = startApp();
  setFolder(true, in_);
  setFolder(false, out_);
  TheFrame::StartJobThread = &pausedEngineStarter;
  click(frame->StartButton);
  ASSERT_TRUE(frame->JobRunning());
  pumpRounds(2);
  const tamzel::JobState& state = frame->Job();
  EXPECT_FALSE(state.Finished.load()) << "the job waits at its first checkpoint";
  wxTEST_DIALOG(frame->Close(),
                ExpectMessage("The processing job is not finished yet.\n\nQuitting will abort "
                              "processing. Are you sure you want to quit?",
                              "Confirm quit", wxYES)
                    .With([&state](wxMessageDialog&) { EXPECT_TRUE(state.Pause.load()); }));
  // The close handler has joined the job thread: the job saw Abort and ended.
  EXPECT_TRUE(state.Finished.load());
  EXPECT_TRUE(state.Abort.load());
  EXPECT_FALSE(frame->JobRunning());
  // The window (destroyed at the next idle round) told the user while it waited.
  EXPECT_NE(
      frame->ProgressText->GetValue().Find("Stopping the job before quitting, please wait..."),
      wxNOT_FOUND);
  EXPECT_TRUE(pumpUntil([] { return MainFrame == nullptr; }, 10));
  app().WriteSettingsAndRelease();
  EXPECT_NE(readText(settingsFile()).find("InputDir=" + in_ + "\n"), std::string::npos);
}

}  // namespace
}  // namespace uitest
