// Upper links that note each step the main window asks for, by name and in
// order, and then take the real one; a step named to fail throws in its
// place. Installed by Install() until the object ends.
#pragma once
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Object_updates.h"
#include "core/Stand_in.h"
#include "upper/Upper_links.h"

class Recording_links : public Upper_links {
 public:
  Recording_links() = default;
  ~Recording_links() override {
    // Uninstalls itself only while it is still the installed object, so a recorder installed later
    // keeps its place.
    if (&Links() == this) Set_upper_links(nullptr);
  }
  void Install() { Set_upper_links(this); }
  Recording_links(const Recording_links&) = delete;
  Recording_links& operator=(const Recording_links&) = delete;

  std::vector<std::string> calls;
  std::string failing;

  // Compares whole names: the server number is part of the noted name, so
  // Count("Server_socket_active 2") finds a call that Count("Server_socket_active") misses.
  int Count(const std::string& name) const { return static_cast<int>(std::count(calls.begin(), calls.end(), name)); }
  // Nothing at all asked of the upper links, the stand-ins or the status
  // objects since the last Forget_what_was_asked.
  bool Nothing_asked() const {
    return calls.empty() && Stand_in_calls().empty() && Status_object_requests().empty();
  }
  void Forget_what_was_asked() {
    calls.clear();
    Clear_stand_in_calls();
    Clear_status_object_requests();
  }

  void Create_socket() override { Step("Create_socket", [] { Upper_links().Create_socket(); }); }
  void Close_server_sockets() override { Step("Close_server_sockets", [] { Upper_links().Close_server_sockets(); }); }
  void Keep_alive_message() override {
    Step("Keep_alive_message", [] { Upper_links().Keep_alive_message(); });
  }
  bool Server_socket_active(int server) override {
    bool active = false;
    // The result is false until the real step assigns it; a failing step throws through here and
    // returns no value.
    Step("Server_socket_active " + std::to_string(server), [&] { active = Upper_links().Server_socket_active(server); });
    return active;
  }
  void Reset_gprs_tables() override { Step("Reset_gprs_tables", [] { Upper_links().Reset_gprs_tables(); }); }
  bool Open_gprs_socket(int port) override {
    bool opened = false;
    Step("Open_gprs_socket", [&] { opened = Upper_links().Open_gprs_socket(port); });
    return opened;
  }
  void Close_gprs_socket() override { Step("Close_gprs_socket", [] { Upper_links().Close_gprs_socket(); }); }
  void Adjust_socket_indexes() override {
    Step("Adjust_socket_indexes", [] { Upper_links().Adjust_socket_indexes(); });
  }
  void Reset_104_connection_table() override {
    Step("Reset_104_connection_table", [] { Upper_links().Reset_104_connection_table(); });
  }
  bool Open_server_socket_104(int port) override {
    bool opened = false;
    Step("Open_server_socket_104", [&] { opened = Upper_links().Open_server_socket_104(port); });
    return opened;
  }
  void Close_server_socket_104() override {
    Step("Close_server_socket_104", [] { Upper_links().Close_server_socket_104(); });
  }
  void Rearrange_104_Server_Socket() override {
    Step("Rearrange_104_Server_Socket", [] { Upper_links().Rearrange_104_Server_Socket(); });
  }
  void Open_Retr_Clients() override { Step("Open_Retr_Clients", [] { Upper_links().Open_Retr_Clients(); }); }

 private:
  template <typename Real>
  void Step(const std::string& name, Real real) {
    // The name is noted before the failure check, so a step that fails is counted too. The real
    // step runs on a temporary Upper_links, not on this object, so calls it makes on itself are
    // not noted.
    calls.push_back(name);
    if (!failing.empty() && name == failing) throw std::runtime_error("failing step: " + name);
    real();
  }
};
