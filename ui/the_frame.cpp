#include "ui/the_frame.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/dnd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/progress.h"
#include "integrity/media_hash.h"
#include "platform/platform.h"
#include "ui/about_dialog.h"
#include "ui/app_globals.h"
#include "ui/texts.h"

SAppSettings* AppSettings = nullptr;
wxString ErrorLogPath;
TheFrame* MainFrame = nullptr;
char InputFolderBuffer[tamzel::kPathBufferSize];
char OutputFolderBuffer[tamzel::kPathBufferSize];
char VerifyFolderBuffer[tamzel::kPathBufferSize];

TheFrame::JobThreadStarter TheFrame::StartJobThread = &TheFrame::StartEngineJobThread;
double TheFrame::NotifyAfterSeconds = 60;
TheFrame::Notifier TheFrame::ShowNotification = &TheFrame::ShowDesktopNotification;

namespace {

const char* const kVerifyToolTip =
    "Verify this folder's content against its previously generated checksums and the ASC MHL "
    "histories in it or above it. (The Process subfolders setting applies.)";

// The hash formats offered for ASC MHL, the default first.
constexpr std::array<tamzel::HashFormat, 6> kAscMhlHashChoices = {
    tamzel::HashFormat::Xxh64, tamzel::HashFormat::Xxh3, tamzel::HashFormat::Xxh128,
    tamzel::HashFormat::Md5,   tamzel::HashFormat::Sha1, tamzel::HashFormat::C4};

// Engine texts are bytes in the platform's multibyte encoding (file names, system messages).
// Fall back to UTF-8 and then Latin-1 so that no text is ever dropped.
wxString toWx(const std::string& text) {
  wxString converted(text.c_str(), *wxConvFileName);
  if (converted.empty() && !text.empty()) converted = wxString::FromUTF8(text.c_str());
  if (converted.empty() && !text.empty()) converted = wxString(text.c_str(), wxConvISO8859_1);
  return converted;
}

// A folder, or a link to one: a file where a chosen folder was is a folder not found.
bool folderExists(const char* path) {
  tamzel::platform::FileStatus status;
  return tamzel::platform::lookUpTarget(path, status) &&
         status.kind == tamzel::platform::PathKind::Folder;
}

bool endsInSeparator(const char* path) {
  const std::size_t length = std::strlen(path);
  return length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
}

// Appends "/" unless the path already ends in a separator; the buffer has room (see
// CopyToBuffer, which leaves two bytes free).
void appendSeparator(char* buffer) {
  if (!endsInSeparator(buffer)) std::strcat(buffer, "/");
}

bool sameFolder(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_size == sb.st_size &&
         sa.st_mtime == sb.st_mtime;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// The output folder lies inside the input folder when the input path is a leading part of it
// followed by a separator. An input path that itself ends in a separator (the file-system root)
// contains every longer path that starts with it. Paths that tell nothing of it (a link into the
// input, "..") are followed up to the input folder itself; the two are not the same folder.
bool outputInsideInput(const char* input, const char* output) {
  if (tamzel::platform::folderWithin(output, input)) return true;
  const std::size_t length = std::strlen(input);
  if (length == 0 || std::strncmp(input, output, length) != 0) return false;
  if (isSeparator(input[length - 1])) return output[length] != '\0';
  return isSeparator(output[length]);
}

void showPathTooLong(const wxString& path) {
  wxMessageBox("The folder path is too long:\n\n" + path +
                   "\n\nPlease choose a folder whose path is shorter than 1023 bytes.",
               "Warning", wxOK | wxICON_EXCLAMATION);
}

wxColour segmentColour(tamzel::TextColour colour) {
  return colour == tamzel::TextColour::Red ? wxColour(255, 0, 0) : wxColour(0, 0, 255);
}

// The bar's range: a thousandth of the job per step.
constexpr int kBarRange = 1000;

// Files and folders dragged from a file manager onto a folder row.
class FolderDropTarget : public wxFileDropTarget {
 public:
  FolderDropTarget(TheFrame& frame, bool input) : frame_(frame), input_(input) {}
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
    return frame_.DropFolder(input_, names);
  }

 private:
  TheFrame& frame_;
  bool input_;
};

// A static text whose size never follows its text: the sizer gives it its room, and a long text
// is shortened in the middle.
wxStaticText* fixedText(wxWindow* parent, const wxString& text, long ellipsize) {
  auto* label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                 ellipsize | wxST_NO_AUTORESIZE);
  label->SetMinSize(wxSize(50, -1));
  return label;
}

}  // namespace

TheFrame::TheFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                   const wxSize& size, long style, const wxString& name)
    : wxFrame(parent, id, title, pos, size, style, name) {}

TheFrame::~TheFrame() {
  // Engine threads use State, the prompt queue and the issue log: they must be gone first.
  if (JobThread) StopJobForQuit(false);
  delete Prompts;
  delete Issues;
  if (MainFrame == this) MainFrame = nullptr;
}

void TheFrame::BuildControls() {
  auto* panel =
      new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);

  // Created in keyboard navigation order.
  InputChooseButton = new wxButton(panel, ID_INPUT_CHOOSE, "Choose Folder...");
  InputLabel = fixedText(panel, kNoFolderSelected, wxST_ELLIPSIZE_MIDDLE);
  InputVerifyButton = new wxButton(panel, ID_INPUT_VERIFY, "Verify");
  OutputChooseButton = new wxButton(panel, ID_OUTPUT_CHOOSE, "Choose Folder...");
  OutputLabel = fixedText(panel, kNoFolderSelected, wxST_ELLIPSIZE_MIDDLE);
  OutputVerifyButton = new wxButton(panel, ID_OUTPUT_VERIFY, "Verify");
  auto* groupBox = new wxStaticBox(panel, wxID_ANY, wxString());
  auto* inputText =
      new wxStaticText(panel, wxID_ANY, "Choose a folder containing footage to compress:");
  auto* line = new wxStaticLine(panel, wxID_ANY, wxDefaultPosition, wxSize(10, 1), wxLI_HORIZONTAL);
  auto* outputText =
      new wxStaticText(panel, wxID_ANY, "Choose a location to store processed files:");
  RecurseBox = new wxCheckBox(panel, wxID_ANY, "Process subfolders");
  CopyAllBox = new wxCheckBox(panel, wxID_ANY, "Copy non-DNG files");
  const wxString policies[] = {"Skip", "Overwrite"};
  PolicyBox = new wxRadioBox(panel, wxID_ANY, "Existing files policy", wxDefaultPosition,
                             wxDefaultSize, 2, policies, 0, wxRA_SPECIFY_ROWS);
  PremiereBox = new wxCheckBox(panel, wxID_ANY, "Premiere CC compatibility");
  WidestBox = new wxCheckBox(panel, wxID_ANY, "Widest compatibility");
  SelfCheckBox = new wxCheckBox(panel, wxID_ANY, "Check every frame after compression");
  RestorableBox = new wxCheckBox(panel, wxID_ANY, "Keep originals restorable");
  GenerateChecksBox = new wxCheckBox(panel, ID_GENERATE_CHECKS, "Generate checksums");
  AscMhlBox = new wxCheckBox(panel, wxID_ANY, "Write ASC MHL");
  wxArrayString hashNames;
  for (tamzel::HashFormat format : kAscMhlHashChoices) {
    hashNames.Add(wxString::FromUTF8(std::string(tamzel::hashFormatName(format))));
  }
  AscMhlHashChoice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, hashNames);
  VerificationPassBox = new wxCheckBox(panel, wxID_ANY, "Run a verification pass");
  ProgressBar = new wxGauge(panel, wxID_ANY, kBarRange, wxDefaultPosition, wxDefaultSize,
                            wxGA_HORIZONTAL | wxGA_SMOOTH);
  CurrentFileText = fixedText(panel, wxString(), wxST_ELLIPSIZE_MIDDLE);
  RatesText = fixedText(panel, wxString(), wxST_ELLIPSIZE_END);
  PauseButton = new wxButton(panel, ID_PAUSE, "Resume Job");
  RestoreButton = new wxButton(panel, ID_RESTORE, "Restore");
  StartButton = new wxButton(panel, ID_START, "Start Job");
  wxString greeting = "Tamzel v";
  greeting += kTamzelVersion;
  greeting += "\n\nReady!\n";
  ProgressText = new CUnfocusableTextCtrl(panel, greeting, wxSize(100, 60),
                                          wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH);
  ProgressText->SetCanFocus(false);

  RecurseBox->SetValue(true);
  CopyAllBox->SetValue(true);
  PolicyBox->SetSelection(0);
  SelfCheckBox->SetValue(true);
  RestorableBox->SetValue(true);
  VerificationPassBox->Disable();
  AscMhlHashChoice->SetSelection(0);

  InputVerifyButton->SetToolTip(kVerifyToolTip);
  OutputVerifyButton->SetToolTip(kVerifyToolTip);
  RecurseBox->SetToolTip("Recursively process all subfolders of the selected input folder.");
  CopyAllBox->SetToolTip("Copy all files accompanying your DNG sequences to the output folder(s).");
  PolicyBox->SetToolTip(
      "Choose how to handle any input filenames already existing at the output location.");
  PremiereBox->SetToolTip(
      "Output Adobe Premiere Pro CC and Adobe Speedgrade CC compatible cinemaDNG files but "
      "sacrificing a little bit of compression.");
  WidestBox->SetToolTip(
      "Code every tile with predictor 1, as Adobe's DNG writer does, so that darktable and "
      "other programs built on rawspeed read the files too; about 1% larger. A 16-bit frame "
      "that would need a difference FFmpeg misreads is left uncompressed.");
  SelfCheckBox->SetToolTip(
      "Decode every recompressed frame and compare it with its original before it is written; a "
      "frame that does not match is kept uncompressed. Always on for in-place jobs.");
  RestorableBox->SetToolTip(
      "Keep in every compressed frame what, with its samples, gives back the original file byte "
      "for byte (Restore): its other bytes, previews included, compressed. When frames are "
      "checked, each record is proven to give the original back before the frame is written.");
  RestoreButton->SetToolTip(
      "Restore the input folder into the output folder: every compressed frame becomes its "
      "original again, byte for byte, or an uncompressed DNG when it carries no restore data.");
  GenerateChecksBox->SetToolTip(
      "Generate checksums to facilitate tracking data integrity through post and archiving.");
  VerificationPassBox->SetToolTip("After processing is finished verify data in the output folder.");
  AscMhlBox->SetToolTip(
      "Add an ASC MHL generation to the output folder's ascmhl folder: every file with its size, "
      "date and hash, computed as it was written. Verify checks ASC MHL histories too.");
  AscMhlHashChoice->SetToolTip("The hash format of the ASC MHL generation.");

  for (wxButton* button :
       {InputVerifyButton, OutputVerifyButton, StartButton, RestoreButton, PauseButton}) {
    button->Bind(wxEVT_LEFT_DCLICK, &TheFrame::OnJobButtonDoubleClick, this);
    // A press that starts a click of its own forgets a double click whose click never came.
    button->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
      SwallowClickOf = 0;
      event.Skip();
    });
  }

  // A folder, or a file standing for its folder, dropped onto a row's controls or its
  // instruction sets that row's folder.
  for (wxWindow* control :
       {static_cast<wxWindow*>(inputText), static_cast<wxWindow*>(InputChooseButton),
        static_cast<wxWindow*>(InputLabel), static_cast<wxWindow*>(InputVerifyButton)}) {
    control->SetDropTarget(new FolderDropTarget(*this, true));
  }
  for (wxWindow* control :
       {static_cast<wxWindow*>(outputText), static_cast<wxWindow*>(OutputChooseButton),
        static_cast<wxWindow*>(OutputLabel), static_cast<wxWindow*>(OutputVerifyButton)}) {
    control->SetDropTarget(new FolderDropTarget(*this, false));
  }

  // The text area cannot take the focus, so its Copy and Select All keys belong to the window.
  wxAcceleratorEntry keys[] = {{wxACCEL_CTRL, 'C', wxID_COPY}, {wxACCEL_CTRL, 'A', wxID_SELECTALL}};
  SetAcceleratorTable(wxAcceleratorTable(2, keys));
  ProgressText->Bind(wxEVT_CONTEXT_MENU, &TheFrame::OnTextContextMenu, this);

  // Two columns over the text area: on the left the folder group, the progress bar with its
  // two lines and the job buttons; on the right the options. Nothing in them takes its width
  // from a path, so no column moves when a folder changes; the text area below takes the
  // height that is left.
  auto* mainSizer = new wxBoxSizer(wxVERTICAL);

  auto* topRow = new wxBoxSizer(wxHORIZONTAL);
  mainSizer->Add(topRow, 0, wxEXPAND, 0);

  auto* left = new wxBoxSizer(wxVERTICAL);
  topRow->Add(left, 1, wxEXPAND, 0);
  auto* group = new wxStaticBoxSizer(groupBox, wxVERTICAL);
  left->Add(group, 0, wxEXPAND | wxALL, 5);
  // Alignment flags along a box sizer's own direction have no effect there (and the toolkit
  // asserts on them), so only the flags that act are given.
  const auto addInstruction = [group](wxStaticText* text) {
#ifdef __WXGTK__
    // GTK draws the group box's frame flush with what the sizer puts in it; keep the
    // instruction texts off the frame line.
    auto* indented = new wxBoxSizer(wxHORIZONTAL);
    indented->AddSpacer(6);
    indented->Add(text, 0, 0, 0);
    group->Add(indented, 0, wxTOP, 2);
#else
    group->Add(text, 0, wxTOP, 2);
#endif
  };
  addInstruction(inputText);
  auto* inputRow = new wxBoxSizer(wxHORIZONTAL);
  group->Add(inputRow, 0, wxEXPAND | wxALL, 8);
  inputRow->Add(InputChooseButton, 0, wxRIGHT, 8);
  inputRow->Add(InputLabel, 1, wxALIGN_CENTER_VERTICAL, 0);
  inputRow->Add(InputVerifyButton, 0, wxLEFT, 8);
  group->Add(line, 0, wxEXPAND | wxALL, 5);
  addInstruction(outputText);
  auto* outputRow = new wxBoxSizer(wxHORIZONTAL);
  group->Add(outputRow, 0, wxEXPAND | wxALL, 8);
  outputRow->Add(OutputChooseButton, 0, wxRIGHT, 8);
  outputRow->Add(OutputLabel, 1, wxALIGN_CENTER_VERTICAL, 0);
  outputRow->Add(OutputVerifyButton, 0, wxLEFT, 8);

  left->Add(ProgressBar, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  left->Add(CurrentFileText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  left->Add(RatesText, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  left->AddStretchSpacer(1);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  left->Add(buttons, 0, wxALIGN_RIGHT, 0);
  buttons->Add(PauseButton, 0, wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 10);
  buttons->Add(RestoreButton, 0, wxTOP | wxBOTTOM | wxLEFT, 10);
  buttons->Add(StartButton, 0, wxALL, 10);

  auto* options = new wxBoxSizer(wxVERTICAL);
  topRow->Add(options, 0, wxALL, 5);
  options->Add(RecurseBox, 0, wxALL, 15);
  options->Add(CopyAllBox, 0, wxLEFT | wxBOTTOM, 15);
  options->Add(PolicyBox, 0, wxEXPAND | wxALL, 10);
  // The two compatibility switches share a row, so the text area keeps its height.
  auto* compatibilityRow = new wxBoxSizer(wxHORIZONTAL);
  options->Add(compatibilityRow, 0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
  compatibilityRow->Add(PremiereBox, 0, wxALIGN_CENTER_VERTICAL, 0);
  compatibilityRow->Add(WidestBox, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 15);
  // The column's longest label: a margin keeps it off the window's edge.
  options->Add(SelfCheckBox, 0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
  options->Add(RestorableBox, 0, wxLEFT | wxBOTTOM, 15);
  auto* checksRow = new wxBoxSizer(wxHORIZONTAL);
  options->Add(checksRow, 0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
  checksRow->Add(GenerateChecksBox, 0, wxALIGN_CENTER_VERTICAL, 0);
  checksRow->Add(AscMhlBox, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 15);
  checksRow->Add(AscMhlHashChoice, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  options->Add(VerificationPassBox, 0, wxLEFT, 35);
  options->AddSpacer(15);

  auto* textRow = new wxBoxSizer(wxVERTICAL);
  mainSizer->Add(textRow, 1, wxEXPAND, 0);
  textRow->Add(ProgressText, 1, wxEXPAND | wxALL, 4);

  panel->SetSizerAndFit(mainSizer);
  PauseButton->Hide();
}

void TheFrame::PlaceOnDisplay(const wxSize& usual) {
  const int index = wxDisplay::GetFromPoint(GetPosition());
  const wxRect area =
      wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
  wxSize size(std::min(usual.x, area.width), std::min(usual.y, area.height));
  // The controls' own least (the text area shrinks to a few lines), menu bar included.
  const wxWindowList& children = GetChildren();
  for (const wxWindow* child : children) {
    if (child->IsTopLevel() || child->GetSizer() == nullptr) continue;
    size.IncTo(ClientToWindowSize(child->GetMinSize()));
  }
  SetMinSize(size);
  SetSize(size);
  wxPoint at = GetPosition();
  at.x = std::max(area.x, std::min(at.x, area.GetRight() + 1 - size.x));
  at.y = std::max(area.y, std::min(at.y, area.GetBottom() + 1 - size.y));
  Move(at);
}

void TheFrame::ApplySettings(const SAppSettings& settings) {
  RecurseBox->SetValue(settings.Recurse);
  CopyAllBox->SetValue(settings.CopyAll);
  PolicyBox->SetSelection(settings.SkipExisting ? 0 : 1);
  PremiereBox->SetValue(settings.PremiereCCCompat);
  WidestBox->SetValue(settings.WidestCompatibility);
  SelfCheckBox->SetValue(settings.SelfCheck);
  RestorableBox->SetValue(settings.Restorable);
  GenerateChecksBox->SetValue(settings.GenerateChecks);
  VerificationPassBox->SetValue(settings.VerificationPass);
  if (settings.GenerateChecks) VerificationPassBox->Enable();
  AscMhlBox->SetValue(settings.AscMhl);
  const int hashIndex = AscMhlHashChoice->FindString(settings.AscMhlHash);
  AscMhlHashChoice->SetSelection(hashIndex == wxNOT_FOUND ? 0 : hashIndex);

  if (!settings.InputDir.empty() && folderExists(settings.InputDir.fn_str())) {
    SetFolder(true, settings.InputDir);
  }
  if (!settings.OutputDir.empty() && folderExists(settings.OutputDir.fn_str())) {
    SetFolder(false, settings.OutputDir);
  }
}

void TheFrame::StoreSettings(SAppSettings& settings) const {
  settings.Recurse = RecurseBox->GetValue();
  settings.CopyAll = CopyAllBox->GetValue();
  settings.SkipExisting = PolicyBox->GetSelection() == 0;
  settings.PremiereCCCompat = PremiereBox->GetValue();
  settings.WidestCompatibility = WidestBox->GetValue();
  settings.SelfCheck = SelfCheckBox->GetValue();
  settings.Restorable = RestorableBox->GetValue();
  settings.GenerateChecks = GenerateChecksBox->GetValue();
  settings.VerificationPass = VerificationPassBox->GetValue();
  settings.AscMhl = AscMhlBox->GetValue();
  settings.AscMhlHash = AscMhlHashChoice->GetStringSelection();
  if (InputChosen) settings.InputDir = InputLabel->GetLabelText();
  if (OutputChosen) settings.OutputDir = OutputLabel->GetLabelText();
}

void TheFrame::EnterRunningState() {
  InputChooseButton->Disable();
  OutputChooseButton->Disable();
  InputVerifyButton->Disable();
  OutputVerifyButton->Disable();
  RecurseBox->Disable();
  CopyAllBox->Disable();
  PolicyBox->Disable();
  PremiereBox->Disable();
  WidestBox->Disable();
  SelfCheckBox->Disable();
  RestorableBox->Disable();
  RestoreButton->Disable();
  GenerateChecksBox->Disable();
  VerificationPassBox->Disable();
  AscMhlBox->Disable();
  AscMhlHashChoice->Disable();
  PauseButton->SetLabel("Pause Job");
  PauseButton->Enable();
  PauseButton->Show();
  StartButton->SetLabel("Abort Job");
  ClearProgressFigures();
}

void TheFrame::ReturnToIdle() {
  InputChooseButton->Enable();
  OutputChooseButton->Enable();
  InputVerifyButton->Enable();
  OutputVerifyButton->Enable();
  RecurseBox->Enable();
  CopyAllBox->Enable();
  PolicyBox->Enable();
  PremiereBox->Enable();
  WidestBox->Enable();
  SelfCheckBox->Enable();
  RestorableBox->Enable();
  RestoreButton->Enable();
  GenerateChecksBox->Enable();
  VerificationPassBox->Enable(GenerateChecksBox->GetValue());
  AscMhlBox->Enable();
  AscMhlHashChoice->Enable();
  PauseButton->Hide();
  PauseButton->SetLabel("Pause Job");
  StartButton->SetLabel("Start Job");
}

void TheFrame::ShowFolderNotFound(const wxString& path, int kind) {
  wxString which;
  switch (kind) {
    case 0:
      which = "Cannot find the selected input folder:\n";
      break;
    case 1:
      which = "Cannot find the selected output folder:\n";
      break;
    default:
      which = "Cannot find the selected folder:\n";
      break;
  }
  wxMessageBox("Folder not found!\n\n" + which + path + "\n\n" +
                   "Possible reasons: the folder might have been deleted; or if it was located "
                   "on an external drive, the drive might have been disconnected.",
               "Warning", wxOK | wxICON_EXCLAMATION);
}

// ---------------------------------------------------------------------------------------------
// Commands

void TheFrame::OnJobButtonDoubleClick(wxMouseEvent& event) {
  // The double click's second press: its click follows, and is not a command of its own.
  SwallowClickOf = event.GetId();
  event.Skip();
}

void TheFrame::OnButton(wxCommandEvent& event) {
  // The second click of a double click would run a short job that has just ended again (its
  // summary and error log replaced by the second run's), or ask to abort the job just started.
  const bool secondClick = event.GetId() == SwallowClickOf;
  SwallowClickOf = 0;
  if (secondClick) return;
  switch (event.GetId()) {
    case ID_INPUT_CHOOSE:
      ChooseFolder(true);
      break;
    case ID_OUTPUT_CHOOSE:
      ChooseFolder(false);
      break;
    case ID_INPUT_VERIFY:
      StartVerify(true);
      break;
    case ID_OUTPUT_VERIFY:
      StartVerify(false);
      break;
    case ID_START:
      if (JobThread) {
        AbortJob();
      } else {
        StartProcessing();
      }
      break;
    case ID_PAUSE:
      PauseOrResume();
      break;
    case ID_RESTORE:
      if (!JobThread) StartProcessing(true);
      break;
    default:
      break;
  }
}

void TheFrame::OnGenerateChecks(wxCommandEvent& event) {
  if (event.GetId() != ID_GENERATE_CHECKS) return;
  VerificationPassBox->Enable(GenerateChecksBox->GetValue());
}

void TheFrame::ChooseFolder(bool input) {
  // The chooser opens at the row's folder, else at the other row's, else where the toolkit likes.
  wxString start;
  if (input ? InputChosen : OutputChosen) {
    start = (input ? InputLabel : OutputLabel)->GetLabelText();
  } else if (input ? OutputChosen : InputChosen) {
    start = (input ? OutputLabel : InputLabel)->GetLabelText();
  }
  if (!wxDirExists(start)) start.clear();
  wxDirDialog chooser(this,
                      input ? "Choose a folder containing files to process"
                            : "Choose a folder to save processed files",
                      start,
                      input ? (wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST) : wxDD_DEFAULT_STYLE);
  if (chooser.ShowModal() != wxID_OK) return;
  SetFolder(input, chooser.GetPath());
}

bool TheFrame::SetFolder(bool input, const wxString& path) {
  // The job's path buffers hold 1024 bytes with the "/" and the terminator the start adds.
  const wxCharBuffer bytes = path.fn_str();
  if (path.empty() || !bytes.data() || std::strlen(bytes.data()) + 2 > tamzel::kPathBufferSize) {
    showPathTooLong(path);
    return false;
  }
  wxStaticText* label = input ? InputLabel : OutputLabel;
  label->SetLabelText(path);
  label->SetToolTip(path);
  (input ? InputChosen : OutputChosen) = true;
  return true;
}

bool TheFrame::DropFolder(bool input, const wxArrayString& names) {
  if (JobThread || names.empty()) return false;
  wxString path = names[0];
  if (!wxDirExists(path)) {
    if (!wxFileExists(path)) return false;
    path = wxFileName(path).GetPath();
  }
  return SetFolder(input, path);
}

bool TheFrame::CopyToBuffer(const wxString& path, char* buffer) {
  const wxCharBuffer bytes = path.fn_str();
  if (!bytes.data() || std::strlen(bytes.data()) + 2 > tamzel::kPathBufferSize) {
    showPathTooLong(path);
    return false;
  }
  std::strcpy(buffer, bytes.data());
  return true;
}

bool TheFrame::ResetJob(bool verifyOnly, bool restore) {
  // The log is not written into a folder the job walks (the user data folder inside the input,
  // the output or the verified folder: a job over the home folder).
  std::vector<std::string> folders;
  if (verifyOnly) {
    folders.push_back(VerifyFolderBuffer);
  } else {
    folders.push_back(InputFolderBuffer);
    folders.push_back(OutputFolderBuffer);
  }
  const wxCharBuffer usual = ErrorLogPath.fn_str();
  const tamzel::ErrorLogPlace place =
      tamzel::errorLogOutside(usual.data() ? usual.data() : "", folders);
  wxString note;
  if (place.moved && place.path.empty()) {
    wxMessageBox("The error log has no place outside the job's folders: " + ErrorLogPath +
                     " and the temporary folder both lie inside " + toWx(place.holder) +
                     ".\n\nPlease choose other folders.",
                 verifyOnly ? "Verify" : "Start Job", wxOK | wxICON_EXCLAMATION);
    return false;
  }
  JobLogPath = place.moved ? toWx(place.path) : ErrorLogPath;
  if (place.moved) {
    note = "The error log went to " + JobLogPath + ": its usual place " + ErrorLogPath +
           " lies inside the job's folder " + toWx(place.holder) + ".";
  }
  tamzel::JobSettings settings;
  settings.Recurse = RecurseBox->GetValue();
  settings.SkipExisting = PolicyBox->GetSelection() == 0;
  settings.InPlace = 0;
  settings.CopyAll = CopyAllBox->GetValue();
  settings.PremiereCCCompat = PremiereBox->GetValue();
  settings.WidestCompatibility = WidestBox->GetValue();
  settings.SelfCheck = SelfCheckBox->GetValue();
  settings.Restorable = RestorableBox->GetValue();
  settings.Restore = restore && !verifyOnly;
  settings.GenerateChecks = GenerateChecksBox->GetValue();
  settings.VerificationPass = VerificationPassBox->GetValue();
  settings.AscMhl = AscMhlBox->GetValue();
  const int hashIndex = AscMhlHashChoice->GetSelection();
  settings.AscMhlHash = static_cast<uint8_t>(
      kAscMhlHashChoices[hashIndex >= 0 &&
                                 static_cast<std::size_t>(hashIndex) < kAscMhlHashChoices.size()
                             ? static_cast<std::size_t>(hashIndex)
                             : 0]);
  settings.VerifyOnly = verifyOnly;
  const wxCharBuffer logPath = JobLogPath.fn_str();
  tamzel::resetJobState(State, settings, verifyOnly, Prompts, Issues,
                        logPath.data() ? logPath.data() : "", &TheFrame::phaseEndHook);
  State.ErrorLogNote = note.utf8_string();
  return true;
}

void TheFrame::StartVerify(bool input) {
  if (JobThread) return;
  const bool chosen = input ? InputChosen : OutputChosen;
  if (!chosen) {
    wxMessageBox("No folder selected yet. First select a folder to run checksum verification on.",
                 "Verify", wxOK);
    return;
  }
  const wxString path = (input ? InputLabel : OutputLabel)->GetLabelText();
  if (!CopyToBuffer(path, VerifyFolderBuffer)) return;
  if (!folderExists(VerifyFolderBuffer)) {
    ShowFolderNotFound(path, 2);
    return;
  }
  if (!ResetJob(true)) return;
  appendSeparator(VerifyFolderBuffer);
  StartThread(VerifyFolderBuffer, nullptr);
}

void TheFrame::StartProcessing(bool restore) {
  const wxString title = restore ? "Restore" : "Start Job";
  if (!InputChosen || !OutputChosen) {
    wxMessageBox("Please select input and output folders!", title, wxOK);
    return;
  }
  const wxString inputPath = InputLabel->GetLabelText();
  const wxString outputPath = OutputLabel->GetLabelText();
  if (!CopyToBuffer(inputPath, InputFolderBuffer) ||
      !CopyToBuffer(outputPath, OutputFolderBuffer)) {
    return;
  }
  if (!folderExists(InputFolderBuffer)) {
    ShowFolderNotFound(inputPath, 0);
    return;
  }
  if (!folderExists(OutputFolderBuffer)) {
    ShowFolderNotFound(outputPath, 1);
    return;
  }
  bool inPlace = false;
  if (sameFolder(InputFolderBuffer, OutputFolderBuffer)) {
    if (PolicyBox->GetSelection() == 0) {
      wxMessageBox(
          wxString("Input and output folders seem to be identical!\n\nYour existing files "
                   "policy is set to Skip. Set it to Overwrite if you want to overwrite the ") +
              (restore ? "compressed files with the restored files."
                       : "original files with the compressed files."),
          "Warning", wxOK | wxICON_EXCLAMATION);
      return;
    }
    const int answer = wxMessageBox(
        restore ? "Input and output folders seem to be identical!\n\nProceeding will overwrite "
                  "the compressed files with the restored files.\n\nContinue?"
                : "Input and output folders seem to be identical!\n\nProceeding will overwrite "
                  "the original files with the compressed files.\n\nContinue?",
        "Warning", wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_EXCLAMATION);
    if (answer != wxOK) return;
    inPlace = true;
  } else if (outputInsideInput(InputFolderBuffer, OutputFolderBuffer)) {
    wxMessageBox(
        "The output folder is a subfolder of the input folder!\n\nCurrently this leads to "
        "infinite program execution. Please select another location to save files.",
        "Warning", wxOK | wxICON_EXCLAMATION);
    return;
  }
  if (!ResetJob(false, restore)) return;
  State.InPlace = inPlace;
  appendSeparator(InputFolderBuffer);
  appendSeparator(OutputFolderBuffer);
  StartThread(InputFolderBuffer, OutputFolderBuffer);
}

void TheFrame::StartThread(const char* source, const char* destination) {
  EnterRunningState();
  JobStartedNs = tamzel::steadyNowNs();
  State.StartTime.store(JobStartedNs);
  wxString failure;
  try {
    JobThread = StartJobThread(source, destination, State);
    if (!JobThread) {
      failure = State.hasFatalError() ? toWx(State.fatalError())
                                      : wxString("The job thread could not be created.");
    }
  } catch (const std::system_error& error) {
    JobThread.reset();
    failure = "The system could not create the job thread (" + wxString(error.what()) + ").";
  }
  if (!failure.empty()) {
    ReturnToIdle();
    // In place of the last job's summary, whose ending would be taken for this job's.
    const wxString ending = "The job could not be started.";
    const wxString message = ending + "\n\n" + failure;
    ShowStyledText({{(message + "\n").utf8_string(), tamzel::TextColour::Red}});
    CurrentFileText->SetLabelText(ending);
    CurrentFileText->SetForegroundColour(segmentColour(tamzel::TextColour::Red));
    wxMessageBox(message, destination ? "Start Job" : "Verify", wxOK | wxICON_ERROR);
  }
}

// The engine waits while a confirmation is open, unless the user had paused it already (then
// it stays paused afterwards too).
int TheFrame::AskWhilePaused(const std::function<int()>& ask) {
  if (State.Pause.load()) return ask();
  State.WasPaused = true;
  State.Pause.exchange(true);
  const int answer = ask();
  State.Pause.exchange(false);
  return answer;
}

void TheFrame::AbortJob() {
  const auto confirm = [this] {
    return wxMessageBox(
        "The processing job is not finished yet.\n\nAre you sure you want to abort it?",
        "Confirm abort", wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION | wxCENTRE, this);
  };
  const int answer = AskWhilePaused(confirm);
  if (answer == wxYES) {
    State.Abort.exchange(true);
    State.Pause.exchange(false);
    // The job winds down: there is nothing left to pause or resume.
    PauseButton->SetLabel("Pause Job");
    PauseButton->Disable();
  }
}

void TheFrame::PauseOrResume() {
  if (!JobThread || State.Abort.load()) return;
  if (State.Pause.load()) {
    State.Pause.exchange(false);
    PauseButton->SetLabel("Pause Job");
  } else {
    State.WasPaused = true;
    State.Pause.exchange(true);
    PauseButton->SetLabel("Resume Job");
  }
}

void TheFrame::OnMenuExit(wxCommandEvent&) {
  auto* close = new wxCloseEvent(wxEVT_CLOSE_WINDOW, GetId());
  close->SetEventObject(this);
  close->SetCanVeto(true);
  QueueEvent(close);
}

void TheFrame::OnMenuAbout(wxCommandEvent&) {
  AboutDialog dialog(this);
  dialog.ShowModal();
}

void TheFrame::OnCloseWindow(wxCloseEvent& event) {
  if (event.CanVeto() && JobThread) {
    const auto confirm = [] {
      return wxMessageBox(
          "The processing job is not finished yet.\n\nQuitting will abort processing. Are you "
          "sure you want to quit?",
          "Confirm quit", wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION);
    };
    const int answer = AskWhilePaused(confirm);
    if (answer != wxYES) {
      event.Veto();
      return;
    }
  }
  if (AppSettings) StoreSettings(*AppSettings);
  // The engine threads use this window's JobState: stop the job and wait for it before the
  // window goes away.
  if (JobThread) StopJobForQuit(true);
  Destroy();
}

void TheFrame::StopJobForQuit(bool tellUser) {
  State.Abort.exchange(true);
  State.Pause.exchange(false);
  StoppingJob = true;  // the idle handler leaves the text and the prompts alone from now on
  if (tellUser && ProgressText) {
    ProgressText->AppendText("\n\nStopping the job before quitting, please wait...\n");
    ProgressText->ShowPosition(ProgressText->GetLastPosition());
  }
  const auto abortAll = [](const tamzel::ErrorPrompt&) { return tamzel::PromptAnswer::Abort; };
  while (!State.Finished.load()) {
    // With Abort set every waiting prompt is answered Abort without a dialog.
    tamzel::answerPrompts(State, abortAll);
    // Let the window draw the notice; user input stays blocked meanwhile.
    if (tellUser) wxSafeYield(nullptr, true);
    tamzel::waitForJobEvent(State, std::chrono::milliseconds(10));
  }
  JobThread->join();
  JobThread.reset();
}

// ---------------------------------------------------------------------------------------------
// Progress, prompts and the end of a job

void TheFrame::phaseEndHook() {
  if (MainFrame) tamzel::performPhaseEnd(MainFrame->State);
}

void TheFrame::OnIdle(wxIdleEvent& event) {
  if (!JobThread) return;
  // A prompt dialog's modal loop sends idle events too; the prompts are being answered already.
  // While the job is stopped for quitting, the close handler does the waiting.
  if (AnsweringPrompts || StoppingJob) return;
  if (State.Finished.load()) {
    EndOfJob();
    return;
  }
  AnsweringPrompts = true;
  tamzel::answerPrompts(State,
                        [this](const tamzel::ErrorPrompt& prompt) { return answerPrompt(prompt); });
  AnsweringPrompts = false;
  // The next look comes after 100 ms, or at once when the job ends or asks something.
  tamzel::waitForJobEvent(State, std::chrono::milliseconds(100));
  event.RequestMore();
  ShowProgress();
}

tamzel::PromptAnswer TheFrame::answerPrompt(const tamzel::ErrorPrompt& prompt) {
  wxMessageDialog dialog(this, toWx(tamzel::promptMessage(prompt)),
                         tamzel::promptTitle(prompt.kind), wxYES_NO | wxCANCEL | wxICON_ERROR);
  dialog.SetYesNoCancelLabels("Retry", tamzel::promptSkipLabel(prompt.kind, prompt.path),
                              "Abort Job");
  switch (dialog.ShowModal()) {
    case wxID_YES:
      return tamzel::PromptAnswer::Retry;
    case wxID_NO:
      return tamzel::PromptAnswer::Skip;
    default:
      return tamzel::PromptAnswer::Abort;
  }
}

void TheFrame::ShowStyledText(const std::vector<tamzel::TextSegment>& text,
                              const std::string& keepInView) {
  ProgressText->Freeze();
  const wxTextAttr normal = ProgressText->GetDefaultStyle();
  ProgressText->ChangeValue(wxString());
  int lines = 0;
  for (const tamzel::TextSegment& segment : text) {
    if (segment.colour == tamzel::TextColour::Default) {
      ProgressText->SetDefaultStyle(normal);
    } else {
      ProgressText->SetDefaultStyle(wxTextAttr(segmentColour(segment.colour)));
    }
    ProgressText->AppendText(toWx(segment.text));
    for (const char c : segment.text) lines += c == '\n';
  }
  ProgressText->SetDefaultStyle(normal);
  if (keepInView.empty()) {
    // Progress: the end, where the counters change, stays in view.
    ProgressText->ScrollLines(lines + 1);
    ProgressText->ShowPosition(ProgressText->GetLastPosition());
  } else {
    // A summary is read from its start; the text up to the end of the first `keepInView` (the
    // counts and the ending above a long list of issues) is brought into view, scrolling no
    // further than that needs.
    ProgressText->ScrollLines(-(lines + 1));
    const wxString piece = toWx(keepInView);
    const int at = ProgressText->GetValue().Find(piece);
    // The piece's last character (its line end) keeps the whole piece in view.
    ProgressText->ShowPosition(at == wxNOT_FOUND || piece.empty()
                                   ? 0
                                   : static_cast<long>(at) + static_cast<long>(piece.length()) - 1);
  }
  ProgressText->Thaw();
}

void TheFrame::ShowProgress() {
  // A prompt answered Abort Job ends a pause as well.
  if (State.Abort.load() && PauseButton->IsEnabled()) {
    PauseButton->SetLabel("Pause Job");
    PauseButton->Disable();
  }
  ShowStyledText(tamzel::buildProgressText(State, tamzel::steadyNowNs()));
  ShowProgressFigures();
}

void TheFrame::ClearProgressFigures() {
  ProgressBar->SetValue(0);
  CurrentFileText->SetLabelText(wxString());
  CurrentFileText->SetForegroundColour(wxNullColour);
  RatesText->SetLabelText(wxString());
}

void TheFrame::ShowProgressFigures() {
  const tamzel::ProgressFigures figures = tamzel::progressFigures(State, tamzel::steadyNowNs());
  if (figures.counted) {
    ProgressBar->SetValue(static_cast<int>(figures.fraction * kBarRange));
  } else {
    ProgressBar->Pulse();  // the counting pass: no share to show yet
  }
  CurrentFileText->SetLabelText(toWx(figures.currentFile));
  RatesText->SetLabelText(toWx(tamzel::formatRates(figures)));
}

void TheFrame::ShowDesktopNotification(const wxString& title, const wxString& message) {
  wxNotificationMessage notification(title, message, MainFrame);
  // Without a notification service the toolkit would report the failure in a message box.
  wxLogNull quiet;
  notification.Show();
}

void TheFrame::NotifyJobEnd(const wxString& ending) {
  const double seconds = tamzel::elapsedSeconds(JobStartedNs, tamzel::steadyNowNs());
  if (seconds <= NotifyAfterSeconds) return;
  ShowNotification(State.VerifyOnly ? "Tamzel: verification ended" : "Tamzel: job ended", ending);
}

void TheFrame::OnCopy(wxCommandEvent&) {
  const wxString selected = ProgressText->GetStringSelection();
  if (selected.empty() || !wxTheClipboard->Open()) return;
  wxTheClipboard->SetData(new wxTextDataObject(selected));
  wxTheClipboard->Close();
}

void TheFrame::OnSelectAll(wxCommandEvent&) {
  ProgressText->SelectAll();
}

void TheFrame::OnTextContextMenu(wxContextMenuEvent&) {
  wxMenu menu;
  menu.Append(wxID_COPY);
  menu.Append(wxID_SELECTALL);
  menu.Enable(wxID_COPY, !ProgressText->GetStringSelection().empty());
  PopupMenu(&menu);
}

void TheFrame::EndOfJob() {
  JobThread->join();
  JobThread.reset();
  const wxCharBuffer logPath = JobLogPath.fn_str();
  const char* log = logPath.data() ? logPath.data() : "";
  std::vector<tamzel::TextSegment> summary = tamzel::buildFinalSummary(State, log);
  // A failure that ended the job by itself (memory, threads) is named below the summary.
  if (State.hasFatalError()) {
    summary.push_back({State.fatalError() + "\n", tamzel::TextColour::Red});
  }
  const tamzel::StyledText ending = tamzel::buildEndingLine(State, log);
  ShowStyledText(summary, tamzel::plainText(ending));
  // The bar stays where the job left it, with the ending beside it (in its colour) in place of
  // the file in hand; rates and estimate go (a verification pass restarted them anyway).
  const tamzel::ProgressFigures figures = tamzel::progressFigures(State, State.EndTime);
  if (figures.counted) ProgressBar->SetValue(static_cast<int>(figures.fraction * kBarRange));
  const wxString endingText = toWx(tamzel::plainText(ending)).Trim();
  CurrentFileText->SetLabelText(endingText);
  if (!ending.empty()) CurrentFileText->SetForegroundColour(segmentColour(ending[0].colour));
  RatesText->SetLabelText(wxString());
  ReturnToIdle();
  NotifyJobEnd(endingText);
}

// ---------------------------------------------------------------------------------------------
// Event table (kept last: the macro ends without a semicolon)

// clang-format off
wxBEGIN_EVENT_TABLE(TheFrame, wxFrame)
  EVT_MENU(wxID_EXIT, TheFrame::OnMenuExit)
  EVT_MENU(wxID_ABOUT, TheFrame::OnMenuAbout)
  EVT_BUTTON(ID_INPUT_CHOOSE, TheFrame::OnButton)
  EVT_BUTTON(ID_OUTPUT_CHOOSE, TheFrame::OnButton)
  EVT_BUTTON(ID_INPUT_VERIFY, TheFrame::OnButton)
  EVT_BUTTON(ID_OUTPUT_VERIFY, TheFrame::OnButton)
  EVT_BUTTON(ID_START, TheFrame::OnButton)
  EVT_BUTTON(ID_PAUSE, TheFrame::OnButton)
  EVT_BUTTON(ID_RESTORE, TheFrame::OnButton)
  EVT_CHECKBOX(ID_GENERATE_CHECKS, TheFrame::OnGenerateChecks)
  EVT_MENU(wxID_COPY, TheFrame::OnCopy)
  EVT_MENU(wxID_SELECTALL, TheFrame::OnSelectAll)
  EVT_IDLE(TheFrame::OnIdle)
  EVT_CLOSE(TheFrame::OnCloseWindow)
wxEND_EVENT_TABLE()
