// What a Hayes-command modem says back to a command. Modems ship with echo
// on (E1): the command itself comes back first, then the result code in its
// own line ("<CR><LF>BUSY<CR><LF>", or "7<CR>" with numeric codes).
#pragma once
#include <string>

struct Hayes_reply {
  std::string answer;     // what follows the echo of the command
  bool complete = false;  // a whole line stands after the echo
};

// `text` as read so far after `command` was written: the echo of the command
// (its first line, letter case aside) is left out, and so are the blank lines
// round it. While only a part of the echo has come, nothing is complete.
Hayes_reply Hayes_after_echo(const std::string& text, const std::string& command);
