// Verification of a folder tree against the checksum lists in it. Runs on the job thread; the
// results are the job's counters and its problems (reportProblem), each one a line of the issue
// log. Problems reading lists, files or folders become Retry/Skip/Abort prompts through askUser.
#pragma once

#include "engine/job_state.h"

namespace tamzel {

// Verifies the tree at `folder` (ending in "/"), in byte order of names, subfolders when
// state.Recurse is set; links are never followed into folders and the program's own folder
// "ascmhl" is never entered. In every folder:
// - its "checksum.tz" is read whole and parsed; a defect is a ListDamaged problem, and the
//   entries before it are still checked;
// - every entry is checked: CRC differs (ChecksumError), file absent (FileMissing), file that
//   cannot be read and is skipped (Unverifiable);
// - every other entry of a folder with a list that is not a folder and not one of the
//   program's own files is a FileUnlisted problem;
// - a folder holding such files but no list is a NoList problem.
// Besides, the ASC MHL histories covering the tree (findMhlHistories: the folder's, its
// subfolders', the nearest ancestor's) are checked (verifyMhlHistories); a folder a history
// covers needs no list, and a tree with a history and no list is no NoList problem.
// A tree in which no list was found at all is one more NoList problem (with a mirror, only when
// the tree holds a file a list must cover). With `mirrorFolder`
// (ending in "/", or nullptr) only the subfolders whose names are folders under the mirror
// folder too are entered (the verification pass of a processing job: the mirror is the input
// folder). Counters: FoldersProcessed (lists read), FilesProcessed (entries), FilesOk,
// ChecksumErrors, FilesMissing, FilesSkipped (entries left unverified), FilesUnlisted,
// CorruptedLists, FoldersWithoutLists. Returns false when the job must stop (Abort set, or
// the user chose Abort in a prompt, which sets Abort), true otherwise.
bool verifyTree(JobState& state, const char* folder, const char* mirrorFolder);

// Releases the list buffer and the read buffer the verification keeps between folders. The job
// thread calls it after each verification.
void releaseVerificationBuffers();

}  // namespace tamzel
