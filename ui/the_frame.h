// The main window: two folder rows, the job options, Start/Pause and the text area in which the
// program talks to the user. It owns the one JobState and the job thread.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_state.h"
#include "engine/summary.h"
#include "ui/unfocusable_text_ctrl.h"

struct SAppSettings;

// Ids the event table refers to.
enum : int {
  ID_INPUT_CHOOSE = 2,
  ID_OUTPUT_CHOOSE = 3,
  ID_INPUT_VERIFY = 4,
  ID_OUTPUT_VERIFY = 5,
  ID_START = 6,
  ID_PAUSE = 7,
  ID_GENERATE_CHECKS = 8,
  ID_RESTORE = 9,
};

class TheFrame : public wxFrame {
 public:
  TheFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
           const wxSize& size, long style = wxDEFAULT_FRAME_STYLE,
           const wxString& name = wxASCII_STR(wxFrameNameStr));
  ~TheFrame() override;

  // Creates every control below the frame (start-up step 10).
  void BuildControls();
  // Gives the window its usual size as its size and its least, or on a display too small for
  // that the display's room (yet no less than the controls need), and moves it wholly onto
  // the display.
  void PlaceOnDisplay(const wxSize& usual);
  // Copies the stored settings into the controls and restores existing folders (steps 11, 12).
  void ApplySettings(const SAppSettings& settings);
  // Copies the controls (and chosen folders) into the stored settings (close handler).
  void StoreSettings(SAppSettings& settings) const;

  void EnterRunningState();
  void ReturnToIdle();
  // kind: 0 input, 1 output, 2 folder to verify.
  void ShowFolderNotFound(const wxString& path, int kind);

  // Creates the job thread. Replaceable so that tests can observe or fail the start; the default
  // starts the engine's job thread. May throw std::system_error like std::thread does.
  using JobThreadStarter = std::unique_ptr<std::thread> (*)(const char* source,
                                                            const char* destination,
                                                            tamzel::JobState& state);
  static JobThreadStarter StartJobThread;
  static std::unique_ptr<std::thread> StartEngineJobThread(const char* source,
                                                           const char* destination,
                                                           tamzel::JobState& state);

  // A job that ran longer than this many seconds ends with a desktop notification saying how it
  // ended (one minute; tests make it shorter).
  static double NotifyAfterSeconds;
  // Shows the notification. Replaceable so that tests can see it asked for: no notification
  // service runs under a virtual X server.
  using Notifier = void (*)(const wxString& title, const wxString& message);
  static Notifier ShowNotification;
  static void ShowDesktopNotification(const wxString& title, const wxString& message);

  // Shows `path` as the input's or the output's folder: shortened in the middle on screen, the
  // whole path in the label's text and tool tip. False (after telling the user) when the path
  // does not fit the job's path buffers.
  bool SetFolder(bool input, const wxString& path);
  // Folders dropped onto a folder row: the first dropped item counts; a folder is taken as it
  // is, a file stands for the folder that holds it. Refused while a job runs.
  bool DropFolder(bool input, const wxArrayString& names);

  // Shows one prompt's dialog and returns the answer.
  tamzel::PromptAnswer answerPrompt(const tamzel::ErrorPrompt& prompt);
  // The routine installed as OnPhaseEnd: runs on the job thread before a verification pass.
  static void phaseEndHook();

  bool JobRunning() const { return JobThread != nullptr; }
  tamzel::JobState& Job() { return State; }

  wxStaticText* InputLabel = nullptr;
  wxStaticText* OutputLabel = nullptr;
  wxButton* InputChooseButton = nullptr;
  wxButton* OutputChooseButton = nullptr;
  wxButton* InputVerifyButton = nullptr;
  wxButton* OutputVerifyButton = nullptr;
  wxButton* StartButton = nullptr;
  wxButton* PauseButton = nullptr;
  wxButton* RestoreButton = nullptr;
  wxCheckBox* RecurseBox = nullptr;
  wxCheckBox* CopyAllBox = nullptr;
  wxRadioBox* PolicyBox = nullptr;
  wxCheckBox* PremiereBox = nullptr;
  wxCheckBox* WidestBox = nullptr;
  wxCheckBox* SelfCheckBox = nullptr;
  wxCheckBox* RestorableBox = nullptr;
  wxCheckBox* GenerateChecksBox = nullptr;
  wxCheckBox* VerificationPassBox = nullptr;
  wxCheckBox* AscMhlBox = nullptr;
  wxChoice* AscMhlHashChoice = nullptr;
  wxGauge* ProgressBar = nullptr;
  wxStaticText* CurrentFileText = nullptr;  // the file the job has in hand
  wxStaticText* RatesText = nullptr;        // MB/s, frames/s and the time left
  CUnfocusableTextCtrl* ProgressText = nullptr;
  bool InputChosen = false;
  bool OutputChosen = false;

 private:
  void OnMenuExit(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);
  void OnButton(wxCommandEvent& event);
  void OnGenerateChecks(wxCommandEvent& event);
  void OnIdle(wxIdleEvent& event);
  // Copy and Select All of the text area (keys, its context menu), which never has the focus.
  void OnCopy(wxCommandEvent& event);
  void OnSelectAll(wxCommandEvent& event);
  void OnTextContextMenu(wxContextMenuEvent& event);
  void OnCloseWindow(wxCloseEvent& event);

  // A double click on a button that starts, pauses or aborts a job: one command, not two.
  void OnJobButtonDoubleClick(wxMouseEvent& event);
  void ChooseFolder(bool input);
  void StartVerify(bool input);
  // `restore`: the restore job from the input to the output folder instead of compression.
  void StartProcessing(bool restore = false);
  void AbortJob();
  int AskWhilePaused(const std::function<int()>& ask);
  void PauseOrResume();
  void StartThread(const char* source, const char* destination);
  // False (and said to the user) when the job's error log has no place outside its folders.
  bool ResetJob(bool verifyOnly, bool restore = false);
  void ShowProgress();
  // Replaces the text area's content. Without `keepInView` the end is shown (progress);
  // with it, the start, scrolled only as far as the end of that piece needs (a summary).
  void ShowStyledText(const std::vector<tamzel::TextSegment>& text,
                      const std::string& keepInView = std::string());
  // The bar and the lines beside it: reset for a new job, or the figures of the running one.
  void ClearProgressFigures();
  void ShowProgressFigures();
  void EndOfJob();
  // A desktop notification with the job's `ending` when the job ran long enough.
  void NotifyJobEnd(const wxString& ending);
  void StopJobForQuit(bool tellUser);
  bool CopyToBuffer(const wxString& path, char* buffer);

  std::unique_ptr<std::thread> JobThread;
  tamzel::JobState State;
  tamzel::PromptQueue* Prompts = nullptr;
  tamzel::IssueLog* Issues = nullptr;
  bool AnsweringPrompts = false;  // a prompt dialog is open (its modal loop sends idle events)
  bool StoppingJob = false;       // a confirmed quit is waiting for the job thread
  int64_t JobStartedNs = 0;       // when the job was started (its passes restart StartTime)
  int SwallowClickOf = 0;         // the button whose next click ends a double click (0: none)
  // The running job's error log: ErrorLogPath, or elsewhere when that lies inside the job's
  // folders (the summary then says where and why).
  wxString JobLogPath;

  wxDECLARE_EVENT_TABLE();
};
