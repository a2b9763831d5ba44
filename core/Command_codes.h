// Codes of a controller slot's TC_operation_type: while a command waits, the
// kind its source chose; once the executing side has answered, the result.
// A source may also write the commanded object's type code as the kind.
#pragma once
#include <cstdint>

constexpr uint16_t TC_none = 0;  // no command, or the slot was cleared

// Results, written by the side that executes the command.
constexpr uint16_t TC_executed = 3;
constexpr uint16_t TC_in_progress = 4;
constexpr uint16_t TC_refused = 5;
constexpr uint16_t TC_failed = 6;

// Kinds, written by the command sources.
constexpr uint16_t TC_kind_point = 1;       // a point command of a Ralvo, Courier-type or relayed Modbus device
constexpr uint16_t TC_kind_restart = 255;   // restart of a Ralvo device
constexpr uint16_t TC_kind_objects = 256;   // plus the number of objects of one relayed Modbus command
constexpr uint16_t TC_kind_binary_output = 513;  // Modbus binary output, TC_position 0 or 1
constexpr uint16_t TC_kind_analog_output = 769;  // Modbus register write, TC_position the raw value
constexpr uint16_t TC_kind_tiqo_output = 1025;   // Modbus BO_TIQO output, TC_position its 103_INF_NR

// Modbus devices of these variants number their registers as the object
// table does; every other variant's register lies one below the object's
// AT_OBJ. The one table for every command source (the control window, the
// upper servers, the IEC centres) and for the Modbus thread's feedback.
constexpr int16_t Modbus_variants_numbered_as_table[] = {11, 12, 14};

constexpr bool Modbus_setpoint_one_below(int16_t prot_ver) {
  for (int16_t v : Modbus_variants_numbered_as_table)
    if (v == prot_ver) return false;
  return true;
}
// The register that a set-point of the object at AT_OBJ `address` writes.
constexpr int32_t Modbus_setpoint_register(int16_t prot_ver, int32_t address) {
  return Modbus_setpoint_one_below(prot_ver) ? address - 1 : address;
}
// The AT_OBJ of the object whose set-point wrote `reg`: where its feedback
// goes.
constexpr int32_t Modbus_setpoint_object(int16_t prot_ver, int32_t reg) {
  return Modbus_setpoint_one_below(prot_ver) ? reg + 1 : reg;
}

// The device has taken the command: executed, or still being executed.
constexpr bool TC_accepted(int op) { return op == TC_executed || op == TC_in_progress; }
// The device has turned the command down or could not carry it out.
constexpr bool TC_unsuccessful(int op) { return op == TC_refused || op == TC_failed; }
// Seen by the source of a command in hand: refused, failed, or cleared by the
// command time-out.
constexpr bool TC_not_carried_out(int op) { return TC_unsuccessful(op) || op == TC_none; }
// Any result at all: the command is over for the executing side.
constexpr bool TC_has_result(int op) { return TC_accepted(op) || TC_unsuccessful(op); }
