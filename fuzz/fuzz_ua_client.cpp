// The OPC UA client's chunk reader and message handling on arbitrary bytes
// from a server: the first byte chooses the phase of the connection, the
// rest is the stream. Nothing may make it read outside its buffers, loop
// without end or index an item or group it does not have.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/opcua/Ua_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  opcua::Ua_client client;
  client.Add_group("Group_1", 500);
  client.Add_item(1, "ns=2;s=A", 1);
  client.Add_item(1, "ns=2;i=7", 2);
  std::vector<opc::Notification> out;
  client.Feed_as_received(data[0], data + 1, size - 1, out);
  return 0;
}
