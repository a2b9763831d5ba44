#include "screens/Headless_messages.h"

#include <cstdio>

#include "core/Logs.h"

namespace {
QtMessageHandler qt_own_handler = nullptr;

void Headless_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (Platform_chatter(type, text)) {
    Write_cs_log("Qt: " + text.toStdString());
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

bool Route_headless_messages(const QString& platform) {
  if (!platform.startsWith(QLatin1String("offscreen"))) return false;
  QtMessageHandler before = qInstallMessageHandler(Headless_handler);
  if (before != Headless_handler) qt_own_handler = before;
  return true;
}
