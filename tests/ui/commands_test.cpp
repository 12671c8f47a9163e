// The main window's commands: refused starts and verifications, the same-folder question, the
// running state, Pause/Resume, Abort and quitting with their confirmations.
#include <sys/stat.h>
#include <wx/uiaction.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ui_test_support.h"

namespace uitest {
namespace {

using CommandsTest = UiTest;

// Every "Folder not found!" message ends with this tail, after the path that could not be found.
const char* const kNotFoundTail =
    "\n\nPossible reasons: the folder might have been deleted; or if it was located on an "
    "external drive, the drive might have been disconnected.";
// The plain warning box: one OK button and an exclamation icon. The same-folder overwrite question
// adds Cancel and makes Cancel the default.
const long kWarning = wxOK | wxICON_EXCLAMATION;
// Shown whenever the output lies inside the input, whether it is named directly, through a
// symbolic link, through "..", or below the file-system root.
const char* const kOutputInsideInput =
    "The output folder is a subfolder of the input folder!\n\nCurrently this leads to infinite "
    "program execution. Please select another location to save files.";

// Checks the idle window: no job, every folder, option and restore control enabled, Pause hidden,
// and the start button labelled Start Job. The verification-pass box is left out of the list
// because it is enabled only while the generate-checksums box is ticked.
void expectIdle(TheFrame* frame) {
  EXPECT_FALSE(frame->JobRunning());
  for (wxWindow* w :
       {static_cast<wxWindow*>(frame->InputChooseButton),
        static_cast<wxWindow*>(frame->OutputChooseButton),
        static_cast<wxWindow*>(frame->InputVerifyButton),
        static_cast<wxWindow*>(frame->OutputVerifyButton),
        static_cast<wxWindow*>(frame->RecurseBox), static_cast<wxWindow*>(frame->CopyAllBox),
        static_cast<wxWindow*>(frame->PolicyBox), static_cast<wxWindow*>(frame->PremiereBox),
        static_cast<wxWindow*>(frame->WidestBox), static_cast<wxWindow*>(frame->SelfCheckBox),
        static_cast<wxWindow*>(frame->RestorableBox), static_cast<wxWindow*>(frame->RestoreButton),
        static_cast<wxWindow*>(frame->GenerateChecksBox)}) {
    // The control's label goes into the failure message, so a failure names the control that
    // stayed disabled.
    EXPECT_TRUE(w->IsEnabled()) << w->GetLabel();
  }
  EXPECT_EQ(frame->VerificationPassBox->IsEnabled(), frame->GenerateChecksBox->GetValue());
  EXPECT_FALSE(frame->PauseButton->IsShown());
  EXPECT_EQ(frame->StartButton->GetLabel(), "Start Job");
}

// The running counterpart of expectIdle. Every control in the list is disabled, the
// verification-pass box included, Pause is shown, and the start button has become Abort Job.
void expectRunning(TheFrame* frame) {
  EXPECT_TRUE(frame->JobRunning());
  for (wxWindow* w :
       {static_cast<wxWindow*>(frame->InputChooseButton),
        static_cast<wxWindow*>(frame->OutputChooseButton),
        static_cast<wxWindow*>(frame->InputVerifyButton),
        static_cast<wxWindow*>(frame->OutputVerifyButton),
        static_cast<wxWindow*>(frame->RecurseBox), static_cast<wxWindow*>(frame->CopyAllBox),
        static_cast<wxWindow*>(frame->PolicyBox), static_cast<wxWindow*>(frame->PremiereBox),
        static_cast<wxWindow*>(frame->WidestBox), static_cast<wxWindow*>(frame->SelfCheckBox),
        static_cast<wxWindow*>(frame->RestorableBox), static_cast<wxWindow*>(frame->RestoreButton),
        static_cast<wxWindow*>(frame->GenerateChecksBox),
        static_cast<wxWindow*>(frame->VerificationPassBox)}) {
    EXPECT_FALSE(w->IsEnabled()) << w->GetLabel();
  }
  EXPECT_TRUE(frame->PauseButton->IsShown());
  EXPECT_EQ(frame->StartButton->GetLabel(), "Abort Job");
}

// A stand-in job that runs until the test releases it or the job is aborted.
std::atomic<bool> release{false};
std::atomic<bool> fakeJobEnded{false};
// Polls every 5 ms until the test sets release or the window sets the job's Abort flag. This lets
// a test decide when a job ends; either way the job then marks fakeJobEnded.
void holdUntilReleased(tamzel::JobState& state) {
  while (!release.load() && !state.Abort.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fakeJobEnded.store(true);
}

// Fixture whose every test begins with a held job already running over fresh in and out folders,
// both chosen in the window.
class RunningJobTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // These flags are globals shared by all tests, so they are reset before the job starts; a
    // release left true by an earlier test would end the new job at once.
    release = false;
    fakeJobEnded = false;
    // Job starts go to fakeStarter instead of the real thread starter, with holdUntilReleased as
    // the body the test supplies.
    TheFrame::StartJobThread = &fakeStarter;
    fakeBody = holdUntilReleased;
    in_ = scratch_ + "/in";
    out_ = scratch_ + "/out";
    std::filesystem::create_directories(in_);
    std::filesystem::create_directories(out_);
    startApp();
    setFolder(true, in_);
    setFolder(false, out_);
    click(frame_->StartButton);
    // An assertion rather than an expectation: every test of this fixture works on the running
    // job, so setup stops here if none started.
    ASSERT_TRUE(frame_->JobRunning());
  }
  void TearDown() override {
    // Releases the held job before the base teardown, so a job that is still holding ends on its
    // own.
    release = true;
    UiTest::TearDown();
  }
  std::string in_, out_;
};

// Every refusal: the message box's text and title, and no job.
TEST_F(CommandsTest, RefusedStartsAndVerificationsShowTheirMessageAndStartNothing) {
  // With fakeStarter installed, any start would be counted in fakeLog.starts, which each refusal
  // must leave at zero.
  TheFrame::StartJobThread = &fakeStarter;
  const std::string in = scratch_ + "/in";
  const std::string out = scratch_ + "/out";
  const std::string gone = scratch_ + "/gone";
  // A regular file given where a folder is expected; it must be reported as not found, just like a
  // missing path.
  const std::string aFile = scratch_ + "/a file";  // where a folder was chosen
  std::ofstream(aFile) << "not a folder";
  // Names the input folder through "..", so the same-folder check must compare the folders
  // themselves, not the strings.
  const std::string sameAsIn = scratch_ + "/in/../in";
  const std::string inside = scratch_ + "/in/rendered";
  for (const std::string& d : {in, out, inside}) std::filesystem::create_directories(d);
  // Paths that name a folder of the input without beginning with the input's path.
  const std::string linkToIn = scratch_ + "/link to in";
  // Paths through this link reach inside the input folder without sharing its path as a prefix.
  std::filesystem::create_directory_symlink(in, linkToIn);
  const std::string insideThroughLink = linkToIn + "/rendered";
  // Climbs out of the output folder and into in/rendered, which is inside the input.
  const std::string insideThroughDots = out + "/../in/rendered";

  // One refusal case: the folders to choose, the policy index, the button to press by its window
  // id, and the message box the press must show, together with the answer the test gives it.
  struct RefusalCase {
    const char* name;
    const char* input;   // nullptr: not chosen
    const char* output;  // nullptr: not chosen
    int policy;
    int button;  // 4, 5 verify; 6 start; 9 restore
    std::string text;
    std::string title;
    long style;
    int answer;
  };
  const std::string sameSkip =
      "Input and output folders seem to be identical!\n\nYour existing files policy is set to "
      "Skip. Set it to Overwrite if you want to overwrite the original files with the "
      "compressed files.";
  const std::string sameOverwrite =
      "Input and output folders seem to be identical!\n\nProceeding will overwrite the original "
      "files with the compressed files.\n\nContinue?";
  // Restoring in place turns the compressed files back into the originals.
  const std::string sameSkipRestore =
      "Input and output folders seem to be identical!\n\nYour existing files policy is set to "
      "Skip. Set it to Overwrite if you want to overwrite the compressed files with the "
      "restored files.";
  const std::string noVerify =
      "No folder selected yet. First select a folder to run checksum verification on.";
  // The cases cover unchosen and missing folders, and files where folders were chosen. They also
  // cover the same folder under each policy and for Restore, the output inside the input by every
  // path form, and the Verify buttons with nothing or a bad folder chosen. Overwrite answered with
  // Cancel counts as a refusal too: nothing may start.
  const RefusalCase cases[] = {
      {"no folders", nullptr, nullptr, 0, 6, "Please select input and output folders!", "Start Job",
       wxOK, wxOK},
      {"only input", in.c_str(), nullptr, 0, 6, "Please select input and output folders!",
       "Start Job", wxOK, wxOK},
      {"only output", nullptr, out.c_str(), 0, 6, "Please select input and output folders!",
       "Start Job", wxOK, wxOK},
      {"input missing", gone.c_str(), out.c_str(), 0, 6,
       "Folder not found!\n\nCannot find the selected input folder:\n" + gone + kNotFoundTail,
       "Warning", kWarning, wxOK},
      {"output missing", in.c_str(), gone.c_str(), 0, 6,
       "Folder not found!\n\nCannot find the selected output folder:\n" + gone + kNotFoundTail,
       "Warning", kWarning, wxOK},
      {"input is a file", aFile.c_str(), out.c_str(), 0, 6,
       "Folder not found!\n\nCannot find the selected input folder:\n" + aFile + kNotFoundTail,
       "Warning", kWarning, wxOK},
      {"output is a file", in.c_str(), aFile.c_str(), 0, 6,
       "Folder not found!\n\nCannot find the selected output folder:\n" + aFile + kNotFoundTail,
       "Warning", kWarning, wxOK},
      {"same folder, skip", in.c_str(), sameAsIn.c_str(), 0, 6, sameSkip, "Warning", kWarning,
       wxOK},
      {"same folder, overwrite, cancel", in.c_str(), sameAsIn.c_str(), 1, 6, sameOverwrite,
       "Warning", wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_EXCLAMATION, wxCANCEL},
      {"restore, same folder, skip", in.c_str(), sameAsIn.c_str(), 0, 9, sameSkipRestore, "Warning",
       kWarning, wxOK},
      {"output inside input", in.c_str(), inside.c_str(), 0, 6, kOutputInsideInput, "Warning",
       kWarning, wxOK},
      {"output inside input through a link", in.c_str(), insideThroughLink.c_str(), 0, 6,
       kOutputInsideInput, "Warning", kWarning, wxOK},
      {"output inside input through \"..\"", in.c_str(), insideThroughDots.c_str(), 0, 6,
       kOutputInsideInput, "Warning", kWarning, wxOK},
      {"input through a link, output inside it", linkToIn.c_str(), inside.c_str(), 0, 6,
       kOutputInsideInput, "Warning", kWarning, wxOK},
      // The file-system root contains every other folder.
      {"output inside the root", "/", out.c_str(), 0, 6, kOutputInsideInput, "Warning", kWarning,
       wxOK},
      {"verify input not chosen", nullptr, out.c_str(), 0, 4, noVerify, "Verify", wxOK, wxOK},
      {"verify output not chosen", in.c_str(), nullptr, 0, 5, noVerify, "Verify", wxOK, wxOK},
      {"verify folder missing", gone.c_str(), nullptr, 0, 4,
       "Folder not found!\n\nCannot find the selected folder:\n" + gone + kNotFoundTail, "Warning",
       kWarning, wxOK},
      {"verify folder is a file", nullptr, aFile.c_str(), 0, 5,
       "Folder not found!\n\nCannot find the selected folder:\n" + aFile + kNotFoundTail, "Warning",
       kWarning, wxOK},
  };
  // Each case gets a fresh app. The settings file is removed first so that folders chosen in the
  // previous case are not restored at startup.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settingsFile());  // no folder restored from the last round
    TheFrame* frame = startApp();
    if (c.input) setFolder(true, c.input);
    if (c.output) setFolder(false, c.output);
    // Judging by the texts each policy expects, index 0 is Skip and 1 is Overwrite.
    frame->PolicyBox->SetSelection(c.policy);
    wxWindow* button = frame->FindWindow(c.button);
    ASSERT_NE(button, nullptr);
    // ExpectMessage describes the one box the click must open, with its text, title and style, and
    // c.answer is the button it is closed with.
    wxTEST_DIALOG(click(button), ExpectMessage(c.text, c.title, c.answer, c.style));
    EXPECT_EQ(fakeLog.starts.load(), 0);
    expectIdle(frame);
    quitApp();
  }
}

// Folders that only look related must not be refused: a sibling whose name starts with the input's
// name, and an output path that contains the input path somewhere other than at its start. A
// containment check done on string prefixes or substrings would refuse one of them.
TEST_F(CommandsTest, FoldersThatOnlyLookRelatedStartAJob) {
  TheFrame::StartJobThread = &fakeStarter;
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {
      // A sibling whose name extends the input folder's name.
      {scratch_ + "/shoot", scratch_ + "/shoot2"},
      // The input path appears inside the output path, but not at its beginning.
      {scratch_ + "/a", scratch_ + "/b" + scratch_ + "/a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::filesystem::remove(settingsFile());
    std::filesystem::create_directories(c.input);
    std::filesystem::create_directories(c.output);
    TheFrame* frame = startApp();
    setFolder(true, c.input);
    setFolder(false, c.output);
    // Cleared for each case, so that each case expects exactly one start of its own.
    fakeLog.starts = 0;
    click(frame->StartButton);
    EXPECT_EQ(fakeLog.starts.load(), 1);
    // The window passes both folders on with a trailing separator added.
    EXPECT_EQ(fakeLog.source, c.input + "/");
    EXPECT_EQ(fakeLog.destination, c.output + "/");
    EXPECT_FALSE(fakeLog.inPlace);
    EXPECT_FALSE(fakeLog.verifyOnly);
    // The job must end before the app quits, so the next case starts from a closed app.
    EXPECT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));
    quitApp();
  }
}

// "in/." names the same folder as the input. With Overwrite chosen and OK answered, the job starts
// in place instead of being refused.
TEST_F(CommandsTest, SameFolderWithOverwriteAndOkStartsAnInPlaceJob) {
  TheFrame::StartJobThread = &fakeStarter;
  const std::string in = scratch_ + "/footage";
  std::filesystem::create_directories(in);
  TheFrame* frame = startApp();
  setFolder(true, in);
  setFolder(false, in + "/.");
  frame->PolicyBox->SetSelection(1);
  wxTEST_DIALOG(click(frame->StartButton),
                ExpectMessage("Input and output folders seem to be identical!\n\nProceeding "
                              "will overwrite the original files with the compressed "
                              "files.\n\nContinue?",
                              "Warning", wxOK));
  EXPECT_EQ(fakeLog.starts.load(), 1);
  EXPECT_TRUE(fakeLog.inPlace);
  EXPECT_EQ(fakeLog.source, in + "/");
  // The destination keeps the "/." as chosen; only the in-place flag records that both folders are
  // the same.
  EXPECT_EQ(fakeLog.destination, in + "/./");
  EXPECT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));
  expectIdle(frame);
}

TEST_F(CommandsTest, VerifyStartsAVerificationOnlyJobWithTheCurrentSubfolderSetting) {
  TheFrame::StartJobThread = &fakeStarter;
  // A separator that is already there is not doubled: the source is passed on exactly as chosen.
  const std::string out = scratch_ + "/out/";  // already ends in a separator
  std::filesystem::create_directories(out);
  TheFrame* frame = startApp();
  setFolder(false, out);
  // Subfolders are turned off just before Verify, so the job must take the box's value at the
  // moment of the command.
  frame->RecurseBox->SetValue(false);
  click(frame->OutputVerifyButton);
  EXPECT_EQ(fakeLog.starts.load(), 1);
  EXPECT_EQ(fakeLog.source, out);
  // A verification-only job is started without a destination.
  EXPECT_FALSE(fakeLog.destinationGiven);
  EXPECT_TRUE(fakeLog.verifyOnly);
  EXPECT_FALSE(fakeLog.recurse);
  expectRunning(frame);
  EXPECT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));
  expectIdle(frame);
}

// The settings store VerificationPass on and GenerateChecks off. The first job must therefore run
// without a verification pass, although the box's saved value is on.
TEST_F(CommandsTest, VerificationPassIsOffWithoutChecksumsAndFollowsTheCheckBox) {
  TheFrame::StartJobThread = &fakeStarter;
  writeSettings("VerificationPass=1\nGenerateChecks=0\n");
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  click(frame->StartButton);
  EXPECT_FALSE(fakeLog.verificationPass) << "no pass without checksums";
  ASSERT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));

  // Toggling GenerateChecks enables and disables the verification-pass box without touching its
  // value. The third click leaves checksums on, so the next start requests the pass.
  click(frame->GenerateChecksBox);
  EXPECT_TRUE(frame->VerificationPassBox->IsEnabled());
  EXPECT_TRUE(frame->VerificationPassBox->GetValue()) << "its value is untouched";
  click(frame->GenerateChecksBox);
  EXPECT_FALSE(frame->VerificationPassBox->IsEnabled());
  EXPECT_TRUE(frame->VerificationPassBox->GetValue());
  click(frame->GenerateChecksBox);
  click(frame->StartButton);
  EXPECT_TRUE(fakeLog.verificationPass);
  EXPECT_FALSE(frame->VerificationPassBox->IsEnabled()) << "disabled while running";
  ASSERT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));
  // Enabled again once idle, because checksums are still on.
  EXPECT_TRUE(frame->VerificationPassBox->IsEnabled());
}

TEST_F(CommandsTest, WidestCompatibilityFollowsTheCheckBoxIntoTheJobAndTheSettingsFile) {
  TheFrame::StartJobThread = &fakeStarter;
  // -1 means the body has not run in this round; the body stores 0 or 1 from the job's switch.
  std::atomic<int> seen{-1};
  fakeBody = [&seen](tamzel::JobState& state) { seen.store(state.WidestCompatibility); };
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    // Clicks only when the box differs, so the box's own handler changes the value, as it would
    // for a user.
    if (frame->WidestBox->GetValue() != on) click(frame->WidestBox);
    ASSERT_EQ(frame->WidestBox->GetValue(), on);
    seen.store(-1);
    click(frame->StartButton);
    EXPECT_FALSE(frame->WidestBox->IsEnabled()) << "disabled while running";
    ASSERT_TRUE(pumpUntil([&] { return !frame->JobRunning(); }));
    EXPECT_EQ(seen.load(), on ? 1 : 0);
    EXPECT_TRUE(frame->WidestBox->IsEnabled());
  }
  quitApp();
  const std::string text = readText(settingsFile());
  // The two compatibility settings are written one after the other in this order. The file must
  // hold the box's last state, which is on.
  EXPECT_NE(text.find("PremiereCCCompat=0\nWidestCompatibility=1\n"), std::string::npos) << text;
}

// The self-check box: its state at the start of each job reaches the job's switches, and its
// last state the settings file, from which the next start reads it.
TEST_F(CommandsTest, SelfCheckBoxReachesTheJobAndTheSettingsFile) {
  TheFrame::StartJobThread = &fakeStarter;
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  ASSERT_TRUE(frame->SelfCheckBox->GetValue()) << "on by default";
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  // The values alternate and end off, so the settings file must hold the last state rather than
  // the default, which is on.
  for (const bool on : {true, false, true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    if (frame->SelfCheckBox->GetValue() != on) click(frame->SelfCheckBox);
    const int before = fakeLog.starts.load();
    click(frame->StartButton);
    EXPECT_EQ(fakeLog.starts.load(), before + 1);
    EXPECT_EQ(fakeLog.selfCheck, on);
    // The job's own state, not only the logged switch, carries the box's value.
    EXPECT_EQ(frame->Job().SelfCheck != 0, on);
    EXPECT_FALSE(frame->SelfCheckBox->IsEnabled()) << "disabled while running";
    ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
    EXPECT_TRUE(frame->SelfCheckBox->IsEnabled());
    EXPECT_EQ(frame->SelfCheckBox->GetValue(), on) << "the job leaves the box as it was";
  }
  quitApp();
  // The leading newline keeps the search from matching a longer key that ends in SelfCheck.
  EXPECT_NE(readText(settingsFile()).find("\nSelfCheck=0\n"), std::string::npos)
      << readText(settingsFile());
  // Read back at the next start.
  TheFrame* again = startApp();
  // The next start reads the box back as off; clicking it and quitting must then store 1.
  EXPECT_FALSE(again->SelfCheckBox->GetValue());
  click(again->SelfCheckBox);
  quitApp();
  EXPECT_NE(readText(settingsFile()).find("\nSelfCheck=1\n"), std::string::npos)
      << readText(settingsFile());
}

// The "Keep originals restorable" box, like the self-check box: its state at each start reaches
// the job, its last state the settings file ("Restorable"), read back at the next start.
TEST_F(CommandsTest, RestorableBoxReachesTheJobAndTheSettingsFile) {
  TheFrame::StartJobThread = &fakeStarter;
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  ASSERT_TRUE(frame->RestorableBox->GetValue()) << "on by default";
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  for (const bool on : {true, false, true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    if (frame->RestorableBox->GetValue() != on) click(frame->RestorableBox);
    const int before = fakeLog.starts.load();
    click(frame->StartButton);
    EXPECT_EQ(fakeLog.starts.load(), before + 1);
    EXPECT_EQ(fakeLog.restorable, on);
    // Start Job never requests a restore, whatever the Restorable box says.
    EXPECT_FALSE(fakeLog.restore);
    EXPECT_FALSE(frame->RestorableBox->IsEnabled()) << "disabled while running";
    ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
    EXPECT_TRUE(frame->RestorableBox->IsEnabled());
    EXPECT_EQ(frame->RestorableBox->GetValue(), on);
  }
  quitApp();
  EXPECT_NE(readText(settingsFile()).find("\nRestorable=0\n"), std::string::npos)
      << readText(settingsFile());
  TheFrame* again = startApp();
  EXPECT_FALSE(again->RestorableBox->GetValue());
  click(again->RestorableBox);
  quitApp();
  EXPECT_NE(readText(settingsFile()).find("\nRestorable=1\n"), std::string::npos)
      << readText(settingsFile());
}

// Restore starts the restore job over the same folders and switches as Start Job; while it
// runs the window is in its running state, and Abort Job ends it.
TEST_F(CommandsTest, RestoreStartsTheRestoreJobOverTheChosenFolders) {
  TheFrame::StartJobThread = &fakeStarter;
  fakeBody = holdUntilReleased;
  release = false;
  const std::string in = scratch_ + "/in";
  const std::string out = scratch_ + "/out";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  TheFrame* frame = startApp();
  // Restore without folders is refused with the same text as Start Job, but under the title
  // Restore.
  wxTEST_DIALOG(click(frame->RestoreButton),
                ExpectMessage("Please select input and output folders!", "Restore", wxOK, wxOK));
  EXPECT_EQ(fakeLog.starts.load(), 0);
  setFolder(true, in);
  setFolder(false, out);
  click(frame->RestoreButton);
  ASSERT_EQ(fakeLog.starts.load(), 1);
  EXPECT_TRUE(fakeLog.restore);
  EXPECT_FALSE(fakeLog.verifyOnly);
  EXPECT_EQ(fakeLog.source, in + "/");
  EXPECT_EQ(fakeLog.destination, out + "/");
  expectRunning(frame);
  // While the restore runs, the start button offers Abort. Its question answered Yes sets Abort,
  // and that ends the held job.
  wxTEST_DIALOG(click(frame->StartButton),
                ExpectMessage("The processing job is not finished yet.\n\nAre you sure you want "
                              "to abort it?",
                              "Confirm abort", wxYES,
                              wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION | wxCENTRE));
  EXPECT_TRUE(frame->Job().Abort.load());
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
  expectIdle(frame);
  // With release set and fakeBody cleared, the next job ends at once. This second start must
  // compress, not restore again.
  release = true;
  fakeBody = nullptr;
  click(frame->StartButton);
  EXPECT_EQ(fakeLog.starts.load(), 2);
  EXPECT_FALSE(fakeLog.restore) << "Start Job compresses";
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
}

// The window's last word is the failure, in red, not the "Done!" of the job before.
TEST_F(CommandsTest, AThreadThatCannotBeCreatedLeavesTheWindowIdle) {
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  // The thread starter is swapped only after a first job has ended and left its summary.
  TheFrame::StartJobThread = &fakeStarter;
  fakeBody = nullptr;
  click(frame->StartButton);
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
  // The summary's "Done!" must be present here, so that its absence later shows the failure
  // replaced it.
  ASSERT_NE(frame->ProgressText->GetValue().Find("Done!"), wxNOT_FOUND);

  // failingStarter makes creating the job thread fail. The window must report this in a box and in
  // its progress text, and stay idle.
  TheFrame::StartJobThread = &failingStarter;
  const std::string failure =
      "The job could not be started.\n\nThe system could not create the job thread (thread: "
      "Resource temporarily unavailable).";
  wxTEST_DIALOG(click(frame->StartButton),
                ExpectMessage(failure, "Start Job", wxOK, wxOK | wxICON_ERROR));
  expectIdle(frame);
  // The progress text holds exactly the failure and a newline, so nothing of the earlier summary
  // remains.
  EXPECT_EQ(frame->ProgressText->GetValue().ToStdString(), failure + "\n");
  EXPECT_EQ(colourOf(*frame->ProgressText, "The job could not be started."), wxColour(255, 0, 0));
  EXPECT_EQ(frame->CurrentFileText->GetLabelText(), "The job could not be started.");
  EXPECT_EQ(frame->CurrentFileText->GetForegroundColour(), wxColour(255, 0, 0));
}

TEST_F(RunningJobTest, RunningStateAndPauseResumeLabels) {
  expectRunning(frame_);
  tamzel::JobState& state = frame_->Job();
  EXPECT_EQ(frame_->PauseButton->GetLabel(), "Pause Job");
  EXPECT_FALSE(state.WasPaused);
  click(frame_->PauseButton);
  EXPECT_TRUE(state.Pause.load());
  EXPECT_TRUE(state.WasPaused);
  EXPECT_EQ(frame_->PauseButton->GetLabel(), "Resume Job");
  // pumpRounds lets the idle handler refresh the progress text before it is read.
  pumpRounds(2);
  const std::string notice = "\n\nProcessing is paused! Click Resume Job to continue.\n";
  const std::string text = frame_->ProgressText->GetValue().ToStdString();
  ASSERT_GE(text.size(), notice.size());
  // The pause notice must be the very end of the text. Only the notice is blue; the elapsed-time
  // line is not.
  EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
  EXPECT_EQ(colourOf(*frame_->ProgressText, "Processing is paused!"), wxColour(0, 0, 255));
  EXPECT_NE(colourOf(*frame_->ProgressText, "Time elapsed: "), wxColour(0, 0, 255));

  click(frame_->PauseButton);
  EXPECT_FALSE(state.Pause.load());
  EXPECT_EQ(frame_->PauseButton->GetLabel(), "Pause Job");
  pumpRounds(2);
  EXPECT_EQ(frame_->ProgressText->GetValue().Find("Processing is paused!"), wxNOT_FOUND);

  // Progress lines while counting and while working.
  state.FilesTotal = 5;
  // While enumeration is not done, only the running file count is shown.
  pumpRounds(2);
  EXPECT_TRUE(frame_->ProgressText->GetValue().EndsWith("Enumerating files: 5"))
      << frame_->ProgressText->GetValue();
  state.FilesTotal = 7;
  state.FilesProcessed = 3;
  state.EnumerationDone = true;
  pumpRounds(2);
  // 3 of 7 files shows 42%: 300 / 7 is 42.86, so the percentage is cut down rather than rounded.
  EXPECT_NE(frame_->ProgressText->GetValue().Find("Files processed: 3 of 7\nProgress: 42%"),
            wxNOT_FOUND)
      << frame_->ProgressText->GetValue();
  release = true;
  ASSERT_TRUE(pumpUntil([&] { return !frame_->JobRunning(); }));
  expectIdle(frame_);
  // Released, the job ends normally and the summary's "Done!" is blue.
  EXPECT_EQ(colourOf(*frame_->ProgressText, "Done!"), wxColour(0, 0, 255));
}

TEST_F(RunningJobTest, AbortAsksWithTheJobPausedAndOnlyYesAborts) {
  tamzel::JobState& state = frame_->Job();
  const std::string question =
      "The processing job is not finished yet.\n\nAre you sure you want to abort it?";
  const long style = wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION;
  // Runs while the question is open: the job must be paused, and the box must belong to the main
  // window.
  const auto pausedWhileOpen = [&state](wxMessageDialog& dialog) {
    EXPECT_TRUE(state.Pause.load()) << "the job waits while the question is open";
    EXPECT_EQ(dialog.GetParent(), MainFrame);
  };

  // Not paused: paused for the question, running again after No.
  wxTEST_DIALOG(click(frame_->StartButton),
                ExpectMessage(question, "Confirm abort", wxNO, style).With(pausedWhileOpen));
  // After No the job runs again, but WasPaused stays set, recording that a pause happened.
  EXPECT_FALSE(state.Pause.load());
  EXPECT_TRUE(state.WasPaused);
  EXPECT_FALSE(state.Abort.load());

  // Paused by the user: still paused after No.
  click(frame_->PauseButton);
  wxTEST_DIALOG(click(frame_->StartButton),
                ExpectMessage(question, "Confirm abort", wxNO, style).With(pausedWhileOpen));
  // A pause the user made outlives a No; the question undoes only a pause it made itself.
  EXPECT_TRUE(state.Pause.load());
  EXPECT_FALSE(state.Abort.load());

  // Yes: aborted and woken up.
  wxTEST_DIALOG(click(frame_->StartButton),
                ExpectMessage(question, "Confirm abort", wxYES, style).With(pausedWhileOpen));
  EXPECT_TRUE(state.Abort.load());
  // Yes sets Abort and clears Pause, so that a paused job wakes up and sees the abort.
  EXPECT_FALSE(state.Pause.load());

  // Afterwards Pause does nothing and Abort asks again. The stand-in job has ended by now but
  // the window only notices in its idle handler.
  const wxString pauseLabel = frame_->PauseButton->GetLabel();
  // After the abort, Pause changes neither the flag nor the label. Until the idle handler notices
  // the ended job, the window still counts it as running, so the start button still asks.
  click(frame_->PauseButton);
  EXPECT_FALSE(state.Pause.load());
  EXPECT_EQ(frame_->PauseButton->GetLabel(), pauseLabel);
  wxTEST_DIALOG(click(frame_->StartButton), ExpectMessage(question, "Confirm abort", wxNO, style));

  ASSERT_TRUE(pumpUntil([&] { return !frame_->JobRunning(); }));
  expectIdle(frame_);
  const std::string text = frame_->ProgressText->GetValue().ToStdString();
  EXPECT_NE(text.find("\nJob was aborted!\n"), std::string::npos) << text;
  EXPECT_EQ(colourOf(*frame_->ProgressText, "Job was aborted!"), wxColour(255, 0, 0));
}

TEST_F(RunningJobTest, CloseAndExitAskWhileAJobRunsAndNoKeepsBoth) {
  const std::string question =
      "The processing job is not finished yet.\n\nQuitting will abort processing. Are you sure "
      "you want to quit?";
  const long style = wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION;
  tamzel::JobState& state = frame_->Job();
  const auto pausedWhileOpen = [&state](wxMessageDialog&) { EXPECT_TRUE(state.Pause.load()); };

  wxTEST_DIALOG(frame_->Close(),
                ExpectMessage(question, "Confirm quit", wxNO, style).With(pausedWhileOpen));
  pumpRounds(2);
  // No keeps both the window and the job, and the pause made for the question is undone.
  EXPECT_EQ(MainFrame, frame_);
  EXPECT_TRUE(frame_->JobRunning());
  EXPECT_FALSE(state.Pause.load());
  EXPECT_FALSE(state.Abort.load());

  // Exit queues a close request that is handled like the close box.
  const auto chooseExit = [this] {
    wxCommandEvent exitCommand(wxEVT_MENU, wxID_EXIT);
    frame_->GetEventHandler()->ProcessEvent(exitCommand);
    // ProcessEvent must not close the window at once. ProcessPendingEvents then handles the queued
    // close inside the lambda, so the question opens within wxTEST_DIALOG.
    EXPECT_EQ(MainFrame, frame_) << "the close request is queued, not handled at once";
    wxTheApp->ProcessPendingEvents();
  };
  wxTEST_DIALOG(chooseExit(), ExpectMessage(question, "Confirm quit", wxNO, style));
  pumpRounds(2);
  EXPECT_EQ(MainFrame, frame_);
  EXPECT_TRUE(frame_->JobRunning());
  // No path ended the job: it is still holding.
  EXPECT_FALSE(fakeJobEnded.load());
}

TEST_F(CommandsTest, ConfirmedQuitStopsAndJoinsTheJobBeforeTheWindowGoes) {
  // The job waits in a prompt when the user quits: the prompt is answered Abort unseen, the
  // job ends, and only then does the window go.
  release = false;
  fakeJobEnded = false;
  std::atomic<int> answer{0};
  TheFrame::StartJobThread = &fakeStarter;
  // The body asks a question, which queues a prompt for the window, and then holds. Its answer is
  // stored so the test can see what the prompt received.
  fakeBody = [&answer](tamzel::JobState& state) {
    answer =
        static_cast<int>(tamzel::askUser("/out/frame_0001.dng", tamzel::PromptKind::Write, 28));
    holdUntilReleased(state);
  };
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  frame->PremiereBox->SetValue(true);
  click(frame->StartButton);
  ASSERT_TRUE(frame->JobRunning());
  // Wait for the prompt to be queued without letting the idle handler show it.
  const tamzel::JobState& state = frame->Job();
  // Polls at most 400 times every 5 ms, about two seconds, without pumping events, so the idle
  // handler never shows the prompt.
  for (int i = 0; i < 400 && state.ErrorPrompts.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(state.ErrorPrompts.load(), 1u);
  wxTEST_DIALOG(frame->Close(),
                ExpectMessage("The processing job is not finished yet.\n\nQuitting will abort "
                              "processing. Are you sure you want to quit?",
                              "Confirm quit", wxYES));
  // The close handler returned only after the job thread was joined.
  EXPECT_TRUE(fakeJobEnded.load());
  // The queued prompt was answered Abort without ever being shown.
  EXPECT_EQ(answer.load(), static_cast<int>(tamzel::PromptAnswer::Abort));
  EXPECT_TRUE(pumpUntil([] { return MainFrame == nullptr; }, 10));
  // Writes the settings as a normal exit would; PremiereCCCompat=1 shows that the box's state from
  // before the quit reached the file.
  app().WriteSettingsAndRelease();
  const std::string text = readText(settingsFile());
  EXPECT_NE(text.find("PremiereCCCompat=1\n"), std::string::npos) << text;
}

TEST_F(CommandsTest, AFailureThatEndedTheJobIsNamedInRedBelowTheSummary) {
  TheFrame::StartJobThread = &fakeStarter;
  fakeBody = [](tamzel::JobState& state) {
    // failJob ends the job with a reason; the window must show it below the abort line.
    tamzel::failJob(state, "Not enough memory for the file buffers.");
  };
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  click(frame->StartButton);
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
  const std::string text = frame->ProgressText->GetValue().ToStdString();
  EXPECT_NE(text.find("\nJob was aborted!\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Not enough memory for the file buffers.\n"), std::string::npos) << text;
  // The reason is shown in red, like the abort line.
  EXPECT_EQ(colourOf(*frame->ProgressText, "Not enough memory"), wxColour(255, 0, 0));
}

TEST_F(CommandsTest, PhaseEndHookReachesTheWindowAndTheVerificationPassIsShown) {
  TheFrame::StartJobThread = &fakeStarter;
  release = false;
  fakeBody = [](tamzel::JobState& state) {
    state.FilesTotal = 4;
    state.FoldersProcessed = 1;
    state.FilesProcessed = 4;
    state.EnumerationDone = true;
    // The counters set before OnPhaseEnd describe the finished processing phase; those set after
    // it describe the verification pass.
    state.OnPhaseEnd();  // as the job thread does before its verification pass
    state.FilesTotal = 4;
    state.FilesProcessed = 1;
    state.FilesOk = 1;
    holdUntilReleased(state);
  };
  writeSettings("GenerateChecks=1\nVerificationPass=1\n");
  std::filesystem::create_directories(scratch_ + "/in");
  std::filesystem::create_directories(scratch_ + "/out");
  TheFrame* frame = startApp();
  setFolder(true, scratch_ + "/in");
  setFolder(false, scratch_ + "/out");
  click(frame->StartButton);
  // Waits until the job holds a summary of its first phase, then lets the idle handler show it.
  ASSERT_TRUE(pumpUntil([frame] { return frame->Job().hasSummary(); }, 10));
  pumpRounds(2);
  const std::string text = frame->ProgressText->GetValue().ToStdString();
  EXPECT_EQ(text.rfind("Processing finished in ", 0), 0u) << text;
  EXPECT_NE(text.find("Files processed: 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNow verifying output...\nTime elapsed: "), std::string::npos) << text;
  // 1 of 4 files verified shows 25%.
  EXPECT_NE(text.find("Files verified: 1 of 4\nProgress: 25%"), std::string::npos) << text;
  release = true;
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
  const std::string summary = frame->ProgressText->GetValue().ToStdString();
  EXPECT_EQ(summary.rfind("Processing finished in ", 0), 0u) << summary;
  // At the end both summaries appear, processing first and checksum verification after it.
  EXPECT_NE(summary.find("\nChecksum verification finished in "), std::string::npos) << summary;
}

TEST_F(CommandsTest, CloseWithoutAJobAsksNothingAndWritesTheSettings) {
  TheFrame* frame = startApp();
  frame->RecurseBox->SetValue(false);
  // With no job running, closing must ask nothing.
  frame->Close();  // the fallback hook fails the test if anything is asked
  EXPECT_TRUE(pumpUntil([] { return MainFrame == nullptr; }, 10));
  app().WriteSettingsAndRelease();
  // Recurse=0 must be the very first line of the settings file.
  EXPECT_EQ(readText(settingsFile()).rfind("Recurse=0\n", 0), 0u);
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// A double click on a button that starts a job is one command: its second click would run a
// short job that ended at once again (its summary and error log replaced by the second run's,
// over the output the first run wrote), or ask whether to abort the job it just started.
TEST_F(CommandsTest, ADoubleClickOnAJobButtonIsOneCommand) {
  TheFrame::StartJobThread = &fakeStarter;
  const std::string in = scratch_ + "/in";
  const std::string out = scratch_ + "/out";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  TheFrame* frame = startApp();
  // The window must be on screen before the simulator moves the real pointer over its buttons.
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  pumpRounds(5);
  setFolder(true, in);
  setFolder(false, out);
  wxUIActionSimulator mouse;
  // Moves the pointer to the button's centre in screen coordinates and lets the move be processed.
  const auto pointAt = [&mouse](wxWindow* button) {
    const wxRect area = button->GetScreenRect();
    mouse.MouseMove(area.GetLeft() + area.GetWidth() / 2, area.GetTop() + area.GetHeight() / 2);
    pumpRounds(2);
  };
  const struct {
    const char* what;
    wxWindow* button;
  } buttons[] = {
      {"Start Job", frame->StartButton},
      {"Restore", frame->RestoreButton},
      {"Verify", frame->InputVerifyButton},
  };
  // Each double click on another button than the one before, so that none continues the last.
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.what);
    fakeLog.starts = 0;
    fakeBody = nullptr;  // the job ends at once, before the second click
    pointAt(b.button);
    mouse.MouseClick();
    EXPECT_TRUE(pumpUntil([] { return fakeLog.starts.load() > 0; }, 5));
    // The first click's job has already ended when the second click comes, and the second click
    // must still start nothing: the two clicks form one command.
    EXPECT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
    mouse.MouseClick();
    pumpRounds(4);
    EXPECT_FALSE(frame->JobRunning());
    EXPECT_EQ(fakeLog.starts.load(), 1);
  }
  // A single click is a command again.
  pointAt(frame->RestoreButton);
  mouse.MouseClick();
  // A single click on Restore after the loop counts as a new command, so the count reaches 2.
  EXPECT_TRUE(pumpUntil([] { return fakeLog.starts.load() == 2; }, 5));
  EXPECT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));

  // A job still running after the first click: the second asks nothing (the fallback hook fails
  // the test on a question) and the job goes on.
  release = false;
  fakeBody = holdUntilReleased;
  pointAt(frame->StartButton);
  // Here the job is still held, so the second half of the double click must neither ask whether to
  // abort nor abort.
  mouse.MouseDblClick();
  EXPECT_TRUE(pumpUntil([frame] { return frame->JobRunning(); }, 5));
  pumpRounds(3);
  EXPECT_TRUE(frame->JobRunning());
  EXPECT_FALSE(frame->Job().Abort.load());
  release = true;
  EXPECT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }));
}

}  // namespace
}  // namespace uitest
