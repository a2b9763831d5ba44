#include "screens/Headless_messages.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logs.h"

namespace {
QtMessageHandler qt_own_handler = nullptr;
// Qt may tell from any thread.
std::mutex notes_lock;
bool notes_held = true;
std::vector<std::string> held_notes;

void Platform_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (Platform_chatter(type, text)) {
    std::string line = "Qt: " + text.toStdString();
    {
      std::lock_guard<std::mutex> hold(notes_lock);
      if (notes_held) {
        held_notes.push_back(std::move(line));
        return;
      }
    }
    Write_cs_log(line);
    return;
  }
  if (qt_own_handler)
    qt_own_handler(type, context, text);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}
}  // namespace

bool Platform_chatter(QtMsgType type, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) return false;
  return text.startsWith(QLatin1String("This plugin does not support")) ||
         text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

void Route_platform_notes() {
  {
    std::lock_guard<std::mutex> hold(notes_lock);
    notes_held = true;
    held_notes.clear();
  }
  QtMessageHandler before = qInstallMessageHandler(Platform_handler);
  if (before != Platform_handler) qt_own_handler = before;
}

void Release_platform_notes() {
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> hold(notes_lock);
    notes_held = false;
    notes.swap(held_notes);
  }
  for (const std::string& line : notes) Write_cs_log(line);
}
