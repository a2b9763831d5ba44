// The item browse's reading of a Browse or BrowseNext answer on arbitrary
// bytes from a server, and the text form of every node id it gives, which
// must read back as the same node: nothing may read outside the buffer or
// take more than the bytes can hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "field/opcua/Ua_browse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  opcua::Reader r(data, size);
  std::vector<opcua::Browse_result> out;
  // A reading that fails is not used: its references may be half read.
  if (!opcua::Read_browse_results(r, out)) return 0;
  for (const opcua::Browse_result& b : out)
    for (const opcua::Browse_reference& ref : b.references) {
      opcua::Node_id back;
      if (!opcua::Parse_node_id(opcua::Node_id_text(ref.node), back) || !(back == ref.node)) __builtin_trap();
    }
  return 0;
}
