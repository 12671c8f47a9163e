// How real jobs end in the window: each kind of problem a job can meet, set up on a small tree,
// gives its red count line above the issues and a red last line; only a job without any ends in
// the blue "Done!". The counts and the first ending line are in view when the job has ended,
// also above a list of issues longer than the text area.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dng/dng.h"
#include "engine/engine.h"
#include "integrity/checksum_list.h"
#include "integrity/crc32c.h"
#include "support/dng_writer.h"
#include "ui_test_support.h"

namespace uitest {
namespace {

const wxColour kRed(255, 0, 0);
const wxColour kBlue(0, 0, 255);

void writeFrame(const std::string& path) {
  static const std::vector<uint8_t> frame =
      fixtureFrame(480, 64, 16, tamzel::testing::SamplePattern::Noise, 3);
  tamzel::testing::writeFile(path, frame);
}

// Damages what the encoder hands back: one bit inside the last tile's entropy-coded data.
void damageEncoderOutput(uint8_t* output, std::size_t length) {
  output[length - 200] ^= 0x04;
}

// A checksum list in `folder` that covers every regular file in it as it is now.
void listEveryFile(const std::string& folder) {
  std::vector<tamzel::ChecksumEntry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = tamzel::testing::readFile(entry.path().string());
    entries.push_back(
        {entry.path().filename().string(), tamzel::Crc32c(0, bytes.data(), bytes.size())});
  }
  writeText(folder + "/" + tamzel::kChecksumListName, tamzel::formatChecksumList(entries));
}

// A verified output folder: two frames and a text file, all listed.
void listedOutput(const std::string& out) {
  writeFrame(out + "/a.dng");
  writeFrame(out + "/b.dng");
  writeText(out + "/c.txt", "slate: scene 4, take 2\n");
  listEveryFile(out);
}

// A question the job puts while it runs: its title, the start of its message, the answer.
struct Asked {
  const char* title;
  const char* messageStart;
  int answer;
};

struct OutcomeCase {
  const char* name;
  std::function<void(const std::string& in, const std::string& out)> prepare;
  const char* settings;
  bool verifyOutput;  // the output row's V button instead of Start Job
  bool damageFrames;  // every recompressed frame damaged before the self-check sees it
  bool lockedFolder;  // "{in}/locked" unreadable for the job
  std::vector<Asked> asked;
  std::vector<std::string> countLines;  // red, in this order, above the issues
  std::vector<std::string> issues;      // pieces of the issue list (and of the error log)
  uint32_t problems;
  bool longerThanTheArea = false;  // the issues run past the bottom of the text area
  // Further checks of the trees after the job.
  std::function<void(const std::string& in, const std::string& out, const std::string& log)> after =
      nullptr;
  // A folder between the scratch folder and the trees, to make every path (and so every issue
  // line) long enough to wrap.
  std::string nesting = std::string();
};

// "{in}", "{out}" and "{log}" replaced by the case's folders and the error log's path.
std::string expand(std::string text, const std::string& in, const std::string& out,
                   const std::string& log) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}, {"{log}", log}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

std::string endingLine(uint32_t problems, const std::string& log) {
  if (problems == 0) return "Done!";
  return "Finished with " + std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
         ". The full list is in " + log + ".";
}

class OutcomeTest : public UiTest {
 protected:
  void TearDown() override {
    tamzel::setRecompressOutputHookForTesting(nullptr);
    // Whatever a case locked is opened again, so the scratch tree can be removed.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(
             scratch_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->path().filename() == "locked") ::chmod(it->path().c_str(), 0755);
    }
    UiTest::TearDown();
  }

  // Runs the case through the window and checks the text it ends with.
  void runCase(const OutcomeCase& c, int index) {
    const std::string base =
        scratch_ + "/" + std::to_string(index) + (c.nesting.empty() ? "" : "/" + c.nesting);
    const std::string in = base + "/in";
    const std::string out = base + "/out";
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    c.prepare(in, out);
    writeSettings(c.settings);
    TheFrame* frame = startApp();
    ASSERT_TRUE(pumpUntil([frame] { return frame->IsShownOnScreen(); }, 5));
    const std::string log = app().ErrorLogPath.ToStdString();
    setFolder(true, in);
    setFolder(false, out);
    tamzel::setRecompressOutputHookForTesting(c.damageFrames ? damageEncoderOutput : nullptr);
    std::unique_ptr<WithoutPermissionOverride> locked;
    if (c.lockedFolder) {
      ASSERT_EQ(::chmod((in + "/locked").c_str(), 0), 0);
      locked = std::make_unique<WithoutPermissionOverride>();
      ASSERT_TRUE(locked->active() || ::geteuid() != 0) << "root could still read the folder";
    }
    {
      GTestModalHook hook(__FILE__, __LINE__, c.name);
      std::vector<ExpectMessage> expected;
      for (const Asked& a : c.asked) {
        const std::string title = a.title;
        const std::string start = expand(a.messageStart, in, out, log);
        expected.push_back(ExpectMessage(std::string(), std::string(), a.answer)
                               .Loose()
                               .With([title, start](wxMessageDialog& dialog) {
                                 EXPECT_EQ(dialog.GetTitle().ToStdString(), title);
                                 const std::string message = dialog.GetMessage().ToStdString();
                                 EXPECT_EQ(message.rfind(start, 0), 0u) << message;
                               }));
      }
      for (const ExpectMessage& e : expected) hook.AddExpectation(e);
      click(c.verifyOutput ? frame->OutputVerifyButton : frame->StartButton);
      EXPECT_TRUE(frame->JobRunning());
      EXPECT_TRUE(pumpUntil([frame] { return !frame->JobRunning(); }, 60));
      hook.CheckUnmetExpectations();
    }
    locked.reset();
    tamzel::setRecompressOutputHookForTesting(nullptr);
    pumpRounds(10);

    wxTextCtrl& area = *frame->ProgressText;
    const std::string text = area.GetValue().ToStdString();
    SCOPED_TRACE(text);
    EXPECT_EQ(tamzel::totalProblems(frame->Job()), c.problems);
    EXPECT_EQ(
        text.rfind(
            c.verifyOutput ? "Checksum verification finished in " : "Processing finished in ", 0),
        0u);

    // The last line, exactly, and its colour.
    const std::string ending = endingLine(c.problems, log);
    ASSERT_GE(text.size(), ending.size() + 2);
    EXPECT_EQ(text.substr(text.size() - ending.size() - 2), "\n" + ending + "\n");
    const long lastLineAt = static_cast<long>(text.size() - ending.size() - 1);
    const wxColour endingColour = c.problems == 0 ? kBlue : kRed;
    EXPECT_EQ(colourAt(area, lastLineAt), endingColour);
    EXPECT_EQ(colourAt(area, lastLineAt + static_cast<long>(ending.size()) - 1), endingColour);

    // The counts and the first ending line stand above the issues, in red and in view.
    const std::size_t issuesAt = text.find("\nError log:");
    EXPECT_EQ(issuesAt == std::string::npos, c.issues.empty());
    const std::size_t firstEnding = text.find("\n" + ending + "\n") + 1;
    EXPECT_LT(firstEnding, issuesAt);
    EXPECT_EQ(colourAt(area, static_cast<long>(firstEnding)), endingColour);
    const LinesInView view = linesInView(area);
    EXPECT_EQ(view.first, 0) << "the summary is shown from its start";
    const long endingAt = lineOfPosition(area, static_cast<long>(firstEnding));
    EXPECT_TRUE(view.first <= endingAt && endingAt <= view.last)
        << "the ending above the issues is in view: line " << endingAt << ", in view " << view.first
        << " to " << view.last;
    std::size_t previous = 0;
    for (const std::string& line : c.countLines) {
      const std::size_t at = text.find("\n" + line + "\n");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_GT(at, previous) << line;
      EXPECT_LT(at, firstEnding) << line;
      previous = at;
      EXPECT_EQ(colourAt(area, static_cast<long>(at) + 1), kRed) << line;
      const long countLine = lineOfPosition(area, static_cast<long>(at) + 1);
      EXPECT_TRUE(view.first <= countLine && countLine <= view.last) << line << " in view";
    }
    // Nothing but the count lines and the endings is red.
    for (const char* plain : {"Processing finished in ", "Checksum verification finished in ",
                              "Files processed: ", "Files OK: ", "\nError log:"}) {
      const std::size_t at = text.find(plain);
      if (at == std::string::npos) continue;
      EXPECT_NE(colourAt(area, static_cast<long>(at) + 2), kRed) << plain;
    }
    if (c.longerThanTheArea) {
      EXPECT_LT(view.last, lineOfPosition(area, area.GetLastPosition()))
          << "the text runs past the area and is not scrolled to its end";
      EXPECT_NE(text.find("\n\nOnly displaying the first 20 issues. Full error log saved in " +
                          log + "\n\n" + ending + "\n"),
                std::string::npos);
    }
    const std::string saved = readText(log);
    for (const std::string& piece : c.issues) {
      const std::string expanded = expand(piece, in, out, log);
      const std::size_t at = text.find(expanded);
      EXPECT_NE(at, std::string::npos) << expanded;
      if (at != std::string::npos) {
        EXPECT_GT(at, issuesAt) << expanded;
      }
      EXPECT_NE(saved.find(expanded), std::string::npos) << "error log: " << saved;
    }
    if (c.after) c.after(in, out, log);
    quitApp();
  }
};

const char* const kNoChecksums = "GenerateChecks=0\nVerificationPass=0\n";
const char* const kChecksumsAndPass = "GenerateChecks=1\nVerificationPass=1\n";
const char* const kOpenRead = "Error opening file for reading";

// Processing jobs: a flawless one ends in "Done!", each problem ends red.
TEST_F(OutcomeTest, EachProblemOfAProcessingJobEndsRedAndOnlyAFlawlessJobEndsDone) {
  const OutcomeCase cases[] = {
      {"processing with a verification pass, nothing wrong",
       [](const std::string& in, const std::string&) {
         writeFrame(in + "/a.dng");
         std::filesystem::create_directories(in + "/sub");
         writeFrame(in + "/sub/b.dng");
         writeText(in + "/notes.txt", "notes\n");
       },
       kChecksumsAndPass,
       false,
       false,
       false,
       {},
       {},
       {},
       0},
      {"a file that cannot be read, skipped",
       [](const std::string& in, const std::string&) {
         writeFrame(in + "/a.dng");
         ASSERT_EQ(::symlink("loop.txt", (in + "/loop.txt").c_str()), 0);
       },
       kNoChecksums,
       false,
       false,
       false,
       {{kOpenRead, "Cannot open file for reading:\n{in}/loop.txt", wxNO}},
       {"Files skipped after errors (not written): 1"},
       {"Not written (skipped after an error reading {in}/loop.txt): {out}/loop.txt"},
       1},
      {"a file in the way of an output folder, folder skipped",
       [](const std::string& in, const std::string& out) {
         writeFrame(in + "/a.dng");
         std::filesystem::create_directories(in + "/sub");
         writeFrame(in + "/sub/b.dng");
         writeText(out + "/sub", "in the way");
       },
       kNoChecksums,
       false,
       false,
       false,
       {{"Error creating folder", "Cannot create folder:\n{out}/sub", wxNO}},
       {"Folders left out after errors: 1"},
       {"Folder not created, left out with its contents: {out}/sub"},
       1},
      {"an input folder that cannot be read, skipped",
       [](const std::string& in, const std::string&) {
         writeFrame(in + "/a.dng");
         std::filesystem::create_directories(in + "/locked");
         writeFrame(in + "/locked/b.dng");
       },
       kNoChecksums,
       false,
       false,
       true,
       {{kOpenRead, "Cannot open file for reading:\n{in}/locked/", wxNO}},
       {"Folders left out after errors: 1"},
       {"Folder could not be read and was left out: {in}/locked/"},
       1},
      {"a frame that fails the self-check",
       [](const std::string& in, const std::string&) { writeFrame(in + "/a.dng"); },
       kNoChecksums,
       false,
       true,
       false,
       {},
       {"Internal errors: frames that failed the self-check (left uncompressed): 1"},
       {"Internal error: the recompressed frame did not match its input (",
        "); the frame was written unchanged: {out}/a.dng"},
       1,
       false,
       [](const std::string& in, const std::string& out, const std::string&) {
         EXPECT_EQ(tamzel::testing::readFile(out + "/a.dng"),
                   tamzel::testing::readFile(in + "/a.dng"));
       }},
  };
  int index = 0;
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c, index++);
  }
}

// Verification jobs on a listed tree: a sound one ends in "Done!", each finding ends red.
TEST_F(OutcomeTest, EachFindingOfAVerificationEndsRedAndASoundTreeEndsDone) {
  const OutcomeCase cases[] = {
      {"verification of a sound tree",
       [](const std::string&, const std::string& out) { listedOutput(out); },
       kNoChecksums,
       true,
       false,
       false,
       {},
       {},
       {},
       0},
      {"verification: a flipped byte",
       [](const std::string&, const std::string& out) {
         listedOutput(out);
         auto bytes = tamzel::testing::readFile(out + "/b.dng");
         bytes[bytes.size() / 2] ^= 0x10;
         tamzel::testing::writeFile(out + "/b.dng", bytes);
       },
       kNoChecksums,
       true,
       false,
       false,
       {},
       {"Checksum errors encountered: 1"},
       {"Checksum error: {out}/b.dng"},
       1},
      {"verification: a listed file gone",
       [](const std::string&, const std::string& out) {
         listedOutput(out);
         std::filesystem::remove(out + "/b.dng");
       },
       kNoChecksums,
       true,
       false,
       false,
       {},
       {"Files missing: 1"},
       {"Missing file: {out}/b.dng listed in checksum list {out}/checksum.tz"},
       1},
      {"verification: a file no list mentions",
       [](const std::string&, const std::string& out) {
         listedOutput(out);
         writeText(out + "/extra.txt", "added later\n");
       },
       kNoChecksums,
       true,
       false,
       false,
       {},
       {"Files not in any checksum list: 1"},
       {"File not in the checksum list: {out}/extra.txt"},
       1},
      {"verification: a listed file that cannot be read, skipped",
       [](const std::string&, const std::string& out) {
         listedOutput(out);
         std::filesystem::remove(out + "/c.txt");
         ASSERT_EQ(::mkfifo((out + "/c.txt").c_str(), 0644), 0);
       },
       kNoChecksums,
       true,
       false,
       false,
       {{kOpenRead, "Cannot open file for reading:\n{out}/c.txt", wxNO}},
       {"Files or lists that could not be verified: 1"},
       {"Not verified, the file could not be read (skipped by user): {out}/c.txt"},
       1},
      {"verification: a damaged list",
       [](const std::string&, const std::string& out) {
         listedOutput(out);
         const std::string list = out + "/checksum.tz";
         writeText(list, readText(list) + "not a list line\n");
       },
       kNoChecksums,
       true,
       false,
       false,
       {},
       {"Damaged checksum lists: 1"},
       {"Checksum list {out}/checksum.tz "},
       1},
  };
  int index = 0;
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c, index++);
  }
}

// Thirty frames fail the self-check: the issue list is cut at twenty and runs past the bottom
// of the text area, yet the summary is shown from its start with the counts and the ending;
// also when every issue line is long enough to wrap several times.
TEST_F(OutcomeTest, CountsAndEndingStayInViewAboveALongListOfIssues) {
  OutcomeCase c = {"thirty frames fail the self-check",
                   [](const std::string& in, const std::string&) {
                     for (int i = 1; i <= 30; ++i) {
                       char name[32];
                       std::snprintf(name, sizeof name, "/f_%02d.dng", i);
                       writeFrame(in + name);
                     }
                   },
                   kNoChecksums,
                   false,
                   true,
                   false,
                   {},
                   {"Internal errors: frames that failed the self-check (left uncompressed): 30"},
                   {"Internal error: the recompressed frame did not match its input (",
                    "the frame was written unchanged: {out}/f_"},
                   30,
                   true,
                   [](const std::string&, const std::string& out, const std::string& log) {
                     // Every one of them is in the error log, one line each (lines begin with their
                     // LF).
                     const std::string saved = readText(log) + "\n";
                     for (int i = 1; i <= 30; ++i) {
                       char name[32];
                       std::snprintf(name, sizeof name, "/f_%02d.dng", i);
                       EXPECT_NE(
                           saved.find("the frame was written unchanged: " + out + name + "\n"),
                           std::string::npos)
                           << name;
                     }
                   }};
  runCase(c, 0);
  std::string longName;
  while (longName.size() < 180) longName += "Footage of the second unit, ";
  c.nesting = longName;
  runCase(c, 1);
}

// The error log is never written into a folder the job walks: with the user data folder inside
// the job's input (a job over the home folder) or inside the folder a verification checks, the
// log goes to the temporary folder, and the summary says where and why; elsewhere it stays in
// its usual place.
TEST_F(OutcomeTest, TheErrorLogIsNeverWrittenInsideTheJobsFolders) {
  struct LogCase {
    const char* name;
    bool homeAsInput;  // else a tree of its own
    bool verify;       // verify the input folder instead of processing it
  };
  const LogCase cases[] = {
      {"a job over the home folder", true, false},
      {"a verification of the home folder", true, true},
      {"a job elsewhere", false, false},
  };
  const std::string moved = tamzel::temporaryErrorLogPath();
  int index = 0;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(moved);
    const std::string base = scratch_ + "/log" + std::to_string(index++);
    const std::string in = c.homeAsInput ? home_ : base + "/in";
    const std::string out = base + "/out";
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    writeFrame(in + "/a.dng");
    writeSettings(kNoChecksums);
    TheFrame* frame = startApp();
    const std::string usual = app().ErrorLogPath.ToStdString();
    ASSERT_EQ(usual.rfind(home_ + "/", 0), 0u) << usual;
    std::filesystem::remove(usual);
    setFolder(true, in);
    setFolder(false, out);
    // A problem for the log: a damaged frame, or a folder without a checksum list.
    tamzel::setRecompressOutputHookForTesting(damageEncoderOutput);
    click(c.verify ? frame->InputVerifyButton : frame->StartButton);
    const bool ended = pumpUntil([frame] { return !frame->JobRunning(); }, 60);
    tamzel::setRecompressOutputHookForTesting(nullptr);
    ASSERT_TRUE(ended);
    pumpRounds(10);
    const std::string text = frame->ProgressText->GetValue().ToStdString();
    ASSERT_GT(tamzel::totalProblems(frame->Job()), 0u) << text;
    const std::string log = c.homeAsInput ? moved : usual;
    EXPECT_TRUE(std::filesystem::exists(log)) << text;
    EXPECT_NE(text.find("The full list is in " + log + "."), std::string::npos) << text;
    if (c.homeAsInput) {
      EXPECT_FALSE(std::filesystem::exists(usual)) << text;
      EXPECT_FALSE(std::filesystem::exists(out + "/.Tamzel/TamzelError.log")) << text;
      EXPECT_NE(text.find("The error log went to " + moved + ": its usual place " + usual +
                          " lies inside the job's folder " + home_ + "."),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("The error log went to"), std::string::npos) << text;
    }
    quitApp();
  }
  std::filesystem::remove(moved);

  // With the temporary folder inside the home folder too, the job does not start.
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp != nullptr ? tmp : "";
  ::setenv("TMPDIR", (home_ + "/tmp").c_str(), 1);
  std::filesystem::create_directories(home_ + "/tmp");
  TheFrame* frame = startApp();
  setFolder(true, home_);
  setFolder(false, scratch_ + "/nowhere");
  std::filesystem::create_directories(scratch_ + "/nowhere");
  wxTEST_DIALOG(click(frame->StartButton),
                ExpectMessage(std::string(), std::string(), wxOK)
                    .Loose()
                    .With([this](wxMessageDialog& dialog) {
                      const std::string message = dialog.GetMessage().ToStdString();
                      EXPECT_EQ(message.rfind("The error log has no place outside the job's "
                                              "folders: ",
                                              0),
                                0u)
                          << message;
                      EXPECT_NE(message.find("lie inside " + home_ + "."), std::string::npos)
                          << message;
                    }));
  EXPECT_FALSE(frame->JobRunning());
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ + "/nowhere"));
  if (savedTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
}

// The self-check switch reaches the engine: a damaged frame is caught with the switch on, goes
// through unnoticed with it off, and is caught in place whatever the switch says (as its tool
// tip tells), the original then left as it was.
TEST_F(OutcomeTest, TheSelfCheckSwitchDecidesWhetherADamagedFrameIsCaught) {
  struct SwitchCase {
    const char* name;
    bool on;
    bool inPlace;
    uint32_t caught;
  };
  const SwitchCase cases[] = {
      {"on", true, false, 1},
      {"off", false, false, 0},
      {"off, in place", false, true, 1},
  };
  int index = 0;
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = scratch_ + "/switch" + std::to_string(index++);
    const std::string in = base + "/in";
    const std::string out = c.inPlace ? in : base + "/out";
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    writeFrame(in + "/a.dng");
    const auto original = tamzel::testing::readFile(in + "/a.dng");
    writeSettings(std::string(kNoChecksums) + "SelfCheck=" + (c.on ? "1" : "0") + "\n" +
                  (c.inPlace ? "SkipExisting=0\n" : ""));
    TheFrame* frame = startApp();
    ASSERT_EQ(frame->SelfCheckBox->GetValue(), c.on);
    setFolder(true, in);
    setFolder(false, out);
    tamzel::setRecompressOutputHookForTesting(damageEncoderOutput);
    if (c.inPlace) {
      wxTEST_DIALOG(click(frame->StartButton),
                    ExpectMessage("Input and output folders seem to be identical!\n\nProceeding "
                                  "will overwrite the original files with the compressed "
                                  "files.\n\nContinue?",
                                  "Warning", wxOK));
    } else {
      click(frame->StartButton);
    }
    EXPECT_EQ(frame->Job().SelfCheck != 0, c.on);
    EXPECT_EQ(frame->Job().InPlace != 0, c.inPlace);
    const bool ended = pumpUntil([frame] { return !frame->JobRunning(); }, 60);
    tamzel::setRecompressOutputHookForTesting(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(tamzel::problemCount(frame->Job(), tamzel::ProblemKind::SelfCheckFailed), c.caught);
    const std::string text = frame->ProgressText->GetValue().ToStdString();
    const std::string ending = c.caught ? "Finished with 1 problem. The full list is in " +
                                              app().ErrorLogPath.ToStdString() + "."
                                        : std::string("Done!");
    EXPECT_EQ(text.substr(text.size() - ending.size() - 1), ending + "\n") << text;
    const auto written = tamzel::testing::readFile(out + "/a.dng");
    if (c.caught) {
      EXPECT_EQ(written, original) << "kept as it came";
    } else {
      EXPECT_NE(written, original) << "the damaged recompressed frame was written";
    }
    quitApp();
  }
}

}  // namespace
}  // namespace uitest
