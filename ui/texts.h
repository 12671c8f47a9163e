// Fixed texts of the main window that more than one file (or the tests) refer to.
#pragma once

// The one version number of every program, from the build (CMakeLists.txt's project version).
inline constexpr const char* kTamzelVersion = TAMZEL_VERSION;
inline constexpr const char* kNoFolderSelected = "No folder selected yet.";
