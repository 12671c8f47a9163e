#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "engine/report.h"
#include "platform/platform.h"
#include "ui/app_globals.h"
#include "ui/the_frame.h"

namespace {

// Why the settings file must stay as it is, or "" when a save may replace it:
// a file that could not be read (the store started from the defaults, and saving those would
// wipe the user's settings) or one that is write-protected.
std::string settingsFileToKeep(const wxString& path) {
  const wxCharBuffer name = path.fn_str();
  struct stat status {};
  if (!name.data() || ::stat(name.data(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  const int file = ::open(name.data(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return std::string("the file could not be read (") + std::strerror(errno) + ")";
  }
  ::close(file);
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(name.data(), W_OK) != 0) {
    return "the file is write-protected";
  }
  return "";
}

// The settings file as a store.
std::unique_ptr<wxFileConfig> openSettings(const wxString& path) {
  // An explicit absolute local file: never the default "~/.Tamzel" file, which would collide
  // with the data folder of the same name.
  auto settings = std::make_unique<wxFileConfig>(wxString(), wxString(), path, wxString(),
                                                 wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
  // Folder paths are stored verbatim; a "$" in a folder name is not an environment variable.
  settings->SetExpandEnvVars(false);
  // The store never writes the file itself (it would remove the old file before renaming its
  // new one into place, unsynced, and say nothing when that failed): see SaveSettings.
  settings->DisableAutoSave();
  return settings;
}

// Puts one setting into `onDisk`, the file as it is at exit. What another window saved there
// since start-up (a value other than the one `atStart` read) stays, unless this session changed
// the setting itself.
void putSetting(wxFileConfig& onDisk, const wxFileConfig& atStart, const char* key,
                bool changedHere, const wxString& value) {
  wxString there;
  wxString read;
  const bool isThere = onDisk.Read(key, &there);
  const bool wasThere = atStart.Read(key, &read);
  if (!changedHere && isThere && (!wasThere || there != read)) return;
  onDisk.Write(key, value);
}

}  // namespace

TheApp::TheApp() = default;

TheApp::~TheApp() = default;

bool TheApp::OnInit() {
  StartUp();
  return true;
}

int TheApp::OnExit() {
  WriteSettingsAndRelease();
  return wxApp::OnExit();
}

void TheApp::StartUp() {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);

  delete AppSettings;
  AppSettings = new SAppSettings;

  SetAppName("Tamzel");

  // The user data folder the command line uses too (with HOME unset or empty, the account's
  // home folder), ending in "/".
  const std::string dataFolder = tamzel::platform::userDataDir("Tamzel");
  const wxString dataFolderName(dataFolder.c_str(), *wxConvFileName);
  // A folder that exists already, or one that cannot be created, changes nothing here.
  ::mkdir(dataFolder.c_str(), 0777);
  // What a save of the settings or the error log stopped hard left there.
  tamzel::removeLeftOverTemporaries(dataFolder);
  ConfigPath = dataFolderName + "Tamzel.cfg";

  SettingsFileKept = settingsFileToKeep(ConfigPath);
  Config = openSettings(ConfigPath).release();

  Config->Read("Recurse", &AppSettings->Recurse, true);
  Config->Read("CopyAll", &AppSettings->CopyAll, true);
  Config->Read("SkipExisting", &AppSettings->SkipExisting, true);
  Config->Read("PremiereCCCompat", &AppSettings->PremiereCCCompat, false);
  Config->Read("WidestCompatibility", &AppSettings->WidestCompatibility, false);
  Config->Read("SelfCheck", &AppSettings->SelfCheck, true);
  Config->Read("Restorable", &AppSettings->Restorable, true);
  Config->Read("GenerateChecks", &AppSettings->GenerateChecks, false);
  Config->Read("VerificationPass", &AppSettings->VerificationPass, false);
  Config->Read("AscMhl", &AppSettings->AscMhl, false);
  Config->Read("AscMhlHash", &AppSettings->AscMhlHash, "xxh64");
  Config->Read("InputDir", &AppSettings->InputDir, wxString());
  Config->Read("OutputDir", &AppSettings->OutputDir, wxString());
  StartSettings = *AppSettings;

  ErrorLogPath = dataFolderName + "TamzelError.log";
  ::ErrorLogPath = ErrorLogPath;

  auto* frame = new TheFrame(nullptr, wxID_ANY, "Tamzel", wxPoint(50, 50), wxSize(950, 780));

  auto* fileMenu = new wxMenu;
  fileMenu->Append(wxID_ABOUT);
  fileMenu->AppendSeparator();
  fileMenu->Append(wxID_EXIT);
  auto* menuBar = new wxMenuBar;
  menuBar->Append(fileMenu, "&File");
  frame->SetMenuBar(menuBar);

  frame->BuildControls();
  frame->ApplySettings(*AppSettings);

  MainFrame = frame;

  frame->PlaceOnDisplay(wxSize(950, 780));
  frame->Show();
}

std::string TheApp::SaveSettings(wxFileConfig& settings) {
  wxMemoryOutputStream lines;
  {
    wxLogNull quiet;  // a failure is returned, not logged
    if (!settings.Save(lines, wxConvUTF8)) return "the settings could not be put into text";
  }
  const wxStreamBuffer& buffer = *lines.GetOutputStreamBuffer();
  const std::string text(static_cast<const char*>(buffer.GetBufferStart()),
                         static_cast<std::size_t>(lines.GetSize()));
  const wxCharBuffer path = ConfigPath.fn_str();
  std::string target = path.data() ? path.data() : "";
  // A link the user made to a file kept elsewhere stays a link: the file it leads to is saved.
  struct stat status {};
  char resolved[PATH_MAX];
  if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
      ::realpath(target.c_str(), resolved) != nullptr) {
    target = resolved;
  }
  // Complete or not at all: a temporary name in the folder, synced, renamed into place.
  return tamzel::writeReportFile(target, text);
}

void TheApp::WriteSettingsAndRelease() {
  if (Config && AppSettings) {
    std::string failure =
        SettingsFileKept.empty() ? settingsFileToKeep(ConfigPath) : SettingsFileKept;
    const SAppSettings& now = *AppSettings;
    const SAppSettings& was = StartSettings;
    const struct {
      const char* key;
      bool now, atStart;
    } switches[] = {
        {"Recurse", now.Recurse, was.Recurse},
        {"CopyAll", now.CopyAll, was.CopyAll},
        {"SkipExisting", now.SkipExisting, was.SkipExisting},
        {"PremiereCCCompat", now.PremiereCCCompat, was.PremiereCCCompat},
        {"WidestCompatibility", now.WidestCompatibility, was.WidestCompatibility},
        {"SelfCheck", now.SelfCheck, was.SelfCheck},
        {"Restorable", now.Restorable, was.Restorable},
        {"GenerateChecks", now.GenerateChecks, was.GenerateChecks},
        {"VerificationPass", now.VerificationPass, was.VerificationPass},
        {"AscMhl", now.AscMhl, was.AscMhl},
    };
    const struct {
      const char* key;
      const wxString& now;
      const wxString& atStart;
    } texts[] = {
        {"AscMhlHash", now.AscMhlHash, was.AscMhlHash},
        {"InputDir", now.InputDir, was.InputDir},
        {"OutputDir", now.OutputDir, was.OutputDir},
    };
    if (failure.empty()) {
      // The file as it is now: another Tamzel window may have saved it since start-up.
      std::unique_ptr<wxFileConfig> onDisk;
      {
        wxLogNull quiet;  // a file that is not there (or is a folder) starts empty
        onDisk = openSettings(ConfigPath);
      }
      for (const auto& s : switches) {
        putSetting(*onDisk, *Config, s.key, s.now != s.atStart, s.now ? "1" : "0");
      }
      for (const auto& t : texts) putSetting(*onDisk, *Config, t.key, t.now != t.atStart, t.now);
      failure = SaveSettings(*onDisk);
    }
    // Settings the next start reads anyway (nothing changed) are not lost.
    if (!failure.empty() && !(*AppSettings == StartSettings)) {
      wxMessageBox("The settings could not be saved to " + ConfigPath + ": " +
                       wxString::FromUTF8(failure) +
                       ".\n\nThe folders and switches chosen in this session will not be there "
                       "at the next start.",
                   "Settings not saved", wxOK | wxICON_WARNING);
    }
  }
  {
    wxLogNull quiet;
    delete Config;
    Config = nullptr;
  }
  delete AppSettings;
  AppSettings = nullptr;
}
