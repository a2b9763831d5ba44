// The OPC channel thread comm_OPC_acq on the field frame: one server per
// channel (its address in the channel's KOMMENTAAR), a group "Group_k" per
// controller slot in use with the slot's update rate (Prot_ver, 0 = 1000 ms),
// an item per object of the slot's controller named by its NIMI. The
// server pushes value changes; the thread maps them by the item's value
// type, the object's type and its OPC kind (YHIK) into object values,
// events and change records, and writes commands to items.
//
// Threads: one per channel, on the frame; the client's notifications and
// the writes run on the thread itself. OPC_batch_busy is raised while one
// data-change notification is stored.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Device_marks.h"
#include "core/Slot_time.h"
#include "field/Field_thread.h"
#include "field/opcua/Opc_client.h"

struct Object_record;

// The client every OPC thread makes (tests put a fake in its place);
// nullptr goes back to the OPC UA client.
using Opc_client_factory = std::function<std::unique_ptr<opc::Client>(uint8_t channel)>;
void Set_opc_client_factory(Opc_client_factory f);

// One new ring slot of the object (value, time, quality, type, cause) with
// its pending flags and event; the change record is the caller's. The slot's
// engineering value is the value itself, or the one given (a normalised
// value keeps the item's own number for the upper servers).
void Store_OPC_value(Object_record& object, const Slot_time& time, bool count, uint8_t cause, uint8_t type_id,
                     int16_t quality, double value);
void Store_OPC_value(Object_record& object, const Slot_time& time, bool count, uint8_t cause, uint8_t type_id,
                     int16_t quality, double value, double engineering);
// The first object of the type (any of 20..29 counts as 20) and
// MOOTMISE_ID; its Own_position is set. nullptr when none.
Object_record* OPC_find_object_by_id(uint8_t type, int32_t id);
// The first object of the type, OPC kind (lower case) and AT_VALJ_TUUP.
Object_record* OPC_find_group_member(uint8_t type, const std::string& kind, int32_t number);
// A normalised value of the object's range, held within -1 and 1.
double OPC_normalised(const Object_record& object, double value);

class comm_OPC_acq : public Field_thread {
 public:
  static const Field_class Class_info;
  static Field_class_state Class_state;
  // A write the server leaves unanswered this long fails the command.
  static constexpr int64_t Write_answer_ms = 10000;
  // The longest single wait on the client, so that a stop ends a pass soon.
  static constexpr int32_t Wait_slice_ms = 100;

  comm_OPC_acq(uint8_t channel, Thread_mark mark);
  ~comm_OPC_acq() override;

  void Step() override;
  void Channel_reset() override;
  bool Executes_kind(uint16_t kind) const override;
  bool Can_execute_commands() const override;
  bool Tcp_channel() const override { return true; }
  void Before_end() override;
  bool Frees_channel_at_end() const override { return false; }

  // The handlers of the client's notifications.
  void Handle(const opc::Notification& n);
  void OPC_data_change(const opc::Item_change& change);
  void Write_OPC_commands();

  opc::Client* Client() { return client_.get(); }
  int32_t Loop_period = 5000;
  // The item of an object position (0 none).
  int32_t Item_of(int32_t position) const;
  // The object position of an item (0 none).
  int32_t Position_of_item(int32_t item) const;

 private:
  struct Chain_write {
    int32_t position = 0;
    double value = 0;
  };
  void Set_states(uint8_t state);
  void Mark_objects_invalid();
  // An item the server will not monitor (an unknown node, say).
  void Item_refused(const opc::Notification& n);
  void Map_and_store(Object_record& o, int32_t position, const opc::Item_change& c, uint8_t mapping);
  void Store_and_send(Object_record& o, int32_t position, double value, double engineering, uint8_t type,
                      int16_t slot_quality, const Slot_time& time);
  void Group_of_four(Object_record& o, double value, const opc::Item_change& c, const std::string& kind);
  bool Start_write(int32_t position, double value);
  void On_write_complete(int32_t write);
  void On_write_error(int32_t write, const std::string& text);
  void Store_command_object(uint8_t cause, bool notification_time);
  void End_command(uint16_t result);
  void Check_write_time();

  std::unique_ptr<opc::Client> client_;
  std::vector<int32_t> item_of_;            // by object position
  std::vector<int32_t> position_of_item_;   // by item handle
  std::vector<std::string> kind_of_;        // the OPC kind lower-cased, by object position
  std::vector<uint8_t> mapping_of_;         // that kind as the data changes map by it
  std::vector<uint8_t> marked_invalid_;     // by object position
  std::vector<uint8_t> refusal_logged_;     // by object position: its refusal is in the log
  bool objects_marked_ = false;
  Answering_log answering_;
  bool ended_ = false;                      // no server configured
  // The command in progress beyond the frame's fields.
  int32_t command_position_ = 0;
  double command_value_ = 0;
  std::vector<Chain_write> chain_;          // writes still to make, in order
  int32_t write_id_ = 0;                    // the write awaited (0 none)
  int64_t write_started_ms_ = 0;
  std::vector<opc::Notification> notes_;
};

void Register_OPC_acq_class();
