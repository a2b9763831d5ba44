// Browsing an OPC UA server for the items an OPC channel can subscribe to:
// Browse and BrowseNext from the Objects folder along the hierarchical
// references, over a session of the channel's own client; every Variable
// met is an item, named by its node id as the channel takes it.
//
// The browse runs where the operator asked for it (the object editor, on
// the main thread), so it is bounded: a session within connect_ms, each
// answer within answer_ms, all within total_ms, and a ceiling on the nodes
// kept (met, to be browsed or browsed) and the items kept (the walk gives
// what it found when it reaches one). A node id with a line break is no
// item: the configuration's table files cannot hold it. Times come from
// Sys_clock().
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "field/opcua/Ua_binary.h"

namespace opcua {

// Binary encoding ids of the two services (namespace 0).
enum : uint32_t {
  Id_browse_req = 527, Id_browse_resp = 530,
  Id_browse_next_req = 533, Id_browse_next_resp = 536,
};
// Well-known nodes and the node classes the walk asks for.
constexpr uint32_t Node_objects_folder = 85;
constexpr uint32_t Ref_hierarchical = 33;
constexpr uint32_t Ref_has_property = 46;
enum Node_class : uint32_t { Class_object = 1, Class_variable = 2 };
// The fields of a reference the walk reads: type, direction, class, name.
constexpr uint32_t Browse_result_mask = 0x0F;

struct Browse_reference {
  Node_id reference_type;
  Node_id node;
  bool local = true;  // on this server, in one of its namespaces by index
  uint32_t node_class = 0;
  std::string browse_name;
};
struct Browse_result {
  uint32_t status = 0;
  std::string continuation;  // empty: all references given
  std::vector<Browse_reference> references;
};

// The requests after their request header.
Bytes Browse_body(const std::vector<Node_id>& nodes, uint32_t max_references);
Bytes Browse_next_body(const std::vector<std::string>& continuations);
// A Browse or BrowseNext response after its response header; false when it
// cannot be read.
bool Read_browse_results(Reader& r, std::vector<Browse_result>& out);

struct Browse_limits {
  int64_t connect_ms = 3000;
  int64_t answer_ms = 3000;
  int64_t total_ms = 15000;  // the whole browse, session included
  uint32_t max_references = 1000;  // asked per node; the server may give fewer
  size_t nodes_per_request = 100;
  size_t max_nodes = 20000;  // kept: met, to be browsed or browsed
  size_t max_items = 10000;
};

// The node ids of the server's variables in text form, sorted; nullopt
// when no session could be had or the browse broke off (why says how).
// `cut` tells whether the walk stopped at a ceiling with nodes of the
// server still unwalked: the list is then not the server's whole list.
std::optional<std::vector<std::string>> Browse_variables(const std::string& url, const Browse_limits& limits = {},
                                                         std::string* why = nullptr, bool* cut = nullptr);

}  // namespace opcua
