// A scripted OPC client for the channel thread's tests: it records the
// groups, items, connects and writes it is asked for and hands over the
// notifications the test queues, one batch per Run.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "field/opcua/Opc_client.h"

// State shared by the test and the client through a shared_ptr, so the test can queue
// notifications and read the recorded calls while other code owns the client.
struct Opc_fake_state {
  struct Group {
    std::string name;
    int32_t rate = 0;
  };
  struct Item {
    // The number Add_group returned, which is the index in groups plus 1.
    int32_t group = 0;
    std::string id;
    int32_t user = 0;
  };
  struct Write_call {
    std::string item;  // its item id
    double value = 0;
    int32_t id = 0;
  };
  std::vector<Group> groups;
  std::vector<Item> items;  // handle = index + 1
  std::vector<std::string> connects;
  std::vector<Write_call> writes;
  std::vector<int32_t> waits;
  std::deque<std::vector<opc::Notification>> script;
  bool connected = false;
  bool refuse_writes = false;  // Write cannot start
  int disconnects = 0;

  // Returns the handle for an item id, or 0 if it was never added. If an id was added twice, the
  // first handle is returned.
  int32_t Item_handle(const std::string& id) const {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].id == id) return static_cast<int32_t>(i + 1);
    return 0;
  }
  void Queue(std::vector<opc::Notification> batch) { script.push_back(std::move(batch)); }
  void Queue_connected() { Queue({{opc::Notification_kind::Connected, "", 0, {}}}); }
  // The error text and the disconnect go in one batch, error first, so a single Run delivers both.
  void Queue_lost(const std::string& text) {
    Queue({{opc::Notification_kind::Error, text, 0, {}}, {opc::Notification_kind::Disconnected, "", 0, {}}});
  }
  void Queue_change(std::vector<opc::Item_change> changes) {
    Queue({{opc::Notification_kind::Data_change, "", 0, std::move(changes)}});
  }
  // The write argument is the number Write returned: 1 for the first accepted write, 2 for the
  // next.
  void Queue_write_answer(int32_t write, bool good) {
    Queue({{good ? opc::Notification_kind::Write_complete : opc::Notification_kind::Write_error,
            good ? "" : "Bad_TypeMismatch", write, {}}});
  }
};

class Opc_fake_client : public opc::Client {
 public:
  explicit Opc_fake_client(std::shared_ptr<Opc_fake_state> s) : s_(std::move(s)) {}
  int32_t Add_group(const std::string& name, int32_t rate_ms) override {
    s_->groups.push_back({name, rate_ms});
    return static_cast<int32_t>(s_->groups.size());
  }
  int32_t Add_item(int32_t group, const std::string& id, int32_t user) override {
    s_->items.push_back({group, id, user});
    return static_cast<int32_t>(s_->items.size());
  }
  // Gives 0 for a handle out of range; handles start at 1.
  int32_t Item_user(int32_t item) const override {
    return item >= 1 && item <= static_cast<int32_t>(s_->items.size()) ? s_->items[static_cast<size_t>(item - 1)].user
                                                                        : 0;
  }
  // Only records the server. Connected turns true when Run hands over a queued Connected
  // notification, so the test decides when, or whether, the connection comes up.
  void Connect(const std::string& server) override { s_->connects.push_back(server); }
  // Counts the call and leaves the connected state as it is; that changes only through a queued
  // notification.
  void Disconnect() override { ++s_->disconnects; }
  bool Connected() const override { return s_->connected; }
  // A refused write or unknown handle sets the error, returns 0 and records nothing. An accepted
  // one is recorded, but its answer comes only if the test queues it. The connection state is not
  // looked at.
  int32_t Write(int32_t item, double value, std::string& error) override {
    if (s_->refuse_writes || item < 1 || item > static_cast<int32_t>(s_->items.size())) {
      error = "refused";
      return 0;
    }
    const int32_t id = static_cast<int32_t>(s_->writes.size()) + 1;
    s_->writes.push_back({s_->items[static_cast<size_t>(item - 1)].id, value, id});
    return id;
  }
  // Never waits: it notes the requested time and appends at most one batch to out. The connected
  // state is updated as each notification is copied, so it already matches the batch when Run
  // returns. With an empty script it adds nothing and still returns true.
  bool Run(int32_t wait_ms, std::vector<opc::Notification>& out) override {
    s_->waits.push_back(wait_ms);
    if (s_->script.empty()) return true;
    for (opc::Notification& n : s_->script.front()) {
      if (n.kind == opc::Notification_kind::Connected) s_->connected = true;
      if (n.kind == opc::Notification_kind::Disconnected) s_->connected = false;
      out.push_back(n);
    }
    s_->script.pop_front();
    return true;
  }

 private:
  std::shared_ptr<Opc_fake_state> s_;
};
