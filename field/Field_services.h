// What the core needs of the field-device threads beyond their thread classes
// (which register with Register_thread_class of core/Threads.h): the
// hand-over bytes they share with the core.
#pragma once
#include <atomic>
#include <cstdint>

// Hand-over bytes between the field threads and the rest of the program.
extern std::atomic<uint8_t> OPC_batch_busy;
extern std::atomic<uint8_t> Mimic_ack_request;
extern std::atomic<uint8_t> Mimic_refresh_flag;
extern std::atomic<uint8_t> Numeric_refresh_flag;
// The station boards are configured: value stores keep each object's
// Board_state for them.
extern std::atomic<uint8_t> Boards_enabled;
