// The OPC client the OPC channel thread talks through: one server per
// channel, a group per controller slot with its update rate, an item per
// object, writes, and the notifications the server's answers turn into.
// Two backends: the OPC UA client of field/opcua/Ua_client.h, and the
// scripted fake of the tests.
//
// Threads: a client belongs to the thread that made it; every call and every
// notification runs on that thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Slot_time.h"

namespace opc {

// The five value types the channel maps; anything else is Other and ignored.
enum class Value_type : uint8_t { Other, Boolean, Int16, Int32, Float, Double };

struct Value {
  Value_type type = Value_type::Other;
  double number = 0;  // a Boolean as 0 or 1
};

// Item quality in the bits of the DA quality byte.
constexpr uint8_t Quality_good = 0xC0;
constexpr uint8_t Quality_uncertain = 0x40;
constexpr uint8_t Quality_bad = 0x00;

struct Item_change {
  int32_t item = 0;  // the handle Add_item gave
  Value value;
  uint8_t quality = Quality_good;
  // Local time of the value; Source is not used.
  Slot_time time;
};

enum class Notification_kind : uint8_t {
  Connected,
  Disconnected,
  Error,           // text
  Data_change,     // changes
  Write_complete,  // write
  Write_error,     // write, text
  Item_refused,    // item, text (the item and the server's status), status
};

struct Notification {
  Notification_kind kind = Notification_kind::Connected;
  std::string text;
  int32_t write = 0;  // the id Write gave
  std::vector<Item_change> changes;
  int32_t item = 0;     // the handle Add_item gave
  // The server's status when it refused (an Error: the client reports a
  // refusal once per run of the same one).
  uint32_t status = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Groups and items are given before Connect and kept across a lost
  // connection: the client makes them again on every connection.
  // A group's handle (1, 2, ...).
  virtual int32_t Add_group(const std::string& name, int32_t rate_ms) = 0;
  // An item's handle (1, 2, ...); user is handed back by Item_user.
  virtual int32_t Add_item(int32_t group, const std::string& item_id, int32_t user) = 0;
  virtual int32_t Item_user(int32_t item) const = 0;
  // Starts connecting to the server; a lost connection is made again
  // until Disconnect.
  virtual void Connect(const std::string& server) = 0;
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  // Starts a write of the value alone: its id (1, 2, ...), 0 when it cannot
  // start (the text in error). The outcome comes as Write_complete or
  // Write_error with that id.
  virtual int32_t Write(int32_t item, double value, std::string& error) = 0;
  // Does the client's work, waiting at most wait_ms for the server, and
  // appends what happened. False when there was nothing to wait on (no
  // connection at the moment): the caller pauses instead.
  virtual bool Run(int32_t wait_ms, std::vector<Notification>& out) = 0;
};

}  // namespace opc
