// The item browse: the two services' encoding and the walk over a session.
#include "field/opcua/Ua_browse.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>

#include "field/opcua/Ua_client.h"
#include "platform/Clock.h"

namespace opcua {

namespace {
constexpr uint32_t Direction_forward = 0;
// The bounds are read off the clock between waits, so a wait is cut into
// steps: a clock that is not the wall's (a test's) still ends it.
constexpr int32_t Wait_step_ms = 50;
constexpr uint32_t Bad_no_continuation_points = 0x804B0000;

// The smallest encodings, for the array checks: a result is a status, a
// null continuation point and an empty array; a reference two two-byte
// node ids, a flag, a qualified name, an empty text, a class and a node id.
constexpr size_t Least_result = 12;
constexpr size_t Least_reference = 19;

// A session and one request at a time on it, each waited for within its
// bound.
class Browse_session {
 public:
  Browse_session(const Browse_limits& limits, std::string& why) : limits_(limits), why_(why) {}
  ~Browse_session() { client_.Disconnect(); }

  bool Open(const std::string& url) {
    all_end_ = Sys_clock().Steady_ms() + limits_.total_ms;
    client_.Connect(url);
    return Wait([this] { return client_.Connected(); }, limits_.connect_ms, "no session with the server");
  }

  bool Ask(uint32_t request, uint32_t response, const Bytes& body, std::vector<Browse_result>& results) {
    bool answered = false, good = false;
    uint32_t status = 0;
    const bool sent = client_.Call(request, body, [&](uint32_t type, uint32_t result, Reader& r) {
      answered = true;
      status = result;
      good = type == response && Status_good(result) && Read_browse_results(r, results);
    });
    if (!sent) return Failed("the request could not be sent");
    if (!Wait([&] { return answered; }, limits_.answer_ms, "no answer to a browse")) return false;
    if (!good) {
      char b[16];
      snprintf(b, sizeof b, "0x%08X", status);
      return Failed(std::string("browse refused ") + b);
    }
    return true;
  }

 private:
  template <class Done>
  bool Wait(Done done, int64_t bound_ms, const char* late) {
    const int64_t end = std::min(Sys_clock().Steady_ms() + bound_ms, all_end_);
    while (!done()) {
      const int64_t left = end - Sys_clock().Steady_ms();
      if (left <= 0) return Failed(end == all_end_ ? "the browse took too long" : late);
      std::vector<opc::Notification> out;
      const bool waited = client_.Run(static_cast<int32_t>(std::min<int64_t>(left, Wait_step_ms)), out);
      for (const opc::Notification& n : out)
        if (n.kind == opc::Notification_kind::Error || n.kind == opc::Notification_kind::Disconnected)
          return Failed(n.text.empty() ? "connection lost" : n.text);
      // Nothing to wait on means the attempt ended without a word.
      if (!waited) return Failed("server not reachable");
    }
    return true;
  }
  bool Failed(const std::string& why) {
    why_ = why;
    return false;
  }

  Ua_client client_;
  int64_t all_end_ = 0;
  const Browse_limits& limits_;
  std::string& why_;
};

// A node id the configuration cannot hold: a line break in a string id
// would split the item's cell in the table files.
bool Item_name_ok(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

bool Worth_walking(const Browse_reference& ref) {
  // The standard's own nodes (the Server object and its diagnostics) are
  // no plant values; a property describes its variable and is not one.
  return ref.local && ref.node.ns != 0 && !(ref.reference_type == Node_id{0, Node_id::Kind::Numeric, Ref_has_property, {}});
}
}  // namespace

Bytes Browse_body(const std::vector<Node_id>& nodes, uint32_t max_references) {
  Writer w;
  w.Numeric_node(0);  // the whole address space, no view
  w.I64(0);
  w.U32(0);
  w.U32(max_references);
  w.I32(static_cast<int32_t>(nodes.size()));
  for (const Node_id& n : nodes) {
    w.Node(n);
    w.U32(Direction_forward);
    w.Numeric_node(Ref_hierarchical);
    w.Boolean(true);  // and its subtypes
    w.U32(Class_object | Class_variable);
    w.U32(Browse_result_mask);
  }
  return w.Data();
}

Bytes Browse_next_body(const std::vector<std::string>& continuations) {
  Writer w;
  w.Boolean(false);  // go on, not release
  w.I32(static_cast<int32_t>(continuations.size()));
  for (const std::string& c : continuations) w.String(c);
  return w.Data();
}

bool Read_browse_results(Reader& r, std::vector<Browse_result>& out) {
  const int32_t n = r.Array_length(Least_result);
  for (int32_t i = 0; i < n && r.Ok(); ++i) {
    Browse_result result;
    result.status = r.U32();
    result.continuation = r.String();
    const int32_t refs = r.Array_length(Least_reference);
    for (int32_t k = 0; k < refs && r.Ok(); ++k) {
      Browse_reference ref;
      ref.reference_type = r.Node();
      r.Boolean();  // forward, as asked
      ref.node = r.Expanded_node(ref.local);
      r.U16();      // the browse name's namespace
      ref.browse_name = r.String();
      r.Skip_localized();
      ref.node_class = r.U32();
      r.Node();     // type definition (expanded)
      result.references.push_back(std::move(ref));
    }
    out.push_back(std::move(result));
  }
  const int32_t diagnostics = r.Array_length();
  for (int32_t i = 0; i < diagnostics && r.Ok(); ++i) r.Skip_diagnostic();
  return r.Ok();
}

std::optional<std::vector<std::string>> Browse_variables(const std::string& url, const Browse_limits& limits,
                                                         std::string* why, bool* cut) {
  if (cut) *cut = false;
  std::string reason;
  Browse_session session(limits, reason);
  auto fail = [&]() -> std::optional<std::vector<std::string>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!session.Open(url)) return fail();
  // Every node kept (known, to be browsed or browsed) is in `seen`, so its
  // bound bounds them all: a folder with a great many children, given in
  // BrowseNext answer after answer, ends the walk there instead of growing
  // it until the time runs out.
  const Node_id objects{0, Node_id::Kind::Numeric, Node_objects_folder, {}};
  std::set<std::string> items, seen{Node_id_text(objects)};
  std::deque<Node_id> to_browse{objects};
  std::vector<std::string> continuations;
  // One item beyond the ceiling is looked for: found, the list is cut;
  // not found, the list holds every item even at the ceiling.
  const size_t item_ceiling = limits.max_items + 1;
  auto full = [&] { return items.size() >= item_ceiling || seen.size() >= limits.max_nodes; };
  // References given up on when a ceiling was reached.
  bool left_out = false;
  while ((!to_browse.empty() || !continuations.empty()) && !full()) {
    std::vector<Browse_result> results;
    std::vector<Node_id> batch;
    if (!continuations.empty()) {
      const std::vector<std::string> points = std::move(continuations);
      continuations.clear();
      if (!session.Ask(Id_browse_next_req, Id_browse_next_resp, Browse_next_body(points), results)) return fail();
    } else {
      while (!to_browse.empty() && batch.size() < std::max<size_t>(limits.nodes_per_request, 1)) {
        batch.push_back(to_browse.front());
        to_browse.pop_front();
      }
      if (!session.Ask(Id_browse_req, Id_browse_resp, Browse_body(batch, limits.max_references), results))
        return fail();
    }
    for (size_t i = 0; i < results.size(); ++i) {
      const Browse_result& result = results[i];
      // A node the server has no continuation point left for is asked
      // again once the points given are used up.
      if (result.status == Bad_no_continuation_points && i < batch.size()) {
        to_browse.push_front(batch[i]);
        continue;
      }
      // A node that cannot be browsed (gone since, or not allowed) is left out.
      if (!Status_good(result.status)) continue;
      if (!result.continuation.empty()) continuations.push_back(result.continuation);
      for (const Browse_reference& ref : result.references) {
        if (full()) {
          left_out = true;
          break;
        }
        if (!Worth_walking(ref)) continue;
        const std::string text = Node_id_text(ref.node);
        if (!seen.insert(text).second) continue;
        if (ref.node_class == Class_variable && items.size() < item_ceiling && Item_name_ok(text))
          items.insert(text);
        if (ref.node_class == Class_object || ref.node_class == Class_variable) to_browse.push_back(ref.node);
      }
    }
  }
  const bool over = items.size() > limits.max_items;
  if (over) items.erase(std::prev(items.end()));
  if (cut) *cut = over || left_out || (full() && (!to_browse.empty() || !continuations.empty()));
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace opcua
