// General interrogation of the controllers, the local-to-UTC hour offset,
// the running flags of the device objects and the summary of the Ralvo
// stations' states. Main thread.
//
// The requests are one-shot bytes that the acquisition threads clear when
// they have acted: GI_pending in the thread table entry of a running
// comm_IEC_acq or comm_Meter_acq thread, GI_request in the controller slot,
// Time_broadcast_request in the channel record.
#pragma once
#include <cstdint>

#include "core/Ralvo_images.h"
#include "core/Shared.h"

// Local hour minus UTC hour, -11..11.
extern Shared<int16_t> UTC_hour_offset;
// The station summary while it is computed (stations 0..48).
extern uint8_t Station_state_work[RLV_station_count + 1];

// A general interrogation of all controllers and a clock setting. The
// periodic one (once an hour) leaves out channels with a connection
// interval, which are interrogated when they connect.
void Gen_Interrogation(bool periodic);
// GI_request of every slot with time correction; a clock broadcast on every
// Courier-type channel.
void Set_GI_flags();
// Reads the clock into Current_time_record and sets UTC_hour_offset; a
// difference of exactly 12 hours leaves it as it was.
void Compute_UTC_offset();
// At a minute change other than the interrogation minute: GI_request of the
// IEC-102 and IEC-103 slots of the running IEC master channels.
void Set_minute_requests();
// Clears the running flag of every object that comes from a device (on
// becoming Active), so that its next value is taken as new.
void Clear_objecs_Running_flags();
// Recomputes RLV_station_state: a served station is in order (1) once every
// controller that feeds it has completed a general interrogation, failed (0)
// otherwise. Sets Stations_all_ok when all served stations are in order.
void Station_state_summary();
