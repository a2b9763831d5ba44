// Qt's own notes about the windowing platform. The offscreen platform of a
// station without a display tells about window calls it cannot carry out (a
// raise, the size hints for a window manager), and Qt on a desktop without a
// runtime folder says so: nobody can act on those at the terminal, where the
// operator needs to see only where the data folder and the log are. They go
// into the general log, after its start line; whatever else Qt says stays on
// the terminal.
#pragma once
#include <QString>
#include <QtGlobal>

// True for a note of the windowing platform about what it does not do or has
// not got.
bool Platform_chatter(QtMsgType type, const QString& text);
// Installs the handler, on any platform. Called before the application
// object exists, whose making already tells some; the notes are held until
// Release_platform_notes.
void Route_platform_notes();
// Writes the notes held so far to the general log, and every later one as it
// comes. Called once the log's start line is written.
void Release_platform_notes();
