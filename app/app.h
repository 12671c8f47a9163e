// The application object: start-up (settings file, error log path, main window and menu) and
// shutdown (settings written back).
#pragma once

#include <wx/app.h>
#include <wx/fileconf.h>

#include <string>

#include "ui/app_globals.h"

class TheApp : public wxApp {
 public:
  TheApp();
  ~TheApp() override;

  bool OnInit() override;
  int OnExit() override;

  // The steps of OnInit and of OnExit before the base class's OnExit; separate so that a test
  // application can run them more than once.
  void StartUp();
  void WriteSettingsAndRelease();
  // Writes `settings` as the settings file, whole or not at all: "" when it worked, else why not.
  std::string SaveSettings(wxFileConfig& settings);

  wxFileConfig* Config = nullptr;
  // The settings as start-up read them: what the next start shows when they cannot be saved.
  SAppSettings StartSettings;
  // Why the settings file is left as start-up found it (never saved over), or "" when it is not.
  std::string SettingsFileKept;
  wxString ConfigPath;
  wxString ErrorLogPath;
};

wxDECLARE_APP(TheApp);
