/*
 * Gives the hand-over bytes their one definition, all zero at start.
 */
#include "field/Field_services.h"


std::atomic<uint8_t> OPC_batch_busy{0};
std::atomic<uint8_t> Mimic_ack_request{0};
std::atomic<uint8_t> Mimic_refresh_flag{0};
std::atomic<uint8_t> Numeric_refresh_flag{0};
std::atomic<uint8_t> Boards_enabled{0};

