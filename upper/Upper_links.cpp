#include "upper/Upper_links.h"

#include "core/Link_services.h"
#include "upper/GPRS_server.h"
#include "upper/Server_link.h"

void Register_upper_links() {
  Link_services s;
  s.Send_value_to_servers = &Send_value_to_servers;
  s.Close_server_sockets = &Close_server_sockets;
  s.GPRS_channel_registered = &GPRS_channel_registered;
  Set_link_services(s);
}
