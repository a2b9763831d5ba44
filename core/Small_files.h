// The five small text files of the concentrator: "conc.txt",
// "param.txt", "Tariff_t.txt", "st_delay.txt" and "timeouts.txt", and the
// values they set that are not settings. Settings that "param.txt" sets live
// in Conf (core/Settings_file.h); the time-out tables in core/Serial_tables.h.
//
// File places: "conc.txt" lies in the configuration folder, Working_folder +
// "config/" (in place of "C:\Rlv_Gateway_config\"); the other four lie in
// Working_folder. All are read on the main thread; a missing file leaves the
// values as they are and nothing is reported.
#pragma once
#include <cstdint>

// An hour and a minute of the day, 16-bit each.
struct Tariff_time {
  int16_t Hour = 0;
  int16_t Minute = 0;
  bool operator==(const Tariff_time&) const = default;
};

// Part of every object id code of the server link; "conc.txt".
extern uint8_t Own_concentrator_number;
// The two tariff switching times; "Tariff_t.txt". Read_param_file sets 23:00
// and 07:00 first.
extern Tariff_time Tariff_time_1;
extern Tariff_time Tariff_time_2;
// Pauses of the Ralvo field-protocol thread in ms; "st_delay.txt". 2000 and
// 800 at program load, not set again by Read_param_file.
extern int16_t St_delay_1;
extern int16_t St_delay_2;

// Reads "timeouts.txt" into Comm_timeouts_table and Modem_timeouts_table.
// A value line that is empty changes nothing; a token that is not a whole
// number ends that line (the entries stored before it stay) and reading goes
// on with the next pair.
void Read_timeouts_file();

// Sets the defaults (Conf.db_name "Rlv_Gate", Conf.data_path Working_folder,
// Conf.shutdown_port 0, the tariff times 23:00 and 07:00), then reads
// "param.txt", "conc.txt" (Read_conc_file), "Tariff_t.txt" and "st_delay.txt",
// in this order. A "st_delay.txt" line that is not a whole number leaves its
// value unchanged and reading goes on.
void Read_param_file();

// Own_concentrator_number := 0, then the low byte of the whole number on the
// first line of "conc.txt", if there is one.
void Read_conc_file();
