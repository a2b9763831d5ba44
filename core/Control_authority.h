// Control authority: which upper channel may command the objects of a group.
//
// Every command object carries the upper channel that may command it,
// Ctrl_channel (a copy of its configured YT_JUHT_KANAL after loading), which
// the command paths check. The routines here move it: for a whole group of
// command objects through the internal command objects 9998gc, and for the
// objects of one upper channel's protocol through that channel's own
// authority command. Any thread; ids and numbers from a centre are checked
// here, and one outside its range changes nothing.
#pragma once
#include <cstdint>

// Command objects 9998gc: group g (GRUPI_ID 0..9) to upper channel c (1..9),
// or to local control for c = 0. Status objects 9999gc: on while upper
// channel c (0: local control) holds the authority of group g.
constexpr int32_t Authority_command_first = 999800;
constexpr int32_t Authority_command_last = 999899;
constexpr int32_t Authority_status_first = 999900;
constexpr int32_t Authority_status_last = 999999;
// Ctrl_channel under local control: no upper channel has this number, so
// only the server link may command such an object.
constexpr uint8_t Local_control_channel = 254;

// Gives (on = 1) or takes back (anything else) the authority named by the
// command object's id 9998gc: every command object of group g with a
// conversion mode toward IEC that is routed to channel c (any of them for
// local control) gets Ctrl_channel c, or back its YT_JUHT_KANAL. The status
// objects follow (9999gc on and the group's others off, or 9999gc off) and a
// save of the object values is asked for, so that the authority survives a
// restart. An id outside 999800..999899 changes nothing.
void Switch_control_authority(int32_t code, uint8_t on);

// The authority command of an IEC upper channel (its Juhtim_BO_IEC_S):
// the objects of modes RLV->IEC, IEC->IEC, COR->IEC and DNP->IEC routed to the
// redundancy group (the Kanal of upper channel record group_no among their
// destinations) get the Kanal of upper channel record upper_no; that channel's
// authority indication (Juhtim_BI_IEC_S on, Ralvo bit Juhtim_TS cleared) goes
// on and every other upper channel's off (object off, bit set). Records
// outside 1..20 change nothing.
void Take_control_authority(int upper_no, int group_no);
// Every object of those four modes gets back its YT_JUHT_KANAL and every
// upper channel's authority indication goes off.
void Release_control_authority();

// The authority command of a Ralvo upper channel (its Juhtim_TJ): every
// controller slot whose Control_channel is not 255 and every object of modes
// RLV->IEC, IEC->RLV, COR->RLV and DNP->RLV get the Kanal of upper channel
// record upper_no; the indications as for Take_control_authority. A record
// outside 1..20 changes nothing.
void RLV_take_control(int upper_no);
// Every controller slot gets back its Juhtim_kanal, every object of those
// modes its YT_JUHT_KANAL, and every upper channel's indication goes off.
void RLV_release_control();
