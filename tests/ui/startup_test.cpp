// Start-up, the settings file and the main window's layout.
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>

#include "ui/texts.h"
#include "ui_test_support.h"

namespace uitest {
namespace {

using StartupTest = UiTest;

// The exact text a quit writes when no setting was touched: the switches in a fixed order, then
// the hash name, then both folders with empty values, each line ended by a newline. Tests compare
// against it byte for byte, so a change in key order, spelling or line endings in the writer
// breaks them.
const char* const kDefaultsFile =
    "Recurse=1\nCopyAll=1\nSkipExisting=1\nPremiereCCCompat=0\nWidestCompatibility=0\n"
    "SelfCheck=1\nRestorable=1\nGenerateChecks=0\nVerificationPass=0\nAscMhl=0\nAscMhlHash=xxh64\n"
    "InputDir=\nOutputDir=\n";

// The fixture begins with no settings folder; asserting that first makes sure every value checked
// below comes from the built-in defaults and not from a file left by another test.
TEST_F(StartupTest, FirstStartWithoutSettingsFileShowsDefaults) {
  ASSERT_FALSE(exists(settingsFolder()));
  TheFrame* frame = startApp();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(exists(settingsFolder())) << "start-up creates the settings folder";
  // Both paths are derived from the settings folder: the settings file as the fixture names it,
  // and the error log under a fixed name beside it.
  EXPECT_EQ(app().ConfigPath.ToStdString(), settingsFile());
  EXPECT_EQ(app().ErrorLogPath.ToStdString(), settingsFolder() + "/TamzelError.log");
  // The free ErrorLogPath and the app's member must agree once start-up is done.
  EXPECT_EQ(ErrorLogPath, app().ErrorLogPath);

  EXPECT_TRUE(frame->RecurseBox->GetValue());
  EXPECT_TRUE(frame->CopyAllBox->GetValue());
  EXPECT_EQ(frame->PolicyBox->GetSelection(), 0);
  EXPECT_FALSE(frame->PremiereBox->GetValue());
  EXPECT_FALSE(frame->WidestBox->GetValue());
  EXPECT_TRUE(frame->SelfCheckBox->GetValue());
  EXPECT_TRUE(frame->RestorableBox->GetValue());
  EXPECT_FALSE(frame->GenerateChecksBox->GetValue());
  EXPECT_FALSE(frame->VerificationPassBox->GetValue());
  // The verification box is disabled because checksums are off; the pass is only offered together
  // with GenerateChecks (see the first SettingsCase).
  EXPECT_FALSE(frame->VerificationPassBox->IsEnabled());
  EXPECT_FALSE(frame->AscMhlBox->GetValue());
  EXPECT_EQ(frame->AscMhlHashChoice->GetStringSelection(), "xxh64");
  EXPECT_EQ(frame->InputLabel->GetLabelText(), kNoFolderSelected);
  EXPECT_EQ(frame->OutputLabel->GetLabelText(), kNoFolderSelected);
  EXPECT_FALSE(frame->InputChosen);
  EXPECT_FALSE(frame->OutputChosen);
  EXPECT_FALSE(frame->JobRunning());
  // The whole start text is compared, version line and blank line included, so a change of the
  // version string must be made here too.
  EXPECT_EQ(frame->ProgressText->GetValue(), "Tamzel v1.1.1\n\nReady!\n");
  EXPECT_FALSE(frame->PauseButton->IsShown());
  EXPECT_EQ(frame->StartButton->GetLabel(), "Start Job");
}

// Counts the errors and warnings logged while it is the active log target.
class CountingLog : public wxLog {
 public:
  // Public so the test can read it after this log has been detached again.
  int problems = 0;

 protected:
  // In wxWidgets a lower level is more severe (fatal error, error, warning, then message and
  // below), so this catches errors and warnings only. Each one also fails the running test at once
  // with its text; nothing is passed on to another log target.
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    if (level <= wxLOG_Warning) {
      ++problems;
      ADD_FAILURE() << "logged: " << message.ToStdString();
    }
  }
};

// HOME points at a folder that does not exist, inside the scratch folder; the app must fall back
// to its defaults, still derive its paths from that home, and neither log a problem nor create the
// home.
TEST_F(StartupTest, SettingsFolderThatCannotBeCreatedChangesNothingAndIsNotReported) {
  const std::string homeless = scratch_ + "/no such home";
  ::setenv("HOME", homeless.c_str(), 1);
  // The counter lives on the stack, so it must be detached by restoring the previous target before
  // the test ends; otherwise wxLog would keep a pointer to a destroyed object.
  CountingLog counter;
  wxLog* previous = wxLog::SetActiveTarget(&counter);
  TheFrame* frame = startApp();
  EXPECT_TRUE(frame->RecurseBox->GetValue());
  EXPECT_EQ(frame->PolicyBox->GetSelection(), 0);
  // The error log path is still built from HOME although its folder could not be made.
  EXPECT_EQ(app().ErrorLogPath.ToStdString(), homeless + "/.Tamzel/TamzelError.log");
  quitApp();
  // Flushed while the counter is still the active target, so records held back until the next
  // flush are counted too.
  wxLog::FlushActive();
  wxLog::SetActiveTarget(previous);
  EXPECT_EQ(counter.problems, 0);
  // The app must not create the home folder itself while trying to make its settings folder inside
  // it.
  EXPECT_FALSE(exists(homeless));
  ::setenv("HOME", home_.c_str(), 1);
}

// What a save stopped hard (the settings, the error log) left in the settings' folder is cleared
// at the next start.
TEST_F(StartupTest, WhatAStoppedSaveLeftIsClearedAtStart) {
  // A name shaped like an interrupted save's temporary file: hidden, a fixed prefix, eight hex
  // digits and ".tmp", in the settings file's folder.
  const std::string leftOver =
      std::filesystem::path(settingsFile()).parent_path().string() + "/.tamzel-0a1b2c3d.tmp";
  // The folder has to be made here, since the fixture starts without it.
  std::filesystem::create_directories(std::filesystem::path(leftOver).parent_path());
  std::ofstream(leftOver) << "half the settings";
  // Only the side effect of start-up matters, so the frame is not kept.
  startApp();
  EXPECT_FALSE(exists(leftOver));
  quitApp();
}

// Even a session that changed nothing writes a complete file, every key in order, equal to
// kDefaultsFile.
TEST_F(StartupTest, NormalQuitWritesAllTenKeysInOrder) {
  startApp();
  quitApp();
  EXPECT_EQ(readText(settingsFile()), kDefaultsFile);
}

// Two windows open at once: what the other one saved while this one ran stays, except the
// settings this session changed itself.
TEST_F(StartupTest, SettingsAnotherWindowSavedMeanwhileStayUnlessChangedHere) {
  // Both folders exist so that neither stored folder is hidden as missing (see
  // MissingStoredFolderIsHiddenButWrittenBack).
  const std::string mine = scratch_ + "/mine";
  const std::string theirs = scratch_ + "/theirs";
  std::filesystem::create_directories(mine);
  std::filesystem::create_directories(theirs);
  // The file this session reads holds only two keys; all others come from the defaults.
  writeSettings("Recurse=1\nCopyAll=1\n");
  TheFrame* frame = startApp();
  // This session changes just two values, CopyAll (1 to 0) and the input folder; only those may
  // override what the other window saves.
  click(frame->CopyAllBox);
  setFolder(true, mine);
  // The other window quits first.
  writeSettings("Recurse=0\nCopyAll=1\nPremiereCCCompat=1\nInputDir=" + theirs +
                "\nOutputDir=" + theirs + "\n");
  // At exit the file is read again: keys this session did not change keep the other window's
  // values.
  quitApp();
  // Keys already in the file keep its order: Recurse=0, PremiereCCCompat=1 and OutputDir=theirs
  // stay from the other window, CopyAll=0 and InputDir=mine come from this session; keys the file
  // lacked follow in the writer's usual order.
  EXPECT_EQ(readText(settingsFile()),
            "Recurse=0\nCopyAll=0\nPremiereCCCompat=1\nInputDir=" + mine + "\nOutputDir=" + theirs +
                "\nSkipExisting=1\nWidestCompatibility=0\nSelfCheck=1\nRestorable=1\n"
                "GenerateChecks=0\nVerificationPass=0\nAscMhl=0\nAscMhlHash=xxh64\n");
}

// A settings file that is a link to a file kept elsewhere (with the user's other settings) stays
// a link: the settings are saved into the file it leads to.
TEST_F(StartupTest, LinkedSettingsFileIsSavedWhereItLeads) {
  // The real file lives in another folder; the settings path becomes a symbolic link to it.
  const std::string kept = scratch_ + "/dotfiles/Tamzel.cfg";
  std::filesystem::create_directories(scratch_ + "/dotfiles");
  writeText(kept, "Recurse=0\n");
  std::filesystem::create_directories(settingsFolder());
  std::filesystem::create_symlink(kept, settingsFile());
  TheFrame* frame = startApp();
  // Read through the link: Recurse=0 unchecks the box.
  EXPECT_FALSE(frame->RecurseBox->GetValue());
  click(frame->CopyAllBox);
  quitApp();
  // A save that wrote a new file and renamed it onto the settings path would turn the link into a
  // plain file; the link has to survive the save.
  EXPECT_TRUE(std::filesystem::is_symlink(settingsFile()));
  // The target holds the untouched Recurse=0 followed by this session's CopyAll=0, so the merge at
  // exit read through the link as well.
  EXPECT_NE(readText(kept).find("Recurse=0\nCopyAll=0\n"), std::string::npos) << readText(kept);
}

// Settings that cannot be saved at exit are named with the place and the reason, since the next
// start will not show them; a quit that changed nothing has nothing to lose and says nothing.
TEST_F(StartupTest, SettingsThatCannotBeSavedAreNamedWhenAChangeIsLost) {
  // Two ways to block the save, each with the system's reason for the failed write; the third case
  // repeats the second blockage without a change and must stay silent.
  const struct {
    const char* what;
    bool folderIsAFile;  // else the settings file's name is taken by a folder
    bool changed;
    const char* reason;
  } cases[] = {
      {"a file where the settings folder belongs", true, true, "Not a directory"},
      {"a folder where the settings file belongs", false, true, "Is a directory"},
      {"a folder where the settings file belongs, nothing changed", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing, since the one before left a file or a folder where the
    // settings belong.
    removeTree(settingsFolder());
    if (c.folderIsAFile) {
      // With a plain file in the folder's place, any path below it fails with "Not a directory".
      writeText(settingsFolder(), "not a folder\n");
    } else {
      // A folder under the settings file's own name makes writing it fail with "Is a directory".
      std::filesystem::create_directories(settingsFile());
    }
    TheFrame* frame = startApp();
    if (!c.changed) {
      quitApp();  // the fallback hook fails the test if anything is said
      continue;
    }
    // One click makes the session's settings differ from what is stored, so losing them has to be
    // reported.
    click(frame->RecurseBox);
    // quitApp must raise exactly this message box: the full settings path, the reason, then what
    // is lost; title and style are checked and wxOK is its answer.
    wxTEST_DIALOG(quitApp(), ExpectMessage("The settings could not be saved to " + settingsFile() +
                                               ": " + c.reason +
                                               ".\n\nThe folders and switches chosen in this "
                                               "session will not be there at the next start.",
                                           "Settings not saved", wxOK, wxOK | wxICON_WARNING));
    // When a file stands where the folder belongs, the failed save must have left its one line as
    // it was.
    EXPECT_EQ(c.folderIsAFile ? readText(settingsFolder()) : std::string("not a folder\n"),
              "not a folder\n");
  }
}

// A settings file the app could not read at start (it started from the defaults) or that is
// write-protected is left as it was at exit: the user's own settings are not replaced by what
// this session showed. A change that is therefore not kept is named.
TEST_F(StartupTest, SettingsFileThatCannotBeReadOrIsWriteProtectedIsLeftAsItWas) {
  // An unreadable file (0000) made the app start from defaults, so writing back would replace the
  // user's settings with them; a write-protected one (0444) could be read but must not be written.
  // Each is reported only when something changed.
  const struct {
    const char* what;
    mode_t mode;
    bool changed;
    const char* reason;
  } cases[] = {
      {"unreadable, nothing changed", 0000, false, nullptr},
      {"unreadable, a switch changed", 0000, true,
       "the file could not be read (Permission denied)"},
      {"write-protected, nothing changed", 0444, false, nullptr},
      {"write-protected, a switch changed", 0444, true, "the file is write-protected"},
  };
  // An existing folder, so InputDir is a valid stored folder and the text is a realistic settings
  // file.
  const std::string folder = scratch_ + "/footage";
  std::filesystem::create_directories(folder);
  const std::string text = "Recurse=0\nCopyAll=0\nInputDir=" + folder + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten each case; the previous case set the mode back to 0600 at its end, so this write
    // can succeed.
    writeSettings(text);
    ASSERT_EQ(::chmod(settingsFile().c_str(), c.mode), 0);
    {
      // Root ignores file modes and would read a 0000 file; the assertion needs either locked to
      // be active or a non-root user. The block destroys locked before the file is inspected
      // below.
      WithoutPermissionOverride locked;
      ASSERT_TRUE(locked.active() || ::geteuid() != 0) << "root could still read the file";
      TheFrame* frame = startApp();
      if (c.changed) {
        // PremiereBox was off (the file leaves it at its default), so the click is a change.
        click(frame->PremiereBox);
        wxTEST_DIALOG(
            quitApp(),
            ExpectMessage("The settings could not be saved to " + settingsFile() + ": " + c.reason +
                              ".\n\nThe folders and switches chosen in this session will not "
                              "be there at the next start.",
                          "Settings not saved", wxOK, wxOK | wxICON_WARNING));
      } else {
        quitApp();  // the fallback hook fails the test if anything is said
      }
    }
    // The mode must be exactly the one set: the app neither changed it nor replaced the file,
    // which would give the file a new mode.
    struct stat status {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &status), 0);
    // st_mode also carries the file type; 07777 keeps the permission, set-id and sticky bits only.
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    // 0600 lets readText read the 0000 case and the next case rewrite the file; then the content
    // must be the original text byte for byte.
    ASSERT_EQ(::chmod(settingsFile().c_str(), 0600), 0);
    EXPECT_EQ(readText(settingsFile()), text);
  }
}

// Settings files and the control states they lead to.
struct SettingsCase {
  // One settings text and the control states it must produce.
  const char* file;
  bool recurse, copyAll;
  // The index in PolicyBox: 0 Skip, 1 Overwrite; SkipExisting=0 gives 1.
  int policy;
  // passEnabled is true only where GenerateChecks is on.
  bool premiere, generate, pass, passEnabled;
  // Defaults to on, so cases that omit it expect SelfCheck's default.
  bool selfCheck = true;
};

// Traced for the fifth case: "yes" and "junk" are not integers, so Recurse and CopyAll keep their
// default true, while 7 is a non-zero integer and turns Premiere on.
TEST_F(StartupTest, SettingsFileValuesReachTheControls) {
  const SettingsCase cases[] = {
      // Verification pass stored on without checksums: shown on, but disabled.
      {"VerificationPass=1\nGenerateChecks=0\n", true, true, 0, false, false, true, false},
      {"GenerateChecks=1\nVerificationPass=1\n", true, true, 0, false, true, true, true},
      {"GenerateChecks=1\n", true, true, 0, false, true, false, true},
      {"Recurse=0\nCopyAll=0\nSkipExisting=0\nPremiereCCCompat=1\n", false, false, 1, true, false,
       false, false},
      // Not an integer: the default; any non-zero integer: true.
      {"Recurse=yes\nCopyAll=junk\nPremiereCCCompat=7\n", true, true, 0, true, false, false, false},
      {"SelfCheck=0\n", true, true, 0, false, false, false, false, false},
      {"SelfCheck=1\nPremiereCCCompat=1\n", true, true, 0, true, false, false, false, true},
      {"SelfCheck=no\n", true, true, 0, false, false, false, false, true},
  };
  // Each case writes its own file and runs a whole start and quit; the file written at quit is
  // replaced by the next case's.
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.file);
    writeSettings(c.file);
    TheFrame* frame = startApp();
    EXPECT_EQ(frame->RecurseBox->GetValue(), c.recurse);
    EXPECT_EQ(frame->CopyAllBox->GetValue(), c.copyAll);
    EXPECT_EQ(frame->PolicyBox->GetSelection(), c.policy);
    EXPECT_EQ(frame->PremiereBox->GetValue(), c.premiere);
    EXPECT_EQ(frame->SelfCheckBox->GetValue(), c.selfCheck);
    EXPECT_EQ(frame->GenerateChecksBox->GetValue(), c.generate);
    EXPECT_EQ(frame->VerificationPassBox->GetValue(), c.pass);
    EXPECT_EQ(frame->VerificationPassBox->IsEnabled(), c.passEnabled);
    quitApp();
  }
}

// Checks both ways: the key sets the box, and at quit the file holds the box's state as 0 or 1, so
// 7 is written back as 1 and junk as 0.
TEST_F(StartupTest, WidestCompatibilityKeyReachesItsCheckBoxAndIsWrittenBack) {
  struct Case {
    const char* file;
    bool checked;
  };
  const Case cases[] = {
      {"", false},  // off by default
      {"WidestCompatibility=1\n", true},
      {"WidestCompatibility=0\n", false},
      {"WidestCompatibility=7\n", true},      // any non-zero integer
      {"WidestCompatibility=junk\n", false},  // not an integer: the default
      {"PremiereCCCompat=1\n", false},        // the Premiere switch is another key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeSettings(c.file);
    TheFrame* frame = startApp();
    EXPECT_EQ(frame->WidestBox->GetValue(), c.checked);
    quitApp();
    // Searched with its newline so that "=1" cannot match the start of a longer value.
    const std::string written = std::string("WidestCompatibility=") + (c.checked ? "1" : "0");
    EXPECT_NE(readText(settingsFile()).find(written + "\n"), std::string::npos)
        << readText(settingsFile());
  }
}

// A stored folder that is gone, or whose place a file took, is not offered as chosen; it is
// written back for the next start (a drive connected again).
TEST_F(StartupTest, MissingStoredFolderIsHiddenButWrittenBack) {
  // A regular file at the stored path, which is not a folder either.
  const std::string fileInItsPlace = scratch_ + "/footage.mov";
  std::ofstream(fileInItsPlace) << "a file";
  for (const std::string& missing : {scratch_ + "/disconnected drive/footage", fileInItsPlace}) {
    SCOPED_TRACE(missing);
    // The "$HOME" must be shown and saved as it is, not expanded from the environment.
    const std::string present = scratch_ + "/out $HOME dir";  // stored verbatim, "$" and all
    std::filesystem::create_directories(present);
    writeSettings("InputDir=" + missing + "\nOutputDir=" + present + "\n");
    TheFrame* frame = startApp();
    // The missing input is shown as not chosen, while the present output is shown with its path
    // and counts as chosen.
    EXPECT_EQ(frame->InputLabel->GetLabelText(), kNoFolderSelected);
    EXPECT_FALSE(frame->InputChosen);
    EXPECT_EQ(frame->OutputLabel->GetLabelText().ToStdString(), present);
    EXPECT_TRUE(frame->OutputChosen);
    quitApp();
    const std::string text = readText(settingsFile());
    // The missing folder is still saved as stored, so it is offered again once it exists.
    EXPECT_NE(text.find("InputDir=" + missing + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OutputDir=" + present + "\n"), std::string::npos) << text;
  }
}

TEST_F(StartupTest, ChosenFoldersAndChangedOptionsAreWrittenAtExit) {
  // GetLabelText strips mnemonic markers, so the label equals the path only if the app set it as
  // plain text.
  const std::string in = scratch_ + "/in & more";  // "&" must not turn into a mnemonic
  const std::string out = scratch_ + "/out";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  TheFrame* frame = startApp();
  // The input chooser only accepts existing folders; the output chooser below has the default
  // style only.
  wxTEST_DIALOG(click(frame->InputChooseButton),
                ExpectDirDialog("Choose a folder containing files to process",
                                wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, in));
  wxTEST_DIALOG(
      click(frame->OutputChooseButton),
      ExpectDirDialog("Choose a folder to save processed files", wxDD_DEFAULT_STYLE, out));
  EXPECT_EQ(frame->InputLabel->GetLabelText().ToStdString(), in);
  EXPECT_TRUE(frame->InputChosen);
  EXPECT_TRUE(frame->OutputChosen);
  // A cancelled chooser changes nothing.
  wxTEST_DIALOG(
      click(frame->InputChooseButton),
      ExpectDirDialog("Choose a folder containing files to process",
                      wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, "/elsewhere", wxID_CANCEL));
  // After the cancelled chooser the label still shows the first choice.
  EXPECT_EQ(frame->InputLabel->GetLabelText().ToStdString(), in);
  // Checksums go on first because the verification box is only enabled while they are on.
  click(frame->GenerateChecksBox);
  click(frame->VerificationPassBox);
  click(frame->SelfCheckBox);
  click(frame->RestorableBox);
  click(frame->AscMhlBox);
  // Set in code: these setters send no change event, so the values written at quit must be read
  // from the controls themselves.
  frame->AscMhlHashChoice->SetStringSelection("c4");
  frame->PolicyBox->SetSelection(1);
  quitApp();
  // Policy 1 is written as SkipExisting=0; every clicked box is written inverted from its default.
  EXPECT_EQ(readText(settingsFile()),
            "Recurse=1\nCopyAll=1\nSkipExisting=0\nPremiereCCCompat=0\nWidestCompatibility=0\n"
            "SelfCheck=0\nRestorable=0\n"
            "GenerateChecks=1\nVerificationPass=1\nAscMhl=1\nAscMhlHash=c4\nInputDir=" +
                in + "\nOutputDir=" + out + "\n");
}

// Segments of 37 bytes are added until the path passes 1030 bytes, beyond the 1023-byte limit the
// message names.
TEST_F(StartupTest, PathTooLongForTheBuffersIsRefused) {
  std::string deep = scratch_;
  while (deep.size() < 1030) deep += "/abcdefghijklmnopqrstuvwxyz0123456789";
  TheFrame* frame = startApp();
  // Two dialogs in order: the chooser returns the deep path, then the warning must appear; the
  // folder is not taken.
  wxTEST_DIALOG(click(frame->InputChooseButton),
                ExpectDirDialog("Choose a folder containing files to process",
                                wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, deep),
                ExpectMessage("The folder path is too long:\n\n" + deep +
                                  "\n\nPlease choose a folder whose path is shorter than 1023 "
                                  "bytes.",
                              "Warning", wxOK, wxOK | wxICON_EXCLAMATION));
  EXPECT_EQ(frame->InputLabel->GetLabelText(), kNoFolderSelected);
  EXPECT_FALSE(frame->InputChosen);
}

TEST_F(StartupTest, WindowControlsTextsAndToolTips) {
  TheFrame* frame = startApp();
  EXPECT_EQ(frame->GetTitle(), "Tamzel");
  // The usual position and minimum size, the same numbers ScreenFitTest expects where they fit on
  // screen.
  EXPECT_EQ(frame->GetPosition(), wxPoint(50, 50));
  EXPECT_EQ(frame->GetMinSize(), wxSize(950, 780));
  // Every bit of the default frame style is present, so the window can be resized, minimised and
  // closed.
  EXPECT_EQ(frame->GetWindowStyleFlag() & wxDEFAULT_FRAME_STYLE, wxDEFAULT_FRAME_STYLE);

  wxMenuBar* bar = frame->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  // One menu: About, a separator, Exit.
  ASSERT_EQ(bar->GetMenuCount(), 1u);
  EXPECT_EQ(bar->GetMenuLabel(0), "&File");
  wxMenu* file = bar->GetMenu(0);
  ASSERT_EQ(file->GetMenuItemCount(), 3u);
  EXPECT_EQ(file->FindItemByPosition(0)->GetId(), wxID_ABOUT);
  EXPECT_TRUE(file->FindItemByPosition(1)->IsSeparator());
  EXPECT_EQ(file->FindItemByPosition(2)->GetId(), wxID_EXIT);

  struct ControlCase {
    wxWindow* control;
    int id;
    const char* label;
    const char* toolTip;  // nullptr: none
  };
  const char* verifyTip =
      "Verify this folder's content against its previously generated checksums and the ASC MHL "
      "histories in it or above it. (The Process subfolders setting applies.)";
  // Fixed ids 2 to 9 for the buttons and the checksum box; wxID_ANY here means the control's id
  // must be an automatic one.
  const ControlCase controls[] = {
      {frame->InputChooseButton, 2, "Choose Folder...", nullptr},
      {frame->OutputChooseButton, 3, "Choose Folder...", nullptr},
      {frame->InputVerifyButton, 4, "Verify", verifyTip},
      {frame->OutputVerifyButton, 5, "Verify", verifyTip},
      {frame->StartButton, 6, "Start Job", nullptr},
      {frame->PauseButton, 7, "Resume Job", nullptr},
      {frame->RestoreButton, 9, "Restore",
       "Restore the input folder into the output folder: every compressed frame becomes its "
       "original again, byte for byte, or an uncompressed DNG when it carries no restore data."},
      {frame->GenerateChecksBox, 8, "Generate checksums",
       "Generate checksums to facilitate tracking data integrity through post and archiving."},
      {frame->RecurseBox, wxID_ANY, "Process subfolders",
       "Recursively process all subfolders of the selected input folder."},
      {frame->CopyAllBox, wxID_ANY, "Copy non-DNG files",
       "Copy all files accompanying your DNG sequences to the output folder(s)."},
      {frame->PolicyBox, wxID_ANY, "Existing files policy",
       "Choose how to handle any input filenames already existing at the output location."},
      {frame->PremiereBox, wxID_ANY, "Premiere CC compatibility",
       "Output Adobe Premiere Pro CC and Adobe Speedgrade CC compatible cinemaDNG files but "
       "sacrificing a little bit of compression."},
      {frame->WidestBox, wxID_ANY, "Widest compatibility",
       "Code every tile with predictor 1, as Adobe's DNG writer does, so that darktable and "
       "other programs built on rawspeed read the files too; about 1% larger. A 16-bit frame "
       "that would need a difference FFmpeg misreads is left uncompressed."},
      {frame->SelfCheckBox, wxID_ANY, "Check every frame after compression",
       "Decode every recompressed frame and compare it with its original before it is written; "
       "a frame that does not match is kept uncompressed. Always on for in-place jobs."},
      {frame->RestorableBox, wxID_ANY, "Keep originals restorable",
       "Keep in every compressed frame what, with its samples, gives back the original file byte "
       "for byte (Restore): its other bytes, previews included, compressed. When frames are "
       "checked, each record is proven to give the original back before the frame is written."},
      {frame->VerificationPassBox, wxID_ANY, "Run a verification pass",
       "After processing is finished verify data in the output folder."},
      {frame->AscMhlBox, wxID_ANY, "Write ASC MHL",
       "Add an ASC MHL generation to the output folder's ascmhl folder: every file with its "
       "size, date and hash, computed as it was written. Verify checks ASC MHL histories too."},
  };
  for (const ControlCase& c : controls) {
    SCOPED_TRACE(c.label);
    if (c.id != wxID_ANY) {
      EXPECT_EQ(c.control->GetId(), c.id);
    } else {
      // Automatic ids in wxWidgets are negative; the check only requires an id outside 0 to 9,
      // away from the fixed ones.
      EXPECT_TRUE(c.control->GetId() < 0 || c.control->GetId() > 9) << "an automatic id";
    }
    EXPECT_EQ(c.control->GetLabel(), c.label);
    // No tool tip in the table means the text must be empty.
    EXPECT_EQ(c.control->GetToolTipText().ToStdString(), c.toolTip ? c.toolTip : "");
  }
  EXPECT_EQ(frame->PolicyBox->GetCount(), 2u);
  EXPECT_EQ(frame->PolicyBox->GetString(0), "Skip");
  EXPECT_EQ(frame->PolicyBox->GetString(1), "Overwrite");
  // Verify is as wide as its label needs, as high as the chooser beside it.
  EXPECT_GE(frame->InputVerifyButton->GetSize().GetWidth(),
            frame->InputVerifyButton->GetBestSize().GetWidth());
  EXPECT_EQ(frame->InputVerifyButton->GetSize().GetHeight(),
            frame->InputChooseButton->GetSize().GetHeight());
  // Ellipsized in the middle and not resized with its text, so a long path cannot widen the window
  // (see the layout test).
  EXPECT_TRUE(frame->InputLabel->HasFlag(wxST_ELLIPSIZE_MIDDLE));
  EXPECT_TRUE(frame->InputLabel->HasFlag(wxST_NO_AUTORESIZE));
  EXPECT_EQ(frame->InputLabel->GetToolTipText(), "") << "no folder, no tool tip";
  EXPECT_EQ(frame->ProgressBar->GetValue(), 0);
  // A range of 1000, so progress is in tenths of a percent; the screenshot test waits for more
  // than 300.
  EXPECT_EQ(frame->ProgressBar->GetRange(), 1000);
  EXPECT_EQ(frame->CurrentFileText->GetLabelText(), "");
  EXPECT_EQ(frame->RatesText->GetLabelText(), "");
  EXPECT_TRUE(frame->ProgressText->IsMultiLine());
  EXPECT_FALSE(frame->ProgressText->IsEditable());
  EXPECT_TRUE(frame->ProgressText->HasFlag(wxTE_RICH));
  // Refuses focus from the mouse and the keyboard alike.
  EXPECT_FALSE(frame->ProgressText->AcceptsFocus());
  EXPECT_FALSE(frame->ProgressText->AcceptsFocusFromKeyboard());

  // Creation order is the keyboard navigation order.
  wxWindow* panel = frame->InputChooseButton->GetParent();
  // Children in creation order, which is the tab order.
  std::vector<wxWindow*> order;
  for (wxWindow* child : panel->GetChildren()) order.push_back(child);
  // 28 children: six in the folder rows, a static box, two texts and a line, then eighteen more
  // controls.
  ASSERT_EQ(order.size(), 28u);
  const std::vector<wxWindow*> members = {frame->InputChooseButton, frame->InputLabel,
                                          frame->InputVerifyButton, frame->OutputChooseButton,
                                          frame->OutputLabel,       frame->OutputVerifyButton};
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(order[i], members[i]) << i;
  // Indices 6 to 9 hold the box, the input prompt, the line and the output prompt.
  EXPECT_NE(dynamic_cast<wxStaticBox*>(order[6]), nullptr);
  EXPECT_EQ(order[7]->GetLabel(), "Choose a folder containing footage to compress:");
  EXPECT_NE(dynamic_cast<wxStaticLine*>(order[8]), nullptr);
  EXPECT_EQ(order[9]->GetLabel(), "Choose a location to store processed files:");
  const std::vector<wxWindow*> rest = {
      frame->RecurseBox,       frame->CopyAllBox,          frame->PolicyBox,
      frame->PremiereBox,      frame->WidestBox,           frame->SelfCheckBox,
      frame->RestorableBox,    frame->GenerateChecksBox,   frame->AscMhlBox,
      frame->AscMhlHashChoice, frame->VerificationPassBox, frame->ProgressBar,
      frame->CurrentFileText,  frame->RatesText,           frame->PauseButton,
      frame->RestoreButton,    frame->StartButton,         frame->ProgressText};
  // The remaining controls follow from index 10.
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(order[10 + i], rest[i]) << i;
}

TEST_F(StartupTest, LayoutGivesSpareRoomToFoldersAndTextAndKeepsStartInPlace) {
  TheFrame* frame = startApp();
  // Lets pending size events settle before positions are read.
  pumpRounds(3);
  const wxPoint startAt = frame->StartButton->GetPosition();
  // Showing and hiding Pause must leave Start where it was, so Pause keeps its room even while
  // hidden.
  frame->PauseButton->Show();
  frame->PauseButton->GetParent()->Layout();
  EXPECT_EQ(frame->StartButton->GetPosition(), startAt) << "Pause reserves its space";
  frame->PauseButton->Hide();
  frame->PauseButton->GetParent()->Layout();
  EXPECT_EQ(frame->StartButton->GetPosition(), startAt);
  // The pause button sits left of the start button, below the progress bar.
  EXPECT_LT(frame->PauseButton->GetPosition().x, startAt.x);
  EXPECT_GT(frame->ProgressText->GetPosition().y, startAt.y);
  EXPECT_GT(startAt.y, frame->ProgressBar->GetPosition().y);

  const wxSize labelBefore = frame->InputLabel->GetSize();
  const wxSize textBefore = frame->ProgressText->GetSize();
  const wxSize optionsBefore = frame->RecurseBox->GetSize();
  // From the usual 950 x 780 that is 300 wider and 220 taller: all the width must go to the folder
  // label, all the height to the text area, none to the options.
  frame->SetSize(1250, 1000);
  pumpRounds(3);
  EXPECT_EQ(frame->InputLabel->GetSize().GetWidth() - labelBefore.GetWidth(), 300);
  EXPECT_EQ(frame->ProgressText->GetSize().GetHeight() - textBefore.GetHeight(), 220);
  EXPECT_EQ(frame->RecurseBox->GetSize(), optionsBefore);
  // Below the minimum size, the window stays at least 950 x 780.
  frame->SetSize(600, 400);
  pumpRounds(3);
  EXPECT_GE(frame->GetSize().GetWidth(), 950);
  EXPECT_GE(frame->GetSize().GetHeight(), 780);

  // A long path is shortened on screen; the label keeps the whole path for the commands.
  std::string longPath = "/media/archive";
  while (longPath.size() < 400) longPath += "/a rather long folder name";
  // A path of at least 400 bytes: the label keeps it whole but must end left of Verify, and the
  // window must not grow past the 1250 set before.
  setFolder(true, longPath);
  frame->InputLabel->GetParent()->Layout();
  EXPECT_EQ(frame->InputLabel->GetLabelText().ToStdString(), longPath);
  EXPECT_LE(frame->InputLabel->GetSize().GetWidth(), frame->InputVerifyButton->GetPosition().x);
  EXPECT_LE(frame->GetSize().GetWidth(), 1250) << "a long path does not widen the window";
}

TEST_F(StartupTest, TextAreaNeverTakesTheKeyboardFocus) {
  TheFrame* frame = startApp();
  ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
  pumpRounds(5);
  // Focus starts at the first control, so 25 forward steps pass through the whole panel.
  frame->InputChooseButton->SetFocus();
  pumpRounds(2);
  wxWindow* panel = frame->InputChooseButton->GetParent();
  // Counts steps where any window had focus, so the test fails when navigation moved nothing
  // instead of passing by default.
  int focused = 0;
  for (int i = 0; i < 25; ++i) {
    panel->NavigateIn(wxNavigationKeyEvent::IsForward);
    pumpRounds(1);
    wxWindow* focus = wxWindow::FindFocus();
    focused += focus != nullptr;
    EXPECT_NE(focus, frame->ProgressText) << "after " << i + 1 << " tabs";
  }
  EXPECT_GT(focused, 0) << "tabbing moved the focus at all";

  // A mouse click into the text.
  wxUIActionSimulator mouse;
  // A point 40 right and 30 below the text's top-left corner; the pumps let the move and the click
  // be delivered before focus is read.
  const wxRect area = frame->ProgressText->GetScreenRect();
  mouse.MouseMove(area.GetLeft() + 40, area.GetTop() + 30);
  pumpRounds(2);
  mouse.MouseClick();
  pumpRounds(5);
  EXPECT_NE(wxWindow::FindFocus(), frame->ProgressText);
}

}  // namespace
}  // namespace uitest
