// The object editor's OPC item browser: F12 browses the server of the OPC
// channel (its endpoint in the channel's KOMMENTAAR, as the channel thread
// connects to it) through the OPC UA client.
#pragma once

void Register_opc_item_browser();
