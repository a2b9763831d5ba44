// What the core needs of the field-device threads: a way to start the thread
// class that serves a channel, and the hand-over bytes they share with the
// core. A class whose unit is not built yet is simply not registered.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Starts the thread of a channel (or of a peripheral record) and returns
// true; the thread runs, clears its liveness flag each pass and frees itself.
using Field_thread_starter = std::function<bool(uint8_t record, uint8_t arg)>;

void Register_field_thread_class(const std::string& class_name, Field_thread_starter starter);
// False when the class is not built (nothing was started).
bool Start_field_thread(const std::string& class_name, uint8_t record, uint8_t arg);
bool Field_thread_class_built(const std::string& class_name);

// Hand-over bytes between the field threads and the rest of the program.
extern std::atomic<uint8_t> OPC_batch_busy;
extern std::atomic<uint8_t> Mimic_ack_request;
extern std::atomic<uint8_t> Mimic_refresh_flag;
extern std::atomic<uint8_t> Numeric_refresh_flag;
