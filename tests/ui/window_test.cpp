// The window's manners: a progress bar with rates and an estimate, a layout that stays put,
// shortened paths with tool tips, dropped folders, the chooser at the current folder, copying
// from the text area, the Pause label after an abort, a desktop notification after a long job,
// and no toolkit warnings on the way.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dnd.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/job_state.h"
#include "ui/texts.h"
#include "ui_test_support.h"

namespace uitest {
namespace {

std::atomic<bool> release{false};
// The body of a held job: it polls every 5 ms and returns once the test releases it or the job is
// aborted, so the window's abort path ends it too.
void holdUntilReleasedOrAborted(tamzel::JobState& state) {
  while (!release.load() && !state.Abort.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Notification {
  std::string title, message;
};
// Notifications the window sent through the replaced ShowNotification, in order; cleared in SetUp
// and before each case that checks them.
std::vector<Notification> notifications;
void recordNotification(const wxString& title, const wxString& message) {
  notifications.push_back({title.ToStdString(), message.ToStdString()});
}

class WindowTest : public UiTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, since scratch_ is made there.
    UiTest::SetUp();
    release = false;
    notifications.clear();
    // Notifications go to the list instead of the desktop.
    TheFrame::ShowNotification = &recordNotification;
    in_ = scratch_ + "/in";
    out_ = scratch_ + "/out";
    std::filesystem::create_directories(in_);
    std::filesystem::create_directories(out_);
  }
  void TearDown() override {
    // Set before the base TearDown destroys the window, so a held body returns on its own rather
    // than only through Abort.
    release = true;
    UiTest::TearDown();
    // Both frame settings are global and would otherwise carry over into later tests.
    TheFrame::NotifyAfterSeconds = 60;
    TheFrame::ShowNotification = &TheFrame::ShowDesktopNotification;
  }
  // Starts the app with both folders chosen and a stand-in job that holds until released.
  TheFrame* startHeldJob() {
    // The folders are chosen while the real starter is still set; only the Start click uses
    // fakeStarter.
    TheFrame* frame = startApp();
    setFolder(true, in_);
    setFolder(false, out_);
    TheFrame::StartJobThread = &fakeStarter;
    fakeBody = holdUntilReleasedOrAborted;
    click(frame->StartButton);
    EXPECT_TRUE(frame->JobRunning());
    return frame;
  }
  std::string in_, out_;
};

// Nanoseconds per second, the unit of steadyNowNs and of the job's times.
constexpr int64_t kSecond = 1000000000;

// Where the controls right of the folder paths stand.
struct Positions {
  // The defaulted == compares all five points, and PrintTo below lets GoogleTest show them when
  // they differ.
  wxPoint inputVerify, outputVerify, recurse, policy, start;
  bool operator==(const Positions&) const = default;
};

Positions positionsOf(TheFrame* frame) {
  // Screen positions, so a shift of any parent shows as well.
  return {frame->InputVerifyButton->GetScreenPosition(),
          frame->OutputVerifyButton->GetScreenPosition(), frame->RecurseBox->GetScreenPosition(),
          frame->PolicyBox->GetScreenPosition(), frame->StartButton->GetScreenPosition()};
}

void PrintTo(const Positions& p, std::ostream* out) {
  const auto point = [out](const char* name, wxPoint at) {
    *out << name << " (" << at.x << ", " << at.y << ") ";
  };
  point("input Verify", p.inputVerify);
  point("output Verify", p.outputVerify);
  point("subfolders", p.recurse);
  point("policy", p.policy);
  point("start", p.start);
}

TEST_F(WindowTest, LayoutStaysPutWhateverThePaths) {
  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  pumpRounds(5);
  // Every case is compared with the positions the idle window settled at.
  const Positions idle = positionsOf(frame);
  // Each piece adds 26 characters to the 14 of "/media/archive": 11 pieces make exactly 300.
  std::string longPath = "/media/archive";
  while (longPath.size() < 300) longPath += "/a rather long folder name";
  const struct {
    const char* what;
    std::string input, output;
  } paths[] = {
      {"short", "/a", "/b"},
      {"long", longPath, longPath + "/out"},
      {"short again", "/tmp", "/"},
      {"none", "", ""},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.what);
    // The none case puts the label text back directly instead of going through setFolder.
    if (p.input.empty()) {
      frame->InputLabel->SetLabelText(kNoFolderSelected);
      frame->OutputLabel->SetLabelText(kNoFolderSelected);
    } else {
      setFolder(true, p.input);
      setFolder(false, p.output);
    }
    // A layout pass is forced so that any growth of the labels would move the other controls now.
    frame->InputLabel->GetParent()->Layout();
    pumpRounds(5);
    EXPECT_EQ(positionsOf(frame), idle);
    if (!p.input.empty()) {
      // Shortened on screen only: the text and the tool tip hold the whole path.
      EXPECT_EQ(frame->InputLabel->GetLabelText().ToStdString(), p.input);
      EXPECT_EQ(frame->InputLabel->GetToolTipText().ToStdString(), p.input);
      EXPECT_EQ(frame->OutputLabel->GetToolTipText().ToStdString(), p.output);
    }
  }
  // The text area starts right below the job buttons: no empty band above it.
  EXPECT_LE(frame->ProgressText->GetScreenPosition().y -
                (frame->StartButton->GetScreenPosition().y + frame->StartButton->GetSize().y),
            20);
}

// The window reads the counters from the job state on its rounds; the test writes them directly
// while the held job runs, then checks the bar, the current file and the rates line.
TEST_F(WindowTest, BarRatesFileInHandAndEstimate) {
  TheFrame* frame = startHeldJob();
  tamzel::JobState& state = frame->Job();
  EXPECT_EQ(frame->ProgressBar->GetValue(), 0);

  // Counting: no share yet, so no estimate.
  state.BytesDone = 5000000;
  // StartTime is moved back so the job appears to have run ten seconds.
  state.StartTime = tamzel::steadyNowNs() - 10 * kSecond;
  pumpRounds(2);
  // BytesTotal is still unset, so there is no share to estimate from.
  EXPECT_EQ(frame->RatesText->GetLabelText().Find("left"), wxNOT_FOUND);

  // A tenth done two seconds in: the bar moves, the rate shows, no estimate yet.
  state.FilesTotal = 1001;
  // 1001 files of 10,000,000 bytes make 10,010,000,000, more than 32 bits hold, hence the 64-bit
  // operand.
  state.BytesTotal = uint64_t{1001} * 10000000u;
  state.EnumerationDone = true;
  state.BytesDone = 1001000000;
  state.FilesProcessed = 100;
  state.StartTime = tamzel::steadyNowNs() - 2 * kSecond;
  state.setCurrentFile((in_ + "/A001_C001_000100.dng").c_str());
  pumpRounds(2);
  // The bar counts in tenths of a percent: 1,001,000,000 of 10,010,000,000 bytes is 0.1, shown as
  // 100.
  EXPECT_EQ(frame->ProgressBar->GetValue(), 100);
  EXPECT_EQ(frame->CurrentFileText->GetLabelText().ToStdString(), in_ + "/A001_C001_000100.dng");
  const wxString early = frame->RatesText->GetLabelText();
  EXPECT_TRUE(early.Contains(" MB/s")) << early;
  EXPECT_FALSE(early.Contains("left")) << early;

  // A quarter done after 70 seconds: three and a half minutes left. (The rounds the window
  // takes add a little time, so the rate is compared roughly.)
  state.BytesDone = 2502500000;
  state.FilesProcessed = 250;
  state.FramesDone = 250;
  state.StartTime = tamzel::steadyNowNs() - 70 * kSecond;
  pumpRounds(2);
  // 2,502,500,000 of 10,010,000,000 bytes is a quarter, 250 on the bar.
  EXPECT_EQ(frame->ProgressBar->GetValue(), 250);
  const wxString rates = frame->RatesText->GetLabelText();
  double megabytesPerSecond = 0;
  EXPECT_TRUE(rates.BeforeFirst(' ').ToCDouble(&megabytesPerSecond)) << rates;
  // 2502.5 MB in 70 s is about 35.75 MB/s; the tolerance of half a unit absorbs the time the
  // pumped rounds add.
  EXPECT_NEAR(megabytesPerSecond, 2502.5 / 70, 0.5) << rates;
  // 250 frames in 70 s is about 3.57 frames/s, so the figure after the MB/s starts with 3.
  EXPECT_TRUE(rates.Contains(" MB/s, 3.") && rates.Contains(" frames/s, ")) << rates;
  // Three quarters remain at 70 s per quarter, 210 s or three and a half minutes, which the label
  // gives as about 4 min.
  EXPECT_TRUE(rates.EndsWith(", about 4 min left")) << rates;

  // The end: the bar stays, the ending stands beside it, rates and estimate go.
  state.BytesDone = state.BytesTotal.load();
  state.FilesProcessed = 1001;
  // The held body returns, the fake thread sets Finished and the window takes up the ending.
  release = true;
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 10));
  // All bytes done: the full 1000.
  EXPECT_EQ(frame->ProgressBar->GetValue(), 1000);
  EXPECT_EQ(frame->CurrentFileText->GetLabelText(), "Done!");
  EXPECT_EQ(frame->RatesText->GetLabelText(), "");

  // The next job starts from an empty bar.
  release = false;
  // The folders are still set, so Start begins a second held job at once.
  click(frame->StartButton);
  ASSERT_TRUE(frame->JobRunning());
  EXPECT_EQ(frame->ProgressBar->GetValue(), 0);
  EXPECT_EQ(frame->CurrentFileText->GetLabelText(), "");
  EXPECT_NE(frame->CurrentFileText->GetForegroundColour(), wxColour(0, 0, 255));
}

// Clicking Start while a job runs asks whether to abort it; after Yes the job winds down, and the
// Pause button must read Pause Job and be disabled from then on, and still read so once the job
// has ended.
TEST_F(WindowTest, PauseLabelIsResetWhenTheJobIsAborted) {
  TheFrame* frame = startHeldJob();
  click(frame->PauseButton);
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Resume Job");
  // ExpectMessage maps wxYES to wxID_YES, so the window sees the Yes button.
  wxTEST_DIALOG(click(frame->StartButton),
                ExpectMessage("The processing job is not finished yet.\n\nAre you sure you want "
                              "to abort it?",
                              "Confirm abort", wxYES));
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Pause Job");
  EXPECT_FALSE(frame->PauseButton->IsEnabled()) << "nothing to pause while the job winds down";
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 10));
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Pause Job");

  // Paused, then a prompt answered Abort Job (which sets Abort and clears Pause).
  click(frame->StartButton);
  ASSERT_TRUE(frame->JobRunning());
  EXPECT_TRUE(frame->PauseButton->IsEnabled());
  click(frame->PauseButton);
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Resume Job");
  // Sets the flags directly, as the prompt does, without touching the button, so only the job's
  // end can bring the label back.
  frame->Job().Pause = false;
  frame->Job().Abort = true;
  ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 10));
  EXPECT_EQ(frame->PauseButton->GetLabel(), "Pause Job");
}

TEST_F(WindowTest, LongJobsEndWithANotificationSayingHowTheyEnded) {
  const struct {
    const char* what;
    double threshold;
    std::function<void(tamzel::JobState&)> body;
    const char* message;  // nullptr: no notification
  } cases[] = {
      {"done", -1, nullptr, "Done!"},
      {"problems", -1,
       [](tamzel::JobState& s) {
         // Two problems of different kinds, counted as 2 in the message.
         tamzel::reportProblem(s, tamzel::ProblemKind::ChecksumError, "one");
         tamzel::reportProblem(s, tamzel::ProblemKind::FileMissing, "two");
       },
       "Finished with 2 problems. The full list is in "},
      {"aborted", -1, [](tamzel::JobState& s) { s.Abort = true; }, "Job was aborted!"},
      {"shorter than the threshold", 3600, nullptr, nullptr},
  };
  TheFrame* frame = startApp();
  setFolder(true, in_);
  setFolder(false, out_);
  TheFrame::StartJobThread = &fakeStarter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notifications.clear();
    TheFrame::NotifyAfterSeconds = c.threshold;
    // A null body makes the job end at once; fakeStarter copies the body, so replacing it for the
    // next case does not reach a job still running.
    fakeBody = c.body;
    click(frame->StartButton);
    ASSERT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 10));
    if (c.message == nullptr) {
      EXPECT_TRUE(notifications.empty());
      continue;
    }
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].title, "Tamzel: job ended");
    // rfind at position 0 tests for a prefix, since the problems message goes on past the given
    // text.
    EXPECT_EQ(notifications[0].message.rfind(c.message, 0), 0u) << notifications[0].message;
  }
}

// Each of the three controls in both rows has its own file drop target, called directly with the
// dropped names; the row's label shows the outcome.
TEST_F(WindowTest, DroppedFolderOrFileSetsTheRowsFolder) {
  TheFrame* frame = startApp();
  const std::string clip = scratch_ + "/Footage/A001_C001";
  std::filesystem::create_directories(clip);
  // A file is needed so the file case has something that exists.
  writeText(clip + "/A001_C001_000001.dng", "frame");
  const struct {
    const char* what;
    wxArrayString dropped;
    bool accepted;
    std::string folder;
  } cases[] = {
      {"a folder", wxArrayString(1, wxString(clip)), true, clip},
      {"a file: its folder", wxArrayString(1, wxString(clip + "/A001_C001_000001.dng")), true,
       clip},
      {"several: the first",
       [&] {
         // The output folder comes first, so it is the one taken over the clip folder.
         wxArrayString two;
         two.Add(out_);
         two.Add(clip);
         return two;
       }(),
       true, out_},
      {"nothing that exists", wxArrayString(1, wxString(scratch_ + "/gone")), false, ""},
  };
  for (const bool input : {true, false}) {
    wxStaticText* label = input ? frame->InputLabel : frame->OutputLabel;
    const std::vector<wxWindow*> row =
        input ? std::vector<wxWindow*>{frame->InputChooseButton, frame->InputLabel,
                                       frame->InputVerifyButton}
              : std::vector<wxWindow*>{frame->OutputChooseButton, frame->OutputLabel,
                                       frame->OutputVerifyButton};
    for (wxWindow* control : row) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(input ? "input row, " : "output row, ") + c.what);
        // The row is reset to in_ before each case, so a refused drop shows as in_ unchanged and a
        // taken one as the case's folder.
        frame->SetFolder(input, in_);
        auto* target = dynamic_cast<wxFileDropTarget*>(control->GetDropTarget());
        ASSERT_NE(target, nullptr);
        // OnDropFiles returns whether the drop was taken.
        EXPECT_EQ(target->OnDropFiles(5, 5, c.dropped), c.accepted);
        EXPECT_EQ(label->GetLabelText().ToStdString(), c.accepted ? c.folder : in_);
      }
    }
  }
  // Not while a job runs.
  setFolder(true, in_);
  setFolder(false, out_);
  TheFrame::StartJobThread = &fakeStarter;
  fakeBody = holdUntilReleasedOrAborted;
  // The held job is never released here; TearDown's release and the window's destruction end it.
  click(frame->StartButton);
  auto* target = dynamic_cast<wxFileDropTarget*>(frame->InputLabel->GetDropTarget());
  // While the job runs, even an existing folder is refused and the label keeps in_.
  EXPECT_FALSE(target->OnDropFiles(5, 5, wxArrayString(1, wxString(clip))));
  EXPECT_EQ(frame->InputLabel->GetLabelText().ToStdString(), in_);
}

// The folder the toolkit's chooser shows, read from the native widget (the toolkit's own
// GetPath says nothing before the user has chosen).
class ExpectChooserAt : public wxExpectModalBase<wxDirDialog, ExpectChooserAt> {
 public:
  explicit ExpectChooserAt(std::string folder) : folder_(std::move(folder)) {}

 protected:
  int OnInvoked(wxDirDialog* dialog) const override {
    using CurrentFolder = char* (*)(void*);
    using Free = void (*)(void*);
    // Looks the GTK functions up at run time among the libraries already loaded, instead of
    // calling them by name.
    const auto current =
        reinterpret_cast<CurrentFolder>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_current_folder"));
    const auto freeText = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
    EXPECT_NE(current, nullptr);
    // Without the functions the chooser is cancelled; only a missing folder query is reported as a
    // failure.
    if (current == nullptr || freeText == nullptr) return wxID_CANCEL;
    // The chooser moves to its folder as the toolkit's events run.
    const auto folderNow = [&] {
      // The native handle is passed as the file chooser; the returned string is newly allocated
      // and freed with g_free, and a null result reads as "(none)".
      char* folder = current(dialog->GetHandle());
      const std::string text = folder ? folder : "(none)";
      freeText(folder);
      return text;
    };
    // Waits up to 3 s for the chooser to have a folder; a timeout is left to the comparison below.
    pumpUntil([&] { return folderNow() != "(none)"; }, 3);
    EXPECT_EQ(folderNow(), folder_);
    // Always cancelled, so the frame's folders stay as the test set them between checks.
    return wxID_CANCEL;
  }

 private:
  std::string folder_;
};

TEST_F(WindowTest, FolderChooserOpensAtTheCurrentFolder) {
  TheFrame* frame = startApp();
  setFolder(false, out_);
  // With only the output folder set, the input chooser opens there; once the input folder is set
  // it opens at its own, and the output chooser at the output folder.
  wxTEST_DIALOG(click(frame->InputChooseButton), ExpectChooserAt(out_));
  setFolder(true, in_);
  wxTEST_DIALOG(click(frame->InputChooseButton), ExpectChooserAt(in_));
  wxTEST_DIALOG(click(frame->OutputChooseButton), ExpectChooserAt(out_));
}

TEST_F(WindowTest, CopyAndSelectAllInTheTextArea) {
  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  // ChangeValue fills the text without a text event. "Files OK: " is 10 characters, so 10 to 12 is
  // "24" and 13 to 21 is "Finished".
  frame->ProgressText->ChangeValue("Files OK: 24\nFinished with 2 problems.\n");
  // Focus goes to a button, so the keys below arrive somewhere other than the text area.
  frame->StartButton->SetFocus();
  pumpRounds(3);
  const auto clipboardText = [] {
    wxTextDataObject data;
    // A clipboard that cannot be opened or read yields a marker text, so the comparison fails with
    // a readable value.
    if (!wxTheClipboard->Open()) return std::string("(clipboard not opened)");
    const bool got = wxTheClipboard->GetData(data);
    wxTheClipboard->Close();
    return got ? data.GetText().ToStdString() : std::string("(no text)");
  };

  // The keys reach the text area although it never has the focus.
  frame->ProgressText->SetSelection(10, 12);
  wxUIActionSimulator keys;
  // wxUIActionSimulator sends real key presses through the toolkit to the focused window.
  keys.Char('c', wxMOD_CONTROL);
  pumpRounds(3);
  EXPECT_EQ(clipboardText(), "24");
  keys.Char('a', wxMOD_CONTROL);
  pumpRounds(3);
  EXPECT_EQ(frame->ProgressText->GetStringSelection(), frame->ProgressText->GetValue());
  // Select All leaves the focus where it was.
  EXPECT_NE(wxWindow::FindFocus(), frame->ProgressText);

  // The context menu's commands.
  frame->ProgressText->SetSelection(13, 21);
  wxCommandEvent copy(wxEVT_MENU, wxID_COPY);
  // The copy command goes to the frame's handler, which must copy the text area's selection.
  frame->GetEventHandler()->ProcessEvent(copy);
  EXPECT_EQ(clipboardText(), "Finished");
}

// GTK complains on stderr when a control gets less room than its theme needs. The program
// itself, started with both folders set under a theme with wide buttons, says nothing.
TEST_F(WindowTest, StartsWithoutToolkitWarningsUnderAThemeWithWideButtons) {
  // Runs the real program as a child with HOME and XDG_CONFIG_HOME in a private folder, so it
  // reads both the settings and the stylesheet from there.
  const std::string home = scratch_ + "/home";
  std::filesystem::create_directories(home + "/.Tamzel");
  std::filesystem::create_directories(home + "/.config/gtk-3.0");
  writeText(home + "/.Tamzel/Tamzel.cfg", "InputDir=" + in_ + "\nOutputDir=" + out_ + "\n");
  // Gives every button 30 px of side padding and a minimum width of 60 px.
  writeText(home + "/.config/gtk-3.0/gtk.css", "button { padding: 4px 30px; min-width: 60px; }\n");
  const std::string captured = scratch_ + "/stderr.txt";
  // TAMZEL_BIN_DIR is a string literal joined to its neighbouring literals at compile time; the
  // child's stderr goes to the captured file.
  const std::string command = "HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                              "/.config' timeout 4 '" TAMZEL_BIN_DIR "/tamzel' 2>'" + captured +
                              "'";
  const int status = std::system(command.c_str());
  // timeout exits with 124 when it had to stop the program, so any other status means the program
  // ended or crashed within 4 s.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << "ran until stopped: " << status;
  const std::string text = readText(captured);
  EXPECT_EQ(text.find("Gtk-CRITICAL"), std::string::npos) << text;
  EXPECT_EQ(text.find("Gtk-WARNING"), std::string::npos) << text;
}

// Nothing of the kind either while the window takes folders and runs a job.
TEST_F(WindowTest, NoToolkitWarningsWhileStartingAndRunningAJob) {
  const std::string captured = scratch_ + "/stderr.txt";
  // Flushing first keeps earlier output out of the file; dup keeps the real stderr to put back,
  // and the file's extra descriptor is closed once fd 2 points at it.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  TheFrame* frame = startApp();
  // Results are kept in variables and checked only after stderr is back, so no early return from
  // an ASSERT can leave fd 2 pointing at the file.
  const bool shown = pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5);
  pumpRounds(5);
  std::string longPath = in_;
  while (longPath.size() < 300) longPath += "/a rather long folder name";
  // The long path is built as in the layout test, then made on disk under in_.
  std::filesystem::create_directories(longPath);
  setFolder(true, longPath);
  setFolder(false, out_);
  TheFrame::StartJobThread = &fakeStarter;
  fakeBody = holdUntilReleasedOrAborted;
  click(frame->StartButton);
  pumpRounds(5);
  // Resizing during the job checks that a new layout prints no warning either.
  frame->SetSize(950, 780);
  pumpRounds(5);
  release = true;
  const bool ended = pumpUntil([frame] { return !frame->JobRunning(); }, 10);
  pumpRounds(5);
  // Flushes what the run wrote into the file before fd 2 is put back.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(ended);
  const std::string text = readText(captured);
  EXPECT_EQ(text.find("Gtk-CRITICAL"), std::string::npos) << text;
  EXPECT_EQ(text.find("Gtk-WARNING"), std::string::npos) << text;
}

}  // namespace
}  // namespace uitest
