#include "program/Opc_browser.h"

#include "core/Logs.h"
#include "field/opcua/Ua_browse.h"
#include "screens/Obj_set.h"

void Register_opc_item_browser() {
  Set_opc_item_browser([](const std::string& server) -> std::optional<std::vector<std::string>> {
    std::string why;
    std::optional<std::vector<std::string>> items = opcua::Browse_variables(server, {}, &why);
    // The window says only that it could not connect; the log keeps why.
    if (!items) Write_cs_log("OPC browse " + server + ": " + why);
    return items;
  });
}
