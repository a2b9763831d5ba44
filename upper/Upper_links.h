// Registers the upper-level links' routines with the core (core/Link_services.h).
// The program block calls it before start-up; so does every test program that
// runs the core together with the links.
#pragma once

void Register_upper_links();

// The upper-level links as the main window's start-up, ticks and end, and
// the partner hand-over, reach them. The program uses the real routines
// (the defaults here); a test installs its own to see which steps run in
// which order, or to make one of them fail.
class Upper_links {
 public:
  virtual ~Upper_links() = default;
  virtual void Create_socket();
  virtual void Close_server_sockets();
  virtual void Keep_alive_message();
  virtual bool Server_socket_active(int server);
  virtual void Reset_gprs_tables();
  virtual bool Open_gprs_socket(int port);
  virtual void Close_gprs_socket();
  virtual void Adjust_socket_indexes();
  virtual void Reset_104_connection_table();
  virtual bool Open_server_socket_104(int port);
  virtual void Close_server_socket_104();
  virtual void Rearrange_104_Server_Socket();
  virtual void Open_Retr_Clients();
};
// The installed links, or the real ones. Main thread.
Upper_links& Links();
// nullptr: the real ones again.
void Set_upper_links(Upper_links* links);
