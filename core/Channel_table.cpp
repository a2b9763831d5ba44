#include "core/Channel_table.h"

#include "core/Stand_in.h"

Channel_record Channel_table[Channel_count + 1];
Board_record Board_table[3];
Dial_out_record Dial_out_table[2];
uint8_t Failed_poll_limit = 6;
Shared<int16_t> Timer_104_idle[Channel_count + 1];

void Load_channels() { Stand_in_called("Load_channels"); }

void Request_initial_dial_calls() { Stand_in_called("Request_initial_dial_calls"); }

uint8_t Protocol_code_of(const std::string&) { return 0; }
