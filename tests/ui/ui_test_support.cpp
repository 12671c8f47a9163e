#include "ui_test_support.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "engine/engine.h"

namespace uitest {

WithoutPermissionOverride::WithoutPermissionOverride() {
  // Version 3 of the capability interface uses two data blocks, for capabilities 0–31 and 32–63,
  // hence saved_[2]; pid 0 means the calling thread.
  header_.version = _LINUX_CAPABILITY_VERSION_3;
  header_.pid = 0;
  // If the current set cannot be read, active_ stays false and the destructor restores nothing.
  if (::syscall(SYS_capget, &header_, saved_) != 0) return;
  __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
  // Only the effective set loses the two bits, and both are below 32, so they live in block 0. The
  // permitted set keeps them, which is what lets the destructor raise them again.
  dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
  // Puts back the whole set read in the constructor, and only when the drop took effect.
  if (active_) ::syscall(SYS_capset, &header_, saved_);
}

// Removes every '&' and '_', not just a leading one: "_Retry" becomes "Retry", and any literal
// underscore in a label goes too.
std::string plainLabel(const wxString& label) {
  std::string out;
  for (const char c : label.ToStdString()) {
    if (c != '&' && c != '_') out += c;
  }
  return out;
}

// The wxYES, wxNO, wxOK and wxCANCEL style flags differ from the wxID_ codes ShowModal returns, so
// tests may give either; anything else, such as wxID_YES itself, passes through unchanged.
int dialogResult(int answer) {
  switch (answer) {
    case wxYES:
      return wxID_YES;
    case wxNO:
      return wxID_NO;
    case wxOK:
      return wxID_OK;
    case wxCANCEL:
      return wxID_CANCEL;
    default:
      return answer;
  }
}

// A Loose() expectation skips text and title. A style of 0 skips the style check; otherwise every
// requested bit must be set, extra bits being allowed. The With() check runs last, while the
// dialog still counts as open.
int ExpectMessage::OnInvoked(wxMessageDialog* dialog) const {
  if (!loose_) {
    EXPECT_EQ(dialog->GetMessage().ToStdString(), text_);
    EXPECT_EQ(dialog->GetTitle().ToStdString(), title_);
  }
  if (style_ != 0) {
    EXPECT_EQ(dialog->GetMessageDialogStyle() & style_, style_)
        << "style bits of \"" << title_ << "\"";
  }
  if (check_) check_(*dialog);
  return dialogResult(answer_);
}

int ExpectDirDialog::OnInvoked(wxDirDialog* dialog) const {
  EXPECT_EQ(dialog->GetMessage().ToStdString(), message_);
  // Only the two folder-related style bits are compared, so other bits in either value don't
  // matter.
  EXPECT_EQ(dialog->GetWindowStyleFlag() & (wxDD_DIR_MUST_EXIST | wxDD_NEW_DIR_BUTTON),
            style_ & (wxDD_DIR_MUST_EXIST | wxDD_NEW_DIR_BUTTON));
  // The GTK chooser's own SetPath only moves the native widget; the base keeps GetPath's value.
  dialog->wxDirDialogBase::SetPath(path_);
  // Returned as given, without dialogResult, so it must already be a wxID_ value.
  return answer_;
}

std::vector<uint8_t> fixtureFrame(uint32_t width, uint32_t height, uint16_t bitsPerSample,
                                  tamzel::testing::SamplePattern pattern, uint32_t seed) {
  // Builds samples for the pattern and seed, then writes them as a DNG with the fixture's other
  // options left at their defaults.
  tamzel::testing::FixtureOptions options;
  options.width = width;
  options.height = height;
  options.bitsPerSample = bitsPerSample;
  return tamzel::testing::writeFixtureDng(
      options, tamzel::testing::makeSamples(width, height, bitsPerSample, pattern, seed));
}

std::string makeTempDir(const char* tag) {
  std::string pattern = std::string("/tmp/tamzel-ui-") + tag + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so the string itself becomes the new folder's path.
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // Errors, including a path that doesn't exist, are swallowed through the error_code overload.
  std::filesystem::remove_all(path, ignored);
}

void writeText(const std::string& path, const std::string& text) {
  // Binary mode keeps "\n" as written; an existing file is truncated.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readText(const std::string& path) {
  // A missing file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  // The time budget is truncated to whole milliseconds: 2.5 s becomes 2500 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  // done is looked at before the deadline, so a condition already true returns true with no event
  // processed, and after each round done is checked again before any timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Pending events, native toolkit events and idle handlers each get a turn per round;
    // Yield(true) does nothing when a yield is already in progress.
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
  }
  return true;
}

void pumpRounds(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
  }
}

// SetUp resets the counter, the two paths and destinationGiven; the job flags are overwritten at
// each start.
FakeJobLog fakeLog;
std::function<void(tamzel::JobState&)> fakeBody;

std::unique_ptr<std::thread> fakeStarter(const char* source, const char* destination,
                                         tamzel::JobState& state) {
  fakeLog.starts.fetch_add(1);
  fakeLog.source = source;
  fakeLog.destinationGiven = destination != nullptr;
  fakeLog.destination = destination ? destination : "";
  fakeLog.inPlace = state.InPlace;
  fakeLog.verifyOnly = state.VerifyOnly;
  fakeLog.verificationPass = state.VerificationPass;
  fakeLog.recurse = state.Recurse;
  fakeLog.selfCheck = state.SelfCheck;
  fakeLog.restorable = state.Restorable;
  fakeLog.restore = state.Restore;
  // The body is copied now, so a test may change fakeBody while this job runs without reaching it.
  std::function<void(tamzel::JobState&)> body = fakeBody;
  // state is captured by reference, so the JobState must outlive the thread; the caller gets the
  // thread to join.
  return std::make_unique<std::thread>([body, &state] {
    // Sets the engine's global to this job on the job's own thread before the body runs.
    tamzel::TheJobState = &state;
    if (body) body(state);
    // EndTime is set before Finished, so whoever sees Finished also finds the end time in place.
    state.EndTime = tamzel::steadyNowNs();
    state.Finished.store(true);
  });
}

std::unique_ptr<std::thread> failingStarter(const char*, const char*, tamzel::JobState&) {
  // resource_unavailable_try_again is the error std::thread's constructor reports when no thread
  // can be created.
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "thread");
}

std::unique_ptr<std::thread> pausedEngineStarter(const char* source, const char* destination,
                                                 tamzel::JobState& state) {
  fakeLog.starts.fetch_add(1);
  // Pause is set before the engine thread exists, so the job cannot pass its first checkpoint
  // before the test looks.
  state.Pause.store(true);
  state.WasPaused = true;
  return TheFrame::StartEngineJobThread(source, destination, state);
}

wxColour colourOf(wxTextCtrl& control, const std::string& piece) {
  const std::string value = control.GetValue().ToStdString();
  const std::size_t at = value.find(piece);
  // An absent piece gives an invalid colour, as does a character without a colour of its own.
  if (at == std::string::npos) return wxColour();
  wxTextAttr attr;
  // Positions count characters; the texts here are ASCII, so bytes and characters agree.
  control.GetStyle(static_cast<long>(at) + 1, attr);
  return attr.HasTextColour() ? attr.GetTextColour() : wxColour();
}

wxColour colourAt(wxTextCtrl& control, long position) {
  wxTextAttr attr;
  control.GetStyle(position, attr);
  return attr.HasTextColour() ? attr.GetTextColour() : wxColour();
}

LinesInView linesInView(wxTextCtrl& control) {
  LinesInView lines;
  const wxSize area = control.GetClientSize();
  long top = -1;
  long bottom = -1;
  // A few pixels in from the edges, clear of the frame the toolkit draws around the text.
  if (control.HitTest(wxPoint(8, 8), &top) != wxTE_HT_UNKNOWN)
    lines.first = lineOfPosition(control, top);
  // The bottom probe sits 8 pixels above the client area's lower edge; a probe that hits nothing
  // leaves its field at -1.
  if (control.HitTest(wxPoint(8, area.GetHeight() - 8), &bottom) != wxTE_HT_UNKNOWN) {
    lines.last = lineOfPosition(control, bottom);
  }
  return lines;
}

long lineOfPosition(wxTextCtrl& control, long position) {
  long column = 0;
  long line = -1;
  // -1 when the position lies outside the text.
  if (!control.PositionToXY(position, &column, &line)) return -1;
  return line;
}

void UiTest::SetUp() {
  // With HOME pointing here and the XDG variables cleared, the settings folder is home_/.Tamzel,
  // as settingsFolder() says; scratch_ holds the test's trees.
  home_ = makeTempDir("home");
  scratch_ = makeTempDir("tree");
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  TheFrame::StartJobThread = &TheFrame::StartEngineJobThread;
  fakeLog.starts = 0;
  fakeLog.source.clear();
  fakeLog.destination.clear();
  fakeLog.destinationGiven = false;
  // No body: a fake job ends at once.
  fakeBody = nullptr;
}

void UiTest::TearDown() {
  // Tests that already called quitApp leave MainFrame null and skip this.
  if (MainFrame) {
    // Ends any job (the destructor stops and joins it) without asking.
    MainFrame->Destroy();
    // Destroy is deferred, so events are pumped for up to 10 s until the window is gone.
    pumpUntil([] { return MainFrame == nullptr; }, 10);
  }
  // Runs even when no window was open, and before home_ is deleted.
  app().WriteSettingsAndRelease();
  TheFrame::StartJobThread = &TheFrame::StartEngineJobThread;
  fakeBody = nullptr;
  removeTree(home_);
  removeTree(scratch_);
}

TheApp& UiTest::app() {
  // Valid only while the running wxApp is a TheApp.
  return *static_cast<TheApp*>(wxTheApp);
}

TheFrame* UiTest::startApp() {
  app().StartUp();
  // frame_ is whatever MainFrame holds after start-up, possibly null.
  frame_ = MainFrame;
  return frame_;
}

void UiTest::quitApp() {
  // The ASSERT returns from quitApp at once when no window exists.
  ASSERT_NE(MainFrame, nullptr);
  // Close, unlike Destroy in TearDown, goes through the window's close handling.
  MainFrame->Close();
  EXPECT_TRUE(pumpUntil([] { return MainFrame == nullptr; }, 10));
  frame_ = nullptr;
  app().WriteSettingsAndRelease();
}

void UiTest::writeSettings(const std::string& text) {
  // Creates home_/.Tamzel if needed before writing Tamzel.cfg.
  std::filesystem::create_directories(settingsFolder());
  writeText(settingsFile(), text);
}

void UiTest::click(wxWindow* control) {
  wxEventType type = wxEVT_BUTTON;
  // A check box is toggled first and the event carries the new value, as a real click delivers it;
  // any other window gets a plain button event.
  if (auto* box = dynamic_cast<wxCheckBox*>(control)) {
    type = wxEVT_CHECKBOX;
    box->SetValue(!box->GetValue());
  }
  wxCommandEvent event(type, control->GetId());
  event.SetEventObject(control);
  if (type == wxEVT_CHECKBOX) event.SetInt(static_cast<wxCheckBox*>(control)->GetValue());
  // Handled synchronously: the handlers have run when click returns.
  control->GetEventHandler()->ProcessEvent(event);
}

void UiTest::setFolder(bool input, const std::string& path) {
  // The path is printed with any failure.
  EXPECT_TRUE(frame_->SetFolder(input, path)) << path;
}

}  // namespace uitest
