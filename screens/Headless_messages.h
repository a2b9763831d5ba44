// Qt's own messages on a station without a display. The offscreen platform
// tells about window calls it cannot carry out (a raise, the size hints for
// a window manager): nobody can act on those at the terminal, where the
// operator needs to see only where the data folder and the log are. They go
// into the general log; whatever else Qt says stays on the terminal.
#pragma once
#include <QString>
#include <QtGlobal>

// True for a message of the windowing platform about what it does not do.
bool Platform_chatter(QtMsgType type, const QString& text);
// Installs the handler when the platform named (QT_QPA_PLATFORM) is the
// offscreen one; true when installed. Called before the application object
// exists, whose making already tells some.
bool Route_headless_messages(const QString& platform);
