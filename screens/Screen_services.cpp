#include "screens/Screen_services.h"

std::atomic<uint8_t> Beep_enabled{1};
std::atomic<uint8_t> Partner_reachable{1};
std::atomic<uint8_t> Shutdown_cancel{0};
int Form_hide_minutes = 0;
std::atomic<uint8_t> Status_view_rebuild_flag{0};
