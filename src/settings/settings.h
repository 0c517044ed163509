// Defaults of every tunable value, and the settings files.
#pragma once

namespace settings {

void setDefaults();
// Applies the settings file that belongs to `path` (its name with the
// extension replaced by ".cfg"), looked for in the current directory, then
// in the path's directory as typed, each by its exact name first and then
// ignoring ASCII case. Only a regular file counts, and only its first 64 KiB
// are read. A missing file changes nothing.
void loadSettings(const char* path);
// Applies the program's settings file (its name with the extension replaced
// by ".cfg": pc98play.cfg), the first found of: the current directory, the
// user's and then the system's settings folders (machine::configFolders:
// ~/.config/pc98play/, /etc/xdg/pc98play/), the program's own folder; each
// by its exact name first, then ignoring ASCII case.
void loadProgramSettings(const char* programPath);
// Lowers one line (a piece of at most 79 characters) and applies it.
void applySettingsLine(char* line);

}  // namespace settings
