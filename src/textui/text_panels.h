// Everything written on the text layer: file rows, channel panel, numbers
// column and message line.
#pragma once

#include <cstdint>

namespace textui {

// Attribute written with every cell; 0007h at program start.
extern uint16_t textAttr;

void setTextColour(uint16_t colour);
// Writes the text from cell 80 x row + column on, running on across rows and
// stopping at the end of text memory.
void putText(int column, int row, const char* text);

// Records a channel's program (-1: none) and draws its name when the channel
// panel is shown.
void showChannelProgram(int channel, int program);
// Labels and program names of the 16 channels (rows 2 to 17); the panel's
// columns 0 to 31 blanked again.
void drawChannelPanel();
void clearChannelPanel();
// Name, place in the list, palette and channel reset at the start of a file.
// The cells the previous name and place filled are blanked first.
void beginFileDisplay(const char* name, int number, int count);
// The song's own name (nullptr: none) in the titles in the file name's
// place, once the song is loaded; the file rows keep the file name.
void showSongName(const char* name);
// The screen was cleared: the next file rows have nothing of earlier ones
// to blank.
void forgetFileRows();
// The title with the song's elapsed and total time: "pc98play - NAME (2/5)
// 1:05 / 3:20". Control bytes and broken UTF-8 of the name show as "?".
// While paused it ends in "[paused]".
void showSongTime(uint32_t elapsedSeconds, uint32_t totalSeconds, bool paused = false);

// Formats by printf rules onto the message line (row 18), cut at the row's
// end, and marks that a message is on screen. clearMessage blanks the row.
void showMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A file's failure: "ERROR: NAME: what" on the message line, as showMessage
// puts it; where messages go to standard error, the file is named by its
// path as typed and the system's reason follows when there is one
// ("ERROR: path: what: reason").
void showFileError(const char* name, const char* path, const char* what,
                   const char* reason = nullptr);
void clearMessage();

void drawNumbersColumn();
void drawTempoRows();

}  // namespace textui
