// Reload of the configuration and soft restart of the threads.
//
// A soft restart puts a changed configuration into service without
// restarting the computer: Refresh_data saves the object values and tells the
// threads to stop; Restart_threads, called by every one-second tick while
// Restart_threads_request is set, waits until every thread has ended, saves
// the values once more (nothing can change them any longer), loads the
// configuration again and starts all threads again.
//
// Reload_from_replace_folder (every 6 seconds from Timer4) takes a new set of
// tables from the replacement folder, Working_folder + "config_replace/",
// signalled by "Refresh.cmp". The folder holds either the Paradox files of
// Kanal, Kontr, Objektid and Ylem_kanal (".db", ".px", ".val" each) or a
// SQLite database named after the alias db_name, and may hold "conc.txt".
// Its files are untrusted: the new tables go into a new database file beside
// the one in service and are checked (it opens, is whole and holds the four
// tables) before any thread is stopped; once the threads have ended the
// loaders themselves read it (a row they refuse, or no objects, refuses the
// set whole and the configuration in service is loaded again), and only then is
// the old object table copied into it as Objektid_p and the file renamed over
// the old one in one step. A set that is incomplete or corrupt, or a step
// that fails, leaves the old configuration in service and is logged; a
// refused set is moved whole into config_replace/refused/<date_time>/, so
// that the next set finds the folder empty. From its check until its install
// a set is marked as pending on disk (the signal goes only once the mark is
// there), and a start that finds the mark installs the set first.
//
// The watchdog is written every second throughout, also while Timer1 is
// disabled and during the waits. Everything runs on the main thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/Shared.h"

// Set when the threads have been told to stop for a reload; while set,
// every one-second tick calls Restart_threads.
extern Shared<uint8_t> Restart_threads_request;
// Ticks spent waiting for the threads to end.
extern int16_t Restart_wait_count;
// The replacement folder may be looked at; 1 at load, cleared by
// Refresh_data and by a reload, set again when Restart_threads has finished.
extern Shared<uint8_t> Reload_allowed;
// A reload from the replacement folder runs; the server link holds back.
extern Shared<uint8_t> Refresh_busy;
// Set while a window's long work (a table's import or export) has the
// configuration database's file open through a connection of its own: a set
// from the replacement folder waits until it is over (its signal stays), as
// a file renamed over that one would take the work's writes away with it.
// Main thread.
extern bool Database_held_by_window_work;
// The role before the last Standby message; cleared by a reload.
extern Shared<uint8_t> Was_active;
// Set at start (all but the lower-level state window's) and after a reload
// so that the windows build their rows from the new tables; each window clears its own (the lower-level state window uses
// Status_view_rebuild_flag).
extern std::atomic<uint8_t> IEC_objects_rebuild_flag;
extern std::atomic<uint8_t> Ralvo_objects_rebuild_flag;
extern std::atomic<uint8_t> Upper_view_rebuild_flag;

// Working_folder + "config_replace/".
std::string Replace_folder();

void Refresh_data();
void Restart_threads();
void Reload_from_replace_folder();
// A checked new database waits for the threads to end.
bool Replacement_pending();
// At start, before the configuration is loaded: installs a set that was
// checked but not yet installed when the program last ended (its marker
// beside the database in service). True when there was one.
bool Install_pending_replacement();

// Reads and deletes "Reset.cmp" of the data folder: 0 no file, else its first
// byte "1", "2" or "3" (any other byte, or none, gives 1). A command file
// that cannot be deleted is not obeyed (it would repeat its command every
// minute) and gives 0.
int Read_reset_command_file();

// Back to the state at load; a pending replacement is dropped (tests).
void Reset_reload_state();
