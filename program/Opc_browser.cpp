#include "program/Opc_browser.h"

#include "core/Logs.h"
#include "field/opcua/Ua_browse.h"
#include "screens/Obj_set.h"

void Register_opc_item_browser() {
  Set_opc_item_browser([](const std::string& server) -> std::optional<Opc_items> {
    std::string why;
    bool cut = false;
    std::optional<std::vector<std::string>> items = opcua::Browse_variables(server, {}, &why, &cut);
    // The window says only that it could not connect; the log keeps why.
    if (!items) {
      Write_cs_log("OPC browse " + server + ": " + why);
      return std::nullopt;
    }
    return Opc_items{std::move(*items), cut};
  });
}
